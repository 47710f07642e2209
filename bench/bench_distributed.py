"""Sharded search on Ray against one in-process database, on the same real molecules.

    KESTREL_BUILD_DIR=build/dev .venv/bin/python bench/bench_distributed.py [--size 100000] [--shards 1,2,4]

Data: MOSES molecules with RDKit Morgan fingerprints (bench/data.py, cached), written to one file and split into
1, 2 and 4 shards (round-robin). Queries are what users send: molecules that are not in the database and
fingerprints of database molecules with a few bits flipped, as packed bytes, so that RDKit is not timed.

Measured, side by side in one run, for the in-process `kestrel.Database` ("direct") and for
`kestrel.distributed` with 1, 2 and 4 shards on a local Ray with 2 CPUs:
- a no-op round trip to every actor (the fan-out cost alone);
- single queries one after another (threshold 0.7; top-10): wall latency p50/p95 and queries/s;
- batches (`search_many` of all batch queries at thresholds 0.7 and 0.5): queries/s, median of repeats;
- CPU time next to wall time: the driver's process CPU, each actor's (psutil), and Ray's own processes';
- resident memory of the actors per molecule;
- every sharded answer checked against the direct one (scores exactly, IDs exactly except ties at the cut).

Prints a Markdown table and writes it with the raw figures to bench/results/distributed.md and .json.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))
_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
sys.path.insert(0, str(ROOT / "python"))

import kestrelLib  # noqa: E402
import psutil  # noqa: E402

import kestrel  # noqa: E402
from bench import data  # noqa: E402
from kestrel import distributed as dist  # noqa: E402
from kestrel._fingerprint import FingerprintSpec  # noqa: E402


def cpu_info() -> str:
    model = platform.processor() or platform.machine()
    flags = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and model in ("", "x86_64"):
                    model = line.split(":", 1)[1].strip()
                if line.startswith("flags"):
                    flags = line
                    break
    except OSError:
        pass
    level = kestrelLib.kernel_level() if hasattr(kestrelLib, "kernel_level") else "not reported by this build"
    level = f"kernel level {level} (CPU flags: avx512_vpopcntdq {'yes' if 'avx512_vpopcntdq' in flags else 'no'})"
    return f"{model}, {os.cpu_count()} cores; kestrelLib {level}"


def source_commit() -> str:
    import subprocess

    try:
        return subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def pct(values, q):
    return float(np.percentile(np.asarray(values), q)) if values else float("nan")


# ---- data

def build_single(fs, path: Path, fp_spec: FingerprintSpec) -> None:
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=fs.bits, fp_params=fp_spec.to_json(),
                                        info="bench_distributed", mol_id_max_chars=15)
    ids = fs.ids()
    texts = data.bit_strings(fs.packed)
    for i in range(0, len(ids), 50_000):
        store.append_fingerprints(list(zip(ids[i:i + 50_000], texts[i:i + 50_000], fs.smiles[i:i + 50_000])))
    store.perform_clustering_write()
    store.close()


def make_queries(fs, n: int, bits: int, seed: int = 5):
    """n packed queries: half molecules outside the set (RDKit fingerprints), half members with 4 bits flipped."""
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    rng = np.random.default_rng(seed)
    gen = FingerprintSpec.create("morgan", radius=data.MORGAN_RADIUS, bits=bits).maker()
    all_smiles = data.read_moses_smiles()
    inside = set(fs.rows.tolist())
    out = []
    for r in rng.permutation(len(all_smiles)).tolist():
        if len(out) >= n // 2:
            break
        if r in inside:
            continue
        mol = Chem.MolFromSmiles(all_smiles[r])
        if mol is not None:
            out.append(gen(mol))
    for i in rng.choice(len(fs), n - len(out), replace=False).tolist():
        bits_ = np.unpackbits(fs.packed[i])
        bits_[rng.choice(bits, 4, replace=False)] ^= 1
        out.append(np.packbits(bits_))
    order = rng.permutation(len(out))
    return [out[i] for i in order]


# ---- measuring

def engine_rss(path: Path) -> int:
    """Bytes of resident memory a memory-mode engine of `path` adds to a fresh process (this one's heap holds
    the garbage of the build, which the loader would reuse)."""
    import subprocess

    code = ("import os, sys, psutil; sys.path[:0] = sys.argv[2:]; import kestrel; p = psutil.Process(); "
            "a = p.memory_info().rss; db = kestrel.open(sys.argv[1], verbose=False); "
            "print(p.memory_info().rss - a)")
    paths = [str(ROOT / "python")] + ([os.path.abspath(_build)] if _build else [])
    out = subprocess.run([sys.executable, "-c", code, str(path), *paths], capture_output=True, text=True,
                         check=True)
    return int(out.stdout.strip().splitlines()[-1])


class CpuMeter:
    """CPU seconds (user + system) of this process, of the given actor processes and of Ray's other processes
    (raylet, GCS, idle workers) over a block."""

    def __init__(self, actor_pids):
        self.actors = [psutil.Process(p) for p in actor_pids]
        me = psutil.Process()
        self.ray = [p for p in me.children(recursive=True) if p.pid not in set(actor_pids)]

    @staticmethod
    def _cpu(procs):
        out = []
        for p in procs:
            try:
                t = p.cpu_times()
                out.append(t.user + t.system)
            except psutil.Error:
                out.append(0.0)
        return out

    def __enter__(self):
        self.t0 = time.perf_counter()
        self.p0 = time.process_time()
        self.a0 = self._cpu(self.actors)
        self.r0 = sum(self._cpu(self.ray))
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.t0
        self.driver = time.process_time() - self.p0
        self.actor = [b - a for a, b in zip(self.a0, self._cpu(self.actors))]
        self.raysys = sum(self._cpu(self.ray)) - self.r0
        return False


def same(got, want, k=None) -> bool:
    if got["score"].tolist() != want["score"].tolist():
        return False
    if k is not None and len(want) == k and len(want):
        cut = want["score"][-1]
        return set(got["id"][got["score"] > cut]) == set(want["id"][want["score"] > cut])
    return sorted(got["id"].tolist()) == sorted(want["id"].tolist())


def run_setup(name, db, single_q, batch_q, reps, direct_answers, actor_pids):
    res = {"name": name}
    if actor_pids:
        for _ in range(20):
            db.ping()
        pings = []
        for _ in range(300):
            t0 = time.perf_counter()
            db.ping()
            pings.append(time.perf_counter() - t0)
        res["ping_ms"] = [pct(pings, 50) * 1e3, pct(pings, 95) * 1e3]
    for q in single_q[:10]:
        db.search(q, 0.7)
    mismatches = 0
    for label, call, k in (("t07", lambda q: db.search(q, 0.7), None), ("top10", lambda q: db.top_k(q, 10), 10)):
        lat, got = [], []
        with CpuMeter(actor_pids) as m:
            for q in single_q:
                t0 = time.perf_counter()
                got.append(call(q))
                lat.append(time.perf_counter() - t0)
        res[f"single_{label}"] = {"p50_ms": pct(lat, 50) * 1e3, "p95_ms": pct(lat, 95) * 1e3,
                                  "qps": len(lat) / sum(lat), "wall_s": m.wall, "driver_cpu_s": m.driver,
                                  "actor_cpu_s": m.actor, "ray_cpu_s": m.raysys}
        if direct_answers is None:
            res.setdefault("_answers", {})[label] = got
        else:
            mismatches += sum(not same(g, w, k) for g, w in zip(got, direct_answers[label]))
    for label, call, k in (("t07", lambda: db.search_many(batch_q, 0.7), None),
                           ("t05", lambda: db.search_many(batch_q, 0.5), None)):
        runs = []
        for rep in range(reps):
            with CpuMeter(actor_pids) as m:
                out = call()
            runs.append({"wall_s": m.wall, "driver_cpu_s": m.driver, "actor_cpu_s": m.actor, "ray_cpu_s": m.raysys,
                         "load1": os.getloadavg()[0]})
            if rep == 0:
                if direct_answers is None:
                    res["_answers"]["batch_" + label] = out
                else:
                    mismatches += sum(not same(g, w, k) for g, w in zip(out, direct_answers["batch_" + label]))
        best = sorted(runs, key=lambda r: r["wall_s"])[len(runs) // 2]
        res[f"batch_{label}"] = {"qps": len(batch_q) / best["wall_s"], "runs": runs,
                                 "median": best}
    res["mismatches"] = mismatches
    return res


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", type=int, default=100_000, help="molecules (a seeded MOSES sample; 0: all 1.9M)")
    ap.add_argument("--bits", type=int, default=1024)
    ap.add_argument("--shards", default="1,2,4")
    ap.add_argument("--single", type=int, default=200, help="single queries per workload")
    ap.add_argument("--batch", type=int, default=2000, help="queries per batch")
    ap.add_argument("--reps", type=int, default=5, help="repeats of each batch (the median is reported)")
    ap.add_argument("--work", default="/tmp/kestrel_bench_distributed", help="folder for the database files")
    ap.add_argument("--out", default=str(HERE / "results" / "distributed"), help="results path without suffix")
    args = ap.parse_args()
    shard_counts = [int(s) for s in args.shards.split(",")]

    load_start = os.getloadavg()
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    fs = data.load(args.bits, args.size if args.size > 0 else None)
    fp_spec = FingerprintSpec.create("morgan", radius=data.MORGAN_RADIUS, bits=args.bits)
    work = Path(args.work) / f"{args.bits}_{len(fs)}"
    work.mkdir(parents=True, exist_ok=True)
    single_path = work / "all.h5"
    if not single_path.exists():
        t0 = time.perf_counter()
        build_single(fs, single_path.with_suffix(".tmp"), fp_spec)
        os.replace(single_path.with_suffix(".tmp"), single_path)
        print(f"[bench] built {single_path} in {time.perf_counter() - t0:.0f} s", flush=True)
    manifests = {}
    shard_seconds = {}
    for n in shard_counts:
        m = work / f"s{n}" / dist.MANIFEST_NAME
        if not m.exists():
            t0 = time.perf_counter()
            dist.shard_database(single_path, m.parent, n, jobs=2, overwrite=True)
            shard_seconds[n] = time.perf_counter() - t0
            print(f"[bench] wrote {n} shards in {shard_seconds[n]:.0f} s", flush=True)
        manifests[n] = m
    queries = make_queries(fs, args.single + args.batch, args.bits)
    single_q, batch_q = queries[:args.single], queries[args.single:]

    results = []
    rss_direct = engine_rss(single_path)
    with kestrel.open(single_path, verbose=False) as direct:
        r = run_setup("direct (in-process Database)", direct, single_q, batch_q, args.reps, None, [])
        answers = r.pop("_answers")
        results.append(r)
        print(f"[bench] direct done", flush=True)

    t0 = time.perf_counter()
    dist.start_local(num_cpus=2)
    ray_start = time.perf_counter() - t0
    for n in shard_counts:
        t0 = time.perf_counter()
        db = dist.open(manifests[n], timeout=600)
        opened = time.perf_counter() - t0
        pids = [d["pid"] for d in db.shards]
        rss = [psutil.Process(p).memory_info().rss for p in pids]
        r = run_setup(f"{n} shard{'s' if n > 1 else ''} on Ray", db, single_q, batch_q, args.reps, answers, pids)
        r.update(shards=n, open_s=opened, actor_rss=rss, mols=len(db), shard_mols=[d["num_mols"] for d in db.shards])
        results.append(r)
        db.close()
        print(f"[bench] {n} shards done ({r['mismatches']} mismatches)", flush=True)
    import ray

    ray.shutdown()
    load_end = os.getloadavg()
    file_bytes = single_path.stat().st_size
    report(args, fs, results, load_start, load_end, started, ray_start, rss_direct, file_bytes, shard_seconds)


def report(args, fs, results, load_start, load_end, started, ray_start, rss_direct, file_bytes, shard_seconds):
    direct = results[0]
    one = next((r for r in results if r.get("shards") == 1), None)
    two = next((r for r in results if r.get("shards") == 2), None)
    lines = [f"# Sharded search on Ray: {len(fs):,} molecules, {args.bits}-bit Morgan fingerprints", ""]
    lines += [
        f"- Data: {fs.source}. Queries: {args.single} single and {args.batch} batch queries, half MOSES molecules "
        "outside the database (RDKit fingerprints), half database fingerprints with 4 bits flipped; sent as packed "
        "bytes.",
        f"- Machine: {cpu_info()}; Linux {platform.release()}; shared with other developers: load average "
        f"{load_start[0]:.1f} / {load_start[1]:.1f} / {load_start[2]:.1f} (1/5/15 min) at the start, "
        f"{load_end[0]:.1f} / {load_end[1]:.1f} / {load_end[2]:.1f} at the end; started {started}.",
        f"- Source: commit {source_commit()} of this tree; kestrelLib from "
        f"{os.path.dirname(kestrelLib.__file__)}.",
        f"- Ray {__import__('ray').__version__}, local instance with num_cpus=2, no dashboard (start-up took "
        f"{ray_start:.1f} s); one actor per shard, each holding a memory-mode engine. Shards dealt round-robin.",
        "- Latency: wall time per query around the Python call, result arrays built (p50 / p95). Batch: one "
        f"`search_many` of {args.batch} queries, median of {args.reps} repeats. CPU: user+system seconds of the "
        "driver process, of each actor (psutil), and of Ray's other processes, over the same block.",
        f"- Every sharded answer compared with the direct one: scores exactly, IDs exactly except ties at the "
        f"k-th score; mismatches: {sum(r['mismatches'] for r in results[1:])}.",
        f"- Load: with a load average of {max(load_start[0], load_end[0]):.0f} on 2 cores each process gets a small "
        "and changing share of a core, so wall-clock figures and ratios between setups measure the scheduler as much "
        "as the search; the CPU-time figures (per process, counted only while it runs) are the comparable ones. "
        "bench/results/scaling.md reads them.",
        "",
        "| setup | no-op round trip to all actors, ms p50 / p95 | threshold 0.7, ms p50 / p95 | top-10, ms p50 / p95 "
        "| single queries/s (0.7; top-10) | batch queries/s (0.7; 0.5) | batch 0.5, CPU s: driver / actors (each) / "
        "Ray's others |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in results:
        ping = f"{r['ping_ms'][0]:.2f} / {r['ping_ms'][1]:.2f}" if "ping_ms" in r else "-"
        s7, s10 = r["single_t07"], r["single_top10"]
        b7, b5 = r["batch_t07"], r["batch_t05"]
        med = b5["median"]
        cpu = (f"{med['driver_cpu_s']:.2f} / " + (", ".join(f"{c:.2f}" for c in med["actor_cpu_s"]) or "-")
               + f" / {med['ray_cpu_s']:.2f} (wall {med['wall_s']:.2f})")
        lines.append(f"| {r['name']} | {ping} | {s7['p50_ms']:.2f} / {s7['p95_ms']:.2f} | "
                     f"{s10['p50_ms']:.2f} / {s10['p95_ms']:.2f} | {s7['qps']:,.0f}; {s10['qps']:,.0f} | "
                     f"{b7['qps']:,.0f}; {b5['qps']:,.0f} | {cpu} |")
    lines.append("")
    if one is not None:
        for label, key in (("threshold 0.7", "single_t07"), ("top-10", "single_top10")):
            lines.append(f"- Fan-out and merge per single query ({label}), 1 shard against direct on the same "
                         f"file: {one[key]['p50_ms'] - direct[key]['p50_ms']:+.2f} ms at p50, "
                         f"{one[key]['p95_ms'] - direct[key]['p95_ms']:+.2f} ms at p95.")
        for r in results[1:]:
            lines.append(f"- {r['shards']} shard(s): no-op round trip {r['ping_ms'][0]:.2f} ms p50; actors' resident "
                         f"memory {', '.join(f'{x / 2**20:.0f}' for x in r['actor_rss'])} MiB for "
                         f"{', '.join(f'{x:,}' for x in r['shard_mols'])} molecules; open {r['open_s']:.1f} s.")
    if one is not None and two is not None:
        for label in ("t07", "t05"):
            m1, m2 = one[f"batch_{label}"]["median"], two[f"batch_{label}"]["median"]
            wall_ratio = two[f"batch_{label}"]["qps"] / one[f"batch_{label}"]["qps"]
            cpu_ratio = sum(m1["actor_cpu_s"]) / max(max(m2["actor_cpu_s"]), 1e-9)
            lines.append(
                f"- Batch threshold {'0.7' if label == 't07' else '0.5'}: 2 shards / 1 shard = x{wall_ratio:.2f} "
                f"in wall-clock queries/s; in actor CPU time, the busiest of 2 actors spent "
                f"{max(m2['actor_cpu_s']):.2f} s against {sum(m1['actor_cpu_s']):.2f} s for the single actor "
                f"(x{cpu_ratio:.2f}: the speed-up 2 free cores would give, driver and merge aside). Driver CPU "
                f"{m1['driver_cpu_s']:.2f} s (1 shard) and {m2['driver_cpu_s']:.2f} s (2 shards).")
    lines.append(f"- Memory-mode engine: opening the whole file in a fresh process adds {rss_direct / 2**20:.0f} MiB "
                 f"of resident memory ({rss_direct / len(fs):,.0f} bytes per molecule); file "
                 f"{file_bytes / len(fs):,.0f} bytes per molecule.")
    multi = [r for r in results[1:] if r["shards"] > 1]
    if one is not None and multi:
        r = multi[-1]
        base = (sum(r["actor_rss"]) - one["actor_rss"][0]) / (r["shards"] - 1)
        lines.append(f"- Actor process without data (from the 1- and {r['shards']}-shard actors' sizes): about "
                     f"{base / 2**20:.0f} MiB (interpreter, numpy, RDKit, Ray's worker).")
    if shard_seconds:
        lines.append("- Shard writing (read the file, deal, append, cluster): "
                     + ", ".join(f"{n} shards {s:.0f} s" for n, s in shard_seconds.items()) + " wall.")
    text = "\n".join(lines) + "\n"
    print(text)
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.with_suffix(".md").write_text(text)
    out.with_suffix(".json").write_text(json.dumps({"args": vars(args), "results": results, "load_start": load_start,
                                                    "load_end": load_end, "started": started}, indent=1,
                                                   default=float))


if __name__ == "__main__":
    main()
