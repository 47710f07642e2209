#!/usr/bin/env python3
"""kestrelLib on real molecules, side by side with FPSim2, RDKit and a brute-force C++ scan, with every search
of kestrelLib checked against a brute-force scan that uses the same score rule (the correctly rounded float32
of common / union).

    python bench/run_bench.py --quick                     # 100,000 MOSES molecules, a few minutes (CI runs this)
    python bench/run_bench.py                             # the whole MOSES set (1,936,962 molecules)
    python bench/run_bench.py --bits 2048                 # 2048-bit Morgan fingerprints (the package's default)
    python bench/run_bench.py --bits 1024,2048            # both tables, one after the other
    python bench/run_bench.py --levels best,avx2          # kestrelLib once per kernel level, peers once (default)

Queries come in three classes, reported apart, because pruning pays very differently on each:
  members    molecules of the set (their own fingerprints);
  drugs      marketed drugs (bench/drugs.py) that the set does not hold: molecules from outside;
  perturbed  set fingerprints with 10% of their bit positions flipped (seeded): random-like queries.

Prints one table and writes it to bench/results/<size>_<bits>.md with a plot (.png: ms per query against
threshold, one panel per query class) and the raw figures (.json). Exits non-zero when any kestrelLib search
differs from the brute-force scan, a self-search at 1.0 misses its own molecule, or a kestrelLib workload fails.

Each engine runs in its own worker process (this script with --worker), one after another, so that its peak
resident memory is its own and no two engines compete for the cores. kestrelLib is imported from
$KESTREL_BUILD_DIR when set (a development build tree), else from the environment. A kernel level given to
--levels is forced in kestrelLib's worker through KESTREL_KERNEL_LEVEL ("best" leaves the variable unset);
the worker prints the level the engine reports. "best" is resolved first (kestrelLib.kernel_level() in a fresh
process): a forced level equal to it is run once, labelled "best = <level>" (on an AVX2 processor "best,avx2"
is one column; with AVX-512 VPOPCNTDQ it is two).

Build: kestrelLib's database is built from the packed bits (kestrelLib.append_packed, then clustering with
cluster_parallel on all cores) once per level, each in its own worker with the level forced, next to FPSim2
writing its file from the same bits; the levels' files must hold the same clusters byte for byte (read with
h5py), and the first level's file is the one searched. Every result file names the CPU model and the levels.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import pickle
import platform
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
sys.path.insert(0, str(BENCH_DIR))
sys.path.insert(0, str(ROOT / "tests"))
from reference import BruteForceLib, build_bruteforce, check_hits, numpy_scores  # noqa: E402

THRESHOLDS = [0.5, 0.7, 0.9]
TOPK = [10, 1000]
CLASSES = ["members", "drugs", "perturbed"]
N_PER_CLASS = 100          # members and perturbed queries; drugs: every listed drug the set does not hold
FLIP_FRACTION = 0.1        # share of the fingerprint's bit positions flipped in a perturbed query
BATCH_T, BATCH_LIMIT = 0.7, 100
BATCH_CALLS = 5           # kestrelLib's batch call is timed this many times; the median is quoted
THREAD_T = 0.7
MEMBER_SEED, PERTURB_SEED, BATCH_SEED = 11, 13, 12
LEVEL_VAR = "KESTREL_KERNEL_LEVEL"
CPU_FLAGS = ["popcnt", "avx", "avx2", "bmi2", "avx512f", "avx512bw", "avx512vl", "avx512_vpopcntdq",
             "avx512_bitalg"]


# ---------------------------------------------------------------- setup

def ensure_peers() -> None:
    """Installs the pinned benchmark packages into this interpreter when one is missing (CI starts bare)."""
    missing = []
    for mod in ("rdkit", "FPSim2", "tables", "matplotlib", "psutil"):
        try:
            __import__(mod)
        except ImportError:
            missing.append(mod)
    if missing:
        print(f"[setup] installing bench/requirements-bench.txt (missing: {', '.join(missing)})", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-r",
                        str(BENCH_DIR / "requirements-bench.txt")], check=True)


def split_kind(kind: str) -> tuple[str, str]:
    """"kestrel-memory@avx2" -> ("kestrel-memory", "avx2"); a kind without a level runs at "best"."""
    base, _, level = kind.partition("@")
    return base, level or "best"


def kestrel_env(level: str = "best") -> dict:
    env = dict(os.environ)
    build = os.environ.get("KESTREL_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.pathsep.join([str(Path(build).resolve())] + env.get("PYTHONPATH", "").split(os.pathsep))
    env.pop(LEVEL_VAR, None)
    if level != "best":
        env[LEVEL_VAR] = level
    return env


def cpu_info() -> dict:
    """The CPU model and its flags, from /proc/cpuinfo (first processor)."""
    model, flags = platform.processor() or platform.machine(), []
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, val = line.partition(":")
                key = key.strip()
                if key == "model name" and model in ("", platform.machine(), platform.processor()):
                    model = val.strip()
                elif key == "flags":
                    flags = val.split()
                    break
    except OSError:
        pass
    return {"model": model, "flags": flags, "relevant": [f for f in CPU_FLAGS if f in flags]}


def rss_now() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss() -> int:
    """High-water mark of this process's resident memory (VmHWM: unlike ru_maxrss, it does not carry over the
    parent's peak across fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


# ---------------------------------------------------------------- queries

def drug_queries(fs, words: np.ndarray, bits: int):
    """Fingerprints of the listed drugs the set does not hold: (packed rows, names, counts of what was left
    out and why). A drug is left out when RDKit cannot parse it, when its canonical SMILES is one of the set's,
    or when its fingerprint equals one in the set (the same molecule written otherwise, or a different one that
    the fingerprint cannot tell apart: either way not a query from outside)."""
    import data
    from drugs import DRUGS
    from rdkit import Chem

    data._init_worker(bits)
    gen = data._GEN
    held = set(fs.smiles)
    packed, names = [], []
    skipped = {"unparsed": [], "same SMILES": [], "same fingerprint": []}
    for name, smi in DRUGS:
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            skipped["unparsed"].append(name)
            continue
        if Chem.MolToSmiles(mol) in held:
            skipped["same SMILES"].append(name)
            continue
        p = np.packbits(gen.GetFingerprintAsNumPy(mol).astype(np.uint8))
        w = data.words(p.reshape(1, -1))[0]
        cand = np.nonzero(words[:, 0] == w[0])[0]
        if len(cand) and (words[cand] == w).all(axis=1).any():
            skipped["same fingerprint"].append(name)
            continue
        packed.append(p)
        names.append(name)
    return np.array(packed, dtype=np.uint8).reshape(len(packed), bits // 8), names, skipped


def perturbed_queries(fs, n: int, bits: int):
    """n set fingerprints (seeded choice) with round(FLIP_FRACTION * bits) distinct bit positions flipped each:
    (packed rows, source rows)."""
    rng = np.random.default_rng(PERTURB_SEED)
    pos = rng.choice(len(fs), size=min(n, len(fs)), replace=False)
    k = round(FLIP_FRACTION * bits)
    out = np.empty((len(pos), bits // 8), dtype=np.uint8)
    for i, p in enumerate(pos):
        b = np.unpackbits(fs.packed[p])
        b[rng.choice(bits, size=k, replace=False)] ^= 1
        out[i] = np.packbits(b)
    return out, fs.rows[pos]


def make_queries(fs, words: np.ndarray, bits: int, n: int) -> tuple[np.ndarray, np.ndarray, dict]:
    """The query set: (uint64 words of every query, class index of each, description)."""
    import data

    rng = np.random.default_rng(MEMBER_SEED)
    mpos = rng.choice(len(fs), size=min(n, len(fs)), replace=False)
    dpacked, dnames, skipped = drug_queries(fs, words, bits)
    ppacked, prows = perturbed_queries(fs, n, bits)
    qwords = np.ascontiguousarray(np.concatenate([words[mpos], data.words(dpacked), data.words(ppacked)]))
    qclass = np.concatenate([np.zeros(len(mpos)), np.ones(len(dnames)), np.full(len(prows), 2)]).astype(np.int8)
    qpc = data.popcounts(qwords.astype(">u8").view(np.uint8).reshape(len(qwords), -1))
    info = {"member_rows": fs.rows[mpos].tolist(), "drugs": dnames, "drugs_listed": len(dnames) + sum(
        len(v) for v in skipped.values()), "drugs_skipped": skipped, "perturbed_rows": prows.tolist(),
        "flipped_bits": round(FLIP_FRACTION * bits),
        "mean_popcount": {c: float(qpc[qclass == i].mean()) if (qclass == i).any() else 0.0
                          for i, c in enumerate(CLASSES)}}
    return qwords, qclass, info


# ---------------------------------------------------------------- workers

def kestrel_db(level: str, levels: list[str]) -> str:
    """The file the build at `level` writes: the first level's is the one the search workers open."""
    return "kestrel.h5" if level == levels[0] else f"kestrel@{level}.h5"


def worker_build_kestrel(kind: str, wd: Path, plan: dict) -> dict:
    """Build from bits: append_packed in batches of 100,000, then clustering on all cores (cluster_parallel;
    OMP_NUM_THREADS as the caller set it). CPU time is the process's (all threads)."""
    import data
    import kestrelLib

    fs = data.load(plan["bits"], plan["size"])
    path = wd / kestrel_db(split_kind(kind)[1], plan["levels"])
    if path.exists():
        path.unlink()
    fp_params = json.dumps({"type": "Morgan", "radius": data.MORGAN_RADIUS, "fpSize": plan["bits"]})
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=plan["bits"], fp_params=fp_params,
                                        info=fs.source, cluster_parallel=True)
    ids = fs.ids()
    append_s = append_wall = 0.0
    chunk = 100_000
    for i in range(0, len(fs), chunk):
        t0, w0 = time.process_time(), time.perf_counter()
        kestrelLib.append_packed(store, ids[i:i + chunk], fs.packed[i:i + chunk], fs.smiles[i:i + chunk])
        append_s += time.process_time() - t0
        append_wall += time.perf_counter() - w0
    t0, w0 = time.process_time(), time.perf_counter()
    store.perform_clustering_write()
    cluster_s, cluster_wall = time.process_time() - t0, time.perf_counter() - w0
    num = store.num_mols
    store.close()
    if num != len(fs):
        raise RuntimeError(f"store holds {num} molecules after appending {len(fs)}")
    return {"append_s": append_s, "cluster_s": cluster_s, "n": len(fs), "threads": os.cpu_count(),
            "append_wall_s": append_wall, "cluster_wall_s": cluster_wall, "kernel_level": kestrelLib.kernel_level(),
            "file_bytes": path.stat().st_size, "peak_rss": peak_rss(), "clusters_digest": data.clusters_digest(path)}




def worker_build_fpsim2(wd: Path, plan: dict) -> dict:
    import data
    import engines

    words = np.load(wd / "words.npy")
    pc = np.load(wd / "pc.npy")
    rows = np.load(wd / "rows.npy")
    path = wd / "fpsim2.h5"
    t0, w0 = time.process_time(), time.perf_counter()
    engines.build_fpsim2(path, words, pc, rows, plan["bits"], data.MORGAN_RADIUS)
    return {"build_s": time.process_time() - t0, "build_wall_s": time.perf_counter() - w0, "n": len(words),
            "file_bytes": path.stat().st_size}


def _run_queries(eng, qs, threshold, limit, budget_s, times_inside, min_queries=5):
    """Runs single searches; returns (figures, [(q, rows, scores)]). An engine stops early once `budget_s` is
    spent (after at least `min_queries` queries); budget None runs them all. Each query is timed in thread CPU
    time (the machine is shared with other work) and in wall time."""
    times, walls, hits = [], [], []
    start = time.perf_counter()
    for n, q in enumerate(qs):
        t0, c0 = time.perf_counter(), time.thread_time()
        raw = eng.search(q, threshold, limit)
        cpu, el = time.thread_time() - c0, time.perf_counter() - t0
        times.append(eng.elapsed_of_last() if times_inside else cpu)
        walls.append(el)
        hits.append((int(q), *eng.convert(raw)))
        if budget_s is not None and n + 1 >= min_queries and time.perf_counter() - start > budget_s:
            break
    st = _stats(times, walls)
    st["mean_hits"] = float(np.mean([len(r) for _, r, _ in hits])) if hits else 0.0
    st["of"] = len(qs)
    return st, hits


def _stats(times, walls):
    """Figures of one workload: thread CPU time per query (the table's) and wall time, medians and p95."""
    a = np.asarray(times) * 1000.0
    w = np.asarray(walls) * 1000.0
    if not len(a):
        return {"n": 0}
    return {"n": len(a), "median_ms": float(np.median(a)), "p95_ms": float(np.percentile(a, 95)),
            "mean_ms": float(a.mean()), "wall_median_ms": float(np.median(w)),
            "wall_p95_ms": float(np.percentile(w, 95)), "seconds": float(a.sum() / 1000.0),
            "wall_seconds": float(w.sum() / 1000.0)}


def worker_search(kind: str, wd: Path, plan: dict) -> dict:
    import engines

    base, level = split_kind(kind)
    queries = np.load(wd / "queries.npy")
    qclass = np.load(wd / "qclass.npy")
    bq = np.load(wd / "batch_queries.npy")
    by_class = {c: np.nonzero(qclass == i)[0] for i, c in enumerate(CLASSES)}
    n_mols = plan["n"]
    ours = base.startswith("kestrel")
    budget = plan["own_budget_s"] if ours else plan["peer_budget_s"]
    res = {"engine": kind, "workloads": {}}
    hits = {}

    rss0 = rss_now()
    t0 = time.perf_counter()
    eng = engines.make_engine(base, wd, queries, plan["bits"])
    res["load_s"] = time.perf_counter() - t0
    inside = getattr(eng, "times_inside", False)
    if ours:
        import kestrelLib

        res["num_mols"] = int(eng.engine.num_mols)
        res["kernel_level"] = kestrelLib.kernel_level() if hasattr(kestrelLib, "kernel_level") else "unknown"
        res["forced_level"] = os.environ.get(LEVEL_VAR, "")
        print(f"[{kind}] {LEVEL_VAR}={res['forced_level'] or '(unset)'}; kernel level reported by the engine: "
              f"{res['kernel_level']}", flush=True)
    # A few searches before the memory reading, so that lazily built state is counted.
    _, warm = _run_queries(eng, by_class["members"][:10], THREAD_T, None, None, inside)
    hits[("warmup", THREAD_T, None)] = warm
    res["rss_before_load"] = rss0
    res["rss_after_load"] = rss_now()
    res["peak_rss"] = peak_rss()
    res["bytes_per_mol"] = (res["rss_after_load"] - rss0) / n_mols
    res["peak_bytes_per_mol"] = (res["peak_rss"] - rss0) / n_mols

    def run(name, threshold, limit):
        for c in CLASSES:
            if not len(by_class[c]):
                continue
            st, h = _run_queries(eng, by_class[c], threshold, limit, budget, inside, plan["min_queries"])
            res["workloads"][f"{name}/{c}"] = st
            hits[(f"{name}/{c}", threshold, limit)] = h
            print(f"[{kind}] {name} {c}: {st['median_ms']:.3f} ms median (wall {st['wall_median_ms']:.3f}) "
                  f"over {st['n']}, {st['mean_hits']:.0f} hits/query", flush=True)

    for t in plan["thresholds"]:
        run(f"threshold {t}", t, None)
    for k in plan["topk"]:
        run(f"top-{k}", 0.0, k)

    if ours:
        # Every member must find itself at threshold 1.0 (identical fingerprints score exactly 1).
        member_rows = plan["member_rows"]
        st, h = _run_queries(eng, by_class["members"], 1.0, None, None, inside)
        found = sum(1 for (q, r, _), row in zip(h, member_rows) if row in set(r.tolist()))
        res["self_search"] = {"found": found, "of": len(h)}
        hits[("self 1.0", 1.0, None)] = h
        print(f"[{kind}] self-search at 1.0: {found}/{len(h)} found themselves", flush=True)

    # Batch: kestrelLib answers the whole mixed list in one _batch_search call on all cores (wall time, and the
    # process's CPU time over all its threads); the peers have no batch call and run their top-k search once
    # per query, one thread, in a loop (limited by the time budget).
    if ours:
        # One call answers in ~0.1 s, so one call is at the mercy of a busy moment (and the first one starts
        # the thread team): the call is made BATCH_CALLS times and the median is quoted, with every call's
        # figures kept. Every call must give the same answers.
        walls, cpus, first = [], [], None
        for _ in range(BATCH_CALLS):
            t0, c0 = time.perf_counter(), time.process_time()
            out = eng.batch(list(bq), BATCH_T, BATCH_LIMIT)
            cpus.append(time.process_time() - c0)
            walls.append(time.perf_counter() - t0)
            got = [(int(q), *eng.convert(raw)) for q, raw in zip(bq, out)]
            if first is None:
                first = got
            elif any(a[0] != b[0] or not np.array_equal(a[1], b[1]) or not np.array_equal(a[2], b[2])
                     for a, b in zip(first, got)):
                raise SystemExit(f"[{kind}] batch: two calls with the same queries gave different answers")
        el, cpu = float(np.median(walls)), float(np.median(cpus))
        res["workloads"]["batch"] = {"n": len(bq), "wall_s": el, "cpu_s": cpu, "wall_qps": len(bq) / el,
                                     "cpu_qps": len(bq) / cpu, "calls": BATCH_CALLS,
                                     "wall_qps_calls": [len(bq) / w for w in walls],
                                     "cpu_qps_calls": [len(bq) / c for c in cpus]}
        hits[("batch", BATCH_T, BATCH_LIMIT)] = first
    else:
        st, h = _run_queries(eng, bq, BATCH_T, BATCH_LIMIT, budget, inside, plan["min_queries"])
        res["workloads"]["batch"] = {"n": st["n"], "wall_s": st["wall_seconds"], "cpu_s": st["seconds"],
                                     "wall_qps": st["n"] / st["wall_seconds"], "cpu_qps": st["n"] / st["seconds"]}
        hits[("batch-as-loop", BATCH_T, BATCH_LIMIT)] = h
    b = res["workloads"]["batch"]
    print(f"[{kind}] batch: {b['wall_qps']:.1f} queries/s wall, {b['cpu_qps']:.1f} per CPU-second", flush=True)

    # Two Python threads on the one engine, each taking half of the member queries at 0.7. FPSim2's on-disk
    # engine reads through PyTables, which is not thread-safe (two threads crash the process): not run.
    if base == "fpsim2-disk":
        res["workloads"]["threads"] = {"skipped": "PyTables is not thread-safe"}
    else:
        qs = by_class["members"][: res["workloads"][f"threshold {THREAD_T}/members"]["n"]]
        t0 = time.perf_counter()
        for q in qs:
            eng.search(q, THREAD_T, None)
        single_s = time.perf_counter() - t0
        parts = [qs[0::2], qs[1::2]]
        outs: list = [None, None]
        errors: list = []

        def run_part(i):
            try:
                outs[i] = [(int(q), eng.search(q, THREAD_T, None)) for q in parts[i]]
            except Exception as e:  # reported, and fails the run for kestrelLib
                errors.append(repr(e))

        ths = [threading.Thread(target=run_part, args=(i,)) for i in range(2)]
        t0 = time.perf_counter()
        for th in ths:
            th.start()
        for th in ths:
            th.join()
        two_s = time.perf_counter() - t0
        if errors:
            raise RuntimeError("thread search failed: " + "; ".join(errors))
        hits[("threads", THREAD_T, None)] = [(q, *eng.convert(raw)) for q, raw in outs[0] + outs[1]]
        res["workloads"]["threads"] = {"n": len(qs), "qps_1": len(qs) / single_s, "qps_2": len(qs) / two_s}
        print(f"[{kind}] 2 threads: {len(qs) / two_s:.1f} q/s vs {len(qs) / single_s:.1f} q/s on one", flush=True)

    with open(wd / f"hits_{kind}.pkl", "wb") as f:
        pickle.dump(hits, f, protocol=pickle.HIGHEST_PROTOCOL)
    return res


def worker_main(args) -> int:
    wd = Path(args.workdir)
    plan = json.loads((wd / "plan.json").read_text())
    out = wd / f"res_{args.worker}.json"
    try:
        if split_kind(args.worker)[0] == "build-kestrel":
            res = worker_build_kestrel(args.worker, wd, plan)
        elif args.worker == "build-fpsim2":
            res = worker_build_fpsim2(wd, plan)
        else:
            res = worker_search(args.worker, wd, plan)
        res["ok"] = True
    except Exception as e:
        traceback.print_exc()
        res = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    out.write_text(json.dumps(res, indent=1))
    return 0


# ---------------------------------------------------------------- exactness

def check_all(wd: Path, engines_run: list[str]) -> dict:
    import engines

    words = np.load(wd / "words.npy")
    pc = np.load(wd / "pc.npy")
    rows_all = np.load(wd / "rows.npy")
    queries = np.load(wd / "queries.npy")
    qclass = np.load(wd / "qclass.npy")
    qpc = [int(np.unpackbits(q.view(np.uint8)).sum()) for q in queries]
    bf = BruteForceLib()

    # The C++ reference against numpy on one query of each class first: a fault in it would hide faults
    # everywhere.
    for c in range(len(CLASSES)):
        for q in np.nonzero(qclass == c)[0][:1]:
            a = bf.all_scores(words, pc, queries[q], qpc[q])
            b = numpy_scores(words, pc, queries[q])
            if not np.array_equal(a, b):
                raise RuntimeError("the C++ brute-force reference disagrees with numpy")

    per_query: dict[int, list] = {}
    for kind in engines_run:
        path = wd / f"hits_{kind}.pkl"
        if not path.exists():
            continue
        with open(path, "rb") as f:
            hits = pickle.load(f)
        for (workload, t, limit), lst in hits.items():
            for q, r, s in lst:
                per_query.setdefault(q, []).append((kind, workload, t, limit, r, s))
    report = {k: {"searches": 0, "mismatches": 0, "examples": [], "by_class": {}} for k in engines_run}
    for q in sorted(per_query):
        ref = bf.all_scores(words, pc, queries[q], qpc[q])
        memo: dict = {}
        cls = CLASSES[int(qclass[q])]
        for kind, workload, t, limit, r, s in per_query[q]:
            # kestrelLib and the brute-force scan share the score rule: bit for bit. The other peers compute
            # in double precision (or their own way): within 1e-6.
            exact = kind.startswith("kestrel") or kind == "bruteforce"
            probs = check_hits(ref, rows_all, r, s, t, limit, 0.0 if exact else 1e-6, memo)
            rep = report[kind]
            rep["searches"] += 1
            bc = rep["by_class"].setdefault(cls, [0, 0])
            bc[0] += 1
            if probs:
                rep["mismatches"] += 1
                bc[1] += 1
                if len(rep["examples"]) < 5:
                    rep["examples"].append(f"query {q} ({cls}) {workload} t={t} limit={limit}: " + "; ".join(probs))
    return report


# ---------------------------------------------------------------- report

def fmt_int(x):
    return f"{x:,.0f}"


def fmt_ms(x):
    return f"{x:.3g}" if x < 100 else f"{x:,.0f}"


def label(kind: str, results: dict) -> str:
    import engines

    base, level = split_kind(kind)
    if not base.startswith("kestrel"):
        return engines.LABELS[base]
    reported = results.get(kind, {}).get("kernel_level", "?")
    forced = f"forced {level}, " if level != "best" else "best = "
    return f"{engines.LABELS[base]} [{forced}{reported}]"


def build_kind(kind: str) -> str:
    """The build worker of a kestrelLib column: "kestrel-memory@avx2" -> "build-kestrel@avx2"."""
    _, level = split_kind(kind)
    return "build-kestrel" if level == "best" else f"build-kestrel@{level}"


def resolve_levels(levels: list[str]) -> tuple[list[str], str]:
    """The levels to run and the one "best" stands for on this processor: a forced level equal to the best
    one is dropped when "best" is also asked for (the column says "best = <level>")."""
    best = subprocess.run([sys.executable, "-c", "import kestrelLib; print(kestrelLib.kernel_level())"],
                          env=kestrel_env(), capture_output=True, text=True).stdout.strip() or "unknown"
    out = []
    for lv in levels:
        if lv in out or (lv == best and "best" in levels):
            continue
        out.append(lv)
    return out, best


def fpsim2_peer(kind: str) -> str:
    return "fpsim2-disk" if split_kind(kind)[0] == "kestrel-disk" else "fpsim2-memory"


def make_table(meta, builds, results, exact, engines_run) -> str:
    cols = list(engines_run)
    head = "| workload | " + " | ".join(label(e, results) for e in cols) + " |"
    sep = "|---|" + "---|" * len(cols)
    lines = [head, sep]

    def ok(e):
        return bool(results.get(e, {}).get("ok"))

    def wl(e, key):
        return results[e]["workloads"].get(key) if ok(e) else None

    def row(name, cells):
        lines.append(f"| {name} | " + " | ".join(cells) + " |")

    n = meta["n"]
    fb = builds.get("build-fpsim2", {})
    first_mem = next((e for e in cols if split_kind(e)[0] == "kestrel-memory"), None)
    cells = []
    for e in cols:
        kb = builds.get(build_kind(e), {}) if split_kind(e)[0] == "kestrel-memory" else {}
        if kb.get("ok"):
            wall = kb["append_wall_s"] + kb["cluster_wall_s"]
            cpu = kb["append_s"] + kb["cluster_s"]
            c = (f"{wall:.1f} s wall, {cpu:.1f} CPU s (append {kb['append_wall_s']:.1f} / {kb['append_s']:.1f}, "
                 f"clustering on {kb['threads']} threads {kb['cluster_wall_s']:.1f} / {kb['cluster_s']:.1f})")
            if fb.get("ok"):
                c += f" **x{fb['build_wall_s'] / wall:.2f} FPSim2 by wall, x{fb['build_s'] / cpu:.2f} by CPU**"
            cells.append(c)
        elif e == "fpsim2-memory" and fb.get("ok"):
            cells.append(f"{fb['build_wall_s']:.1f} s wall, {fb['build_s']:.1f} CPU s")
        elif e == "rdkit":
            cells.append(f"fingerprints: {fmt_int(meta['rdkit_rate'])}/s on 1 core")
        else:
            cells.append("")
    row("build from bits: wall, CPU (append wall / CPU, clustering wall / CPU)", cells)
    cells = []
    for e in cols:
        kb = builds.get(build_kind(e), {}) if split_kind(e)[0] == "kestrel-memory" else {}
        if kb.get("ok"):
            cells.append(fmt_int(n / (kb["append_s"] + kb["cluster_s"])))
        elif e == "fpsim2-memory" and fb.get("ok"):
            cells.append(fmt_int(n / fb["build_s"]))
        else:
            cells.append("")
    row("build from bits: molecules per CPU second", cells)
    kb = builds.get(build_kind(first_mem), {}) if first_mem else {}
    cells = []
    for e in cols:
        if e == first_mem and kb.get("ok"):
            cells.append(fmt_int(kb["file_bytes"] / n))
        elif e == "fpsim2-memory" and fb.get("ok"):
            cells.append(fmt_int(fb["file_bytes"] / n))
        else:
            cells.append("")
    row("build: file bytes per molecule", cells)

    def timing_row(name, key):
        cells = []
        for e in cols:
            w = wl(e, key)
            if not w or not w.get("n"):
                cells.append("failed" if e in results and not ok(e) else "")
                continue
            c = f"{fmt_ms(w['median_ms'])} / {fmt_ms(w['p95_ms'])} (wall {fmt_ms(w['wall_median_ms'])} / " \
                f"{fmt_ms(w['wall_p95_ms'])})"
            if e.startswith("kestrel"):
                ratios = []
                for peer, short in ((fpsim2_peer(e), "FPSim2"), ("bruteforce", "flat")):
                    p = wl(peer, key)
                    if p and p.get("n"):
                        ratios.append(f"x{p['median_ms'] / w['median_ms']:.1f} {short}")
                if ratios:
                    c += " **" + ", ".join(ratios) + "**"
            if w["n"] != w.get("of", w["n"]):
                c += f" [{w['n']} q]"
            cells.append(c)
        row(name, cells)

    for name in [f"threshold {t}" for t in meta["thresholds"]] + [f"top-{k}" for k in meta["topk"]]:
        for c in CLASSES:
            key = f"{name}/{c}"
            w = wl(first_mem, key) if first_mem else None
            if w is None and not any(wl(e, key) for e in cols):
                continue
            hits = f", {w['mean_hits']:,.0f} hits/q" if w and name.startswith("threshold") else ""
            timing_row(f"{name} · {c} ({meta['class_sizes'][c]} q{hits})", key)

    cells = []
    for e in cols:
        s = results.get(e, {}).get("self_search") if ok(e) else None
        cells.append(f"{s['found']}/{s['of']} found" if s else "")
    if any(cells):
        row("self-search at 1.0 (members): query's own molecule found", cells)

    cells = []
    for e in cols:
        w = wl(e, "batch")
        if not w:
            cells.append("")
            continue
        def qps(v):
            return f"{v:,.0f}" if v >= 1000 else f"{v:.4g}"

        c = f"{qps(w['wall_qps'])} wall ({qps(w['cpu_qps'])} per CPU-s)"
        if "wall_qps_calls" in w:
            q = w["wall_qps_calls"]
            c += f" [median of {len(q)} calls: {qps(min(q))}-{qps(max(q))}, first {qps(q[0])}]"
        if e.startswith("kestrel"):
            p = wl(fpsim2_peer(e), "batch")
            if p:
                c += f" **x{w['wall_qps'] / p['wall_qps']:.1f} FPSim2 loop**"
        elif w["n"] != meta["n_batch"]:
            c += f" [{w['n']} q]"
        cells.append(c)
    row(f"batch, {meta['n_batch']} mixed queries, t={BATCH_T}, limit {BATCH_LIMIT}: queries/s "
        "(kestrelLib: one call, all cores; peers: a loop of single calls)", cells)

    cells = []
    for e in cols:
        w = wl(e, "threads")
        if w and "skipped" in w:
            cells.append("not thread-safe")
        else:
            cells.append(f"{w['qps_2']:.4g} (x{w['qps_2'] / w['qps_1']:.2f} of 1 thread)" if w else "")
    row(f"2 Python threads, members, t={THREAD_T}: queries/s wall", cells)

    cells = []
    for e in cols:
        if not ok(e):
            cells.append("")
            continue
        v = results[e]["bytes_per_mol"]
        c = f"{fmt_int(v)} (peak {fmt_int(results[e]['peak_bytes_per_mol'])})"
        if e.startswith("kestrel") and ok(fpsim2_peer(e)):
            c += f" **x{results[fpsim2_peer(e)]['bytes_per_mol'] / v:.2f} FPSim2**"
        cells.append(c)
    row("resident bytes per molecule after loading and 10 searches (peak)", cells)

    cells = []
    for e in cols:
        r = exact.get(e)
        if not r or not r["searches"]:
            cells.append("")
            continue
        kind = "exact" if e.startswith("kestrel") or e == "bruteforce" else "agree (±1e-6)"
        per = ", ".join(f"{c} {v[0] - v[1]}/{v[0]}" for c, v in r["by_class"].items())
        cells.append(f"{r['searches'] - r['mismatches']:,}/{r['searches']:,} {kind} ({per})")
    row("searches equal to brute force", cells)
    return "\n".join(lines)


def make_summary(meta, results, exact, engines_run) -> str:
    """The key figures in one small table: one row per kestrelLib column and query class, the median thread
    CPU ms of the main workloads with the ratios to FPSim2 and to the flat scan."""
    keys = [k for k in (f"threshold {t}" for t in (0.5, 0.7)) if float(k.split()[1]) in meta["thresholds"]]
    keys += [f"top-{k}" for k in meta["topk"]]
    lines = ["| kestrelLib | class | " + " | ".join(f"{k}: ms (x FPSim2, x flat)" for k in keys) + " |",
             "|---|---|" + "---|" * len(keys)]
    for e in engines_run:
        if not e.startswith("kestrel") or not results.get(e, {}).get("ok"):
            continue
        for c in CLASSES:
            cells = []
            for k in keys:
                w = results[e]["workloads"].get(f"{k}/{c}")
                if not w or not w.get("n"):
                    cells.append("")
                    continue
                rs = []
                for peer in (fpsim2_peer(e), "bruteforce"):
                    p = results.get(peer, {}).get("workloads", {}).get(f"{k}/{c}") if results.get(peer, {}).get(
                        "ok") else None
                    rs.append(f"{p['median_ms'] / w['median_ms']:.1f}" if p and p.get("n") else "-")
                cells.append(f"{fmt_ms(w['median_ms'])} (x{rs[0]}, x{rs[1]})")
            lines.append(f"| {label(e, results)} | {c} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def make_plot(path: Path, meta, results, engines_run) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(CLASSES), figsize=(15, 4.8), sharey=True)
    for ax, c in zip(axes, CLASSES):
        for e in engines_run:
            r = results.get(e, {})
            if not r.get("ok"):
                continue
            ws = [r["workloads"].get(f"threshold {t}/{c}") for t in meta["thresholds"]]
            if not all(w and w.get("n") for w in ws):
                continue
            ax.plot(meta["thresholds"], [w["median_ms"] for w in ws], marker="o", label=label(e, results))
        ax.set_yscale("log")
        ax.set_xlabel("Tanimoto threshold")
        ax.set_title(f"{c} ({meta['class_sizes'][c]} queries)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ms per query (median thread CPU time)")
    axes[-1].legend(fontsize=7)
    fig.suptitle(f"{meta['n']:,} MOSES molecules, Morgan r2 {meta['bits']} bits, one thread; {meta['cpu']}")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


# ---------------------------------------------------------------- driver

def run_worker(kind: str, wd: Path, timeout: float) -> dict:
    print(f"[bench] {kind} ...", flush=True)
    t0 = time.perf_counter()
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", kind, "--workdir", str(wd)]
    out = wd / f"res_{kind}.json"
    if out.exists():
        out.unlink()
    try:
        p = subprocess.run(cmd, env=kestrel_env(split_kind(kind)[1]), timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        code = "timeout"
    if out.exists():
        res = json.loads(out.read_text())
    else:
        res = {"ok": False, "error": f"worker ended with {code} and no result"}
    if not res.get("ok"):
        print(f"[bench] {kind} FAILED: {res.get('error')}", flush=True)
    print(f"[bench] {kind} done in {time.perf_counter() - t0:.0f} s", flush=True)
    return res


def git(*args) -> str:
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True).stdout.strip()


def source_note() -> str:
    """The source the run measured: this tree's commit, and whether it holds the engine branch's head."""
    note = f"commit {git('log', '-1', '--format=%h %cd', '--date=format:%Y-%m-%d %H:%M') or '?'}"
    if git("status", "--porcelain", "--", "src"):
        note += " with uncommitted changes under src/"
    eng = git("rev-parse", "--short", "issue10-engine")
    if eng:
        base = git("merge-base", "HEAD", "issue10-engine")
        base = git("rev-parse", "--short", base) if base else "?"
        note += (f"; holds issue10-engine at {eng} (its head)" if base == eng else
                 f"; holds issue10-engine up to {base} (its head is {eng})")
    return note


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="100,000 molecules instead of the whole set")
    ap.add_argument("--size", type=int, default=None, help="number of molecules (default: all, or 100,000 "
                    "with --quick)")
    ap.add_argument("--bits", default="1024", help="fingerprint width, or comma-separated widths for one table "
                    "each: 1024, 2048 (the package's default), 1024,2048")
    ap.add_argument("--engines", default=",".join(["kestrel-memory", "kestrel-disk", "fpsim2-memory",
                                                   "fpsim2-disk", "rdkit", "bruteforce"]),
                    help="comma-separated subset of the engines")
    ap.add_argument("--levels", default="best,avx2",
                    help="comma-separated kernel levels to run kestrelLib's engines at, each in its own worker "
                         f"with {LEVEL_VAR} set (\"best\": unset, the engine's own choice); the peers run once. "
                         "Levels: portable, popcnt, avx2, avx512bw, avx512vpopcntdq")
    ap.add_argument("--thresholds", default=",".join(map(str, THRESHOLDS)), help="comma-separated thresholds")
    ap.add_argument("--queries", type=int, default=N_PER_CLASS,
                    help="members and perturbed queries each (drugs: every listed drug the set does not hold)")
    ap.add_argument("--peer-budget", type=float, default=None,
                    help="seconds a peer may spend per workload and query class before it stops (after at least 3 "
                         "queries); default 2 (quick) or 5 (full)")
    ap.add_argument("--own-budget", type=float, default=None,
                    help="the same for kestrelLib's engines; default: none (every query runs) with --quick or "
                         "--size, 30 s for the whole set, where a disk-mode top-k can take a second")
    ap.add_argument("--tag", default="", help="suffix for the result files (default: none)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker_main(args)
    widths = [w for w in args.bits.split(",") if w]
    if not widths or any(w not in ("1024", "2048") for w in widths):
        ap.error(f"--bits: 1024, 2048 or both (comma-separated), not {args.bits!r}")
    ensure_peers()
    levels, best = resolve_levels([lv for lv in args.levels.split(",") if lv])
    print(f"[bench] kernel levels: {', '.join(levels)} (best on this processor: {best})", flush=True)
    code = 0
    for w in widths:
        code |= run_table(args, ap, int(w), levels, best)
    return code


def run_table(args, ap, bits: int, levels: list[str], best: str) -> int:
    """One table at `bits`: builds, every engine's worker, the exactness check and the result files."""
    import data
    import engines

    args.bits = bits
    size = args.size if args.size else (data.QUICK_SIZE if args.quick else None)
    thresholds = [float(t) for t in args.thresholds.split(",") if t]
    engines_run = []
    for e in [e for e in args.engines.split(",") if e]:
        if e not in engines.ENGINES:
            ap.error(f"unknown engine {e!r}; choose from {', '.join(engines.ENGINES)}")
        if e.startswith("kestrel"):
            engines_run += [e if lv == "best" else f"{e}@{lv}" for lv in levels]
        else:
            engines_run.append(e)
    # kestrelLib's columns first, by level then mode; the peers after them.
    engines_run.sort(key=lambda e: (not e.startswith("kestrel"),
                                    levels.index(split_kind(e)[1]) if e.startswith("kestrel") else 0))
    budget = args.peer_budget if args.peer_budget is not None else (2.0 if size is not None else 5.0)
    own_budget = args.own_budget if args.own_budget is not None else (None if size is not None else 30.0)
    started = time.perf_counter()

    cpu = cpu_info()
    source = source_note()
    module = subprocess.run([sys.executable, "-c", "import kestrelLib; print(kestrelLib.__file__)"],
                            env=kestrel_env(), capture_output=True, text=True).stdout.strip() or "not importable"
    print(f"[bench] CPU: {cpu['model']} ({' '.join(cpu['relevant'])}); kestrelLib {module}; {source}", flush=True)
    fs = data.load(args.bits, size)
    tag = f"{'all' if size is None else size}_{args.bits}"
    wd = BENCH_DIR / "data" / tag
    wd.mkdir(parents=True, exist_ok=True)
    words = fs.words()
    pc = fs.popcounts()
    np.save(wd / "words.npy", words)
    np.save(wd / "pc.npy", pc)
    np.save(wd / "rows.npy", fs.rows)
    qwords, qclass, qinfo = make_queries(fs, words, args.bits, args.queries)
    np.save(wd / "queries.npy", qwords)
    np.save(wd / "qclass.npy", qclass)
    # The batch: every query of the three classes, shuffled so that a peer stopped by its time budget has seen
    # a mix.
    bq = np.random.default_rng(BATCH_SEED).permutation(len(qwords))
    np.save(wd / "batch_queries.npy", bq)
    class_sizes = {c: int((qclass == i).sum()) for i, c in enumerate(CLASSES)}
    print(f"[bench] queries: {class_sizes}; drugs left out: "
          f"{ {k: len(v) for k, v in qinfo['drugs_skipped'].items()} }", flush=True)
    rdkit_rate = data.rdkit_rate(fs.smiles, args.bits)
    plan = {"bits": args.bits, "size": size, "n": len(fs), "thresholds": thresholds, "topk": TOPK, "levels": levels,
            "peer_budget_s": budget, "own_budget_s": own_budget, "member_rows": qinfo["member_rows"],
            "min_queries": 3}
    (wd / "plan.json").write_text(json.dumps(plan))
    build_bruteforce()
    del words

    timeout = 900 if size is not None and size <= 200_000 else 4 * 3600
    builds = {}
    if any(e.startswith("kestrel") for e in engines_run):
        for lv in levels:
            kind = "build-kestrel" if lv == "best" else f"build-kestrel@{lv}"
            builds[kind] = run_worker(kind, wd, timeout)
            if lv != levels[0]:
                (wd / kestrel_db(lv, levels)).unlink(missing_ok=True)
    if any(e.startswith("fpsim2") for e in engines_run):
        builds["build-fpsim2"] = run_worker("build-fpsim2", wd, timeout)
    first_build = "build-kestrel" if levels[0] == "best" else f"build-kestrel@{levels[0]}"
    results = {}
    for e in engines_run:
        if e.startswith("kestrel") and not builds[first_build].get("ok"):
            results[e] = {"ok": False, "error": "no database (build failed)"}
            continue
        if e.startswith("fpsim2") and not builds["build-fpsim2"].get("ok"):
            results[e] = {"ok": False, "error": "no database (build failed)"}
            continue
        results[e] = run_worker(e, wd, timeout)

    print("[bench] checking every search against the brute-force scan ...", flush=True)
    t0 = time.perf_counter()
    exact = check_all(wd, [e for e in engines_run if results[e].get("ok")])
    print(f"[bench] checked in {time.perf_counter() - t0:.0f} s", flush=True)

    failed, notes = [], []
    for e in engines_run:
        if e.startswith("kestrel"):
            r = results[e]
            if not r.get("ok"):
                failed.append(f"{e}: {r.get('error')}")
                continue
            if r.get("num_mols") != len(fs):
                failed.append(f"{e}: num_mols {r.get('num_mols')} != {len(fs)}")
            if exact.get(e, {}).get("mismatches"):
                failed.append(f"{e}: {exact[e]['mismatches']} searches differ from brute force")
            s = r.get("self_search", {})
            if s.get("found") != s.get("of"):
                failed.append(f"{e}: self-search at 1.0 found {s.get('found')} of {s.get('of')}")
            lv = split_kind(e)[1]
            if lv != "best" and r.get("kernel_level") != lv:
                notes.append(f"- NOTE: {label(e, results)} was asked for level {lv} but the engine reports "
                             f"{r.get('kernel_level')!r}.")
    for k, b in builds.items():
        if k.startswith("build-kestrel") and not b.get("ok"):
            failed.append(f"{k}: {b.get('error')}")
    digests = {k: b.get("clusters_digest") for k, b in builds.items() if k.startswith("build-kestrel") and b.get("ok")}
    if len(set(digests.values())) > 1:
        failed.append(f"the levels' builds wrote different clusters: {digests}")

    meta = {"n": len(fs), "bits": args.bits, "thresholds": thresholds, "topk": TOPK, "source": fs.source,
            "rdkit_rate": rdkit_rate, "fp_seconds": fs.fp_seconds, "fp_processes": fs.fp_processes,
            "cpu": cpu["model"], "cpu_flags": cpu["flags"], "cpu_relevant_flags": cpu["relevant"],
            "best_level": best, "build_levels": {k: b.get("kernel_level") for k, b in builds.items()
                                                 if k.startswith("build-kestrel")},
            "kestrel_source": source, "module": module, "levels": levels, "class_sizes": class_sizes,
            "n_batch": len(bq), "queries": qinfo, "peer_budget_s": budget, "own_budget_s": own_budget,
            "command": " ".join([Path(sys.argv[0]).name] + sys.argv[1:])}
    table = make_table(meta, builds, results, exact, engines_run)
    kb = builds.get(first_build, {})
    reported = {e: results[e].get("kernel_level") for e in engines_run if e.startswith("kestrel")}
    skipped = qinfo["drugs_skipped"]
    pcs = qinfo["mean_popcount"]
    header = [
        f"# kestrelLib benchmark: {len(fs):,} molecules, {args.bits}-bit Morgan fingerprints",
        "",
        f"- Command: `KESTREL_BUILD_DIR=... python bench/{meta['command']}`.",
        f"- CPU: {cpu['model']}, {os.cpu_count()} cores shared with other work (load average at the end "
        f"{os.getloadavg()[0]:.1f}); flags that matter here: {' '.join(cpu['relevant']) or 'none'}. "
        f"Finished {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC.",
        "- Kernel levels (as kestrelLib.kernel_level() reports them in each worker): "
        + "; ".join(f"{label(e, results).split(' [')[0]} {split_kind(e)[1]}: {v}" for e, v in reported.items())
        + ".",
        f"- Best kernel level of this processor (kestrelLib.kernel_level(), nothing forced): {best}. Builds, each "
        "with its level forced: " + "; ".join(f"{k}: {b.get('kernel_level', 'failed')}" for k, b in builds.items()
                                             if k.startswith("build-kestrel"))
        + (", the same clusters byte for byte (h5py)." if len(set(digests.values())) == 1 and len(digests) > 1
           else "."),
        f"- kestrelLib: {module}; source {source}.",
        f"- Data: {fs.source}. IDs \"MOSES_<row>\".",
        f"- Queries, three classes reported apart: **members**: {class_sizes['members']} molecules of the set "
        f"(seed {MEMBER_SEED}); **drugs**: {class_sizes['drugs']} marketed drugs from bench/drugs.py "
        f"({qinfo['drugs_listed']} listed; left out: {len(skipped['same SMILES'])} the set holds by canonical "
        f"SMILES, {len(skipped['same fingerprint'])} with a fingerprint equal to one in the set, "
        f"{len(skipped['unparsed'])} RDKit could not parse); **perturbed**: {class_sizes['perturbed']} set "
        f"fingerprints (seed {PERTURB_SEED}) with {qinfo['flipped_bits']} of their {args.bits} bit positions "
        f"(10%) flipped. Mean popcount: members {pcs['members']:.1f}, drugs {pcs['drugs']:.1f}, perturbed "
        f"{pcs['perturbed']:.1f}. Limit 2^31-1 for threshold searches; top-k at threshold 0.",
        f"- RDKit (SMILES parsing + Morgan fingerprint): this run measured {rdkit_rate:,.0f}/s of CPU time on "
        f"one core, so {len(fs) / rdkit_rate:,.0f} CPU-seconds for this set.",
        "- Cells: thread CPU ms per query, median / p95 (wall median / p95 in brackets; the machine is shared, "
        "so wall time counts other processes' turns on the core). On kestrelLib's cells, in bold: xF FPSim2 = "
        "FPSim2's median divided by kestrelLib's (FPSim2 disk for the disk engine), x flat = the brute-force "
        "scan's median (the flat scan of the candidate popcount bins, in memory, no pruning; for the disk engine "
        "too, where it is a floor for a flat read of the bins from the file) divided by kestrelLib's: R > 1 means "
        "kestrelLib is faster. [n q] = the engine ran only n queries within its time "
        f"budget ({budget:.0f} s per workload and class for the peers; "
        + ("none for kestrelLib)." if own_budget is None else f"{own_budget:.0f} s for kestrelLib).")
        + f" A perturbed query has several times the bits of a molecule (mean popcount {pcs['perturbed']:.0f} "
        f"against {pcs['members']:.0f}), so at thresholds of 0.5 and above hardly any popcount bin of the set is "
        "within reach: the flat scan then scans next to nothing, and its ratio compares kestrelLib's Python call "
        "with an almost empty C++ loop.",
        "- kestrelLib, FPSim2 and RDKit are timed around the Python call, building the Python result included; "
        "the brute-force scan (g++ -O3 -mpopcnt, one popcount per word) is timed by its own clock inside C++ "
        "(scan and sort, no Python objects), so it is a floor for the flat scan.",
        f"- Batch: all {len(bq)} queries of the three classes, shuffled (seed {BATCH_SEED}). kestrelLib answers "
        f"them in one `_batch_search` call, which runs on all cores, made {BATCH_CALLS} times (the median call is "
        "quoted, the range and the first call in brackets): queries/s by wall time, and per CPU-second "
        "of the whole process. The peers have no batch call: a loop of their single top-k call (one thread).",
        "- Memory: resident set size after loading and 10 searches, less the size before loading, per molecule; "
        "the peak (VmHWM) in brackets.",
        "- Exactness: every search of every engine is compared with the brute-force score of every molecule "
        "(score = the correctly rounded float32 of common/union). kestrelLib and the brute-force scan must "
        "match bit for bit: the same hits and scores, and with a limit the same top scores (which of equal "
        "scores at the cut are returned may differ); FPSim2 and RDKit within 1e-6.",
    ]
    header += notes
    if kb.get("ok"):
        header.append(f"- kestrelLib build from bits (append_packed, then clustering with cluster_parallel on "
                      f"{kb['threads']} threads; CPU time of all the process's threads): append {kb['append_s']:.1f} s, "
                      f"clustering {kb['cluster_s']:.1f} s (wall {kb['append_wall_s']:.1f} s and "
                      f"{kb['cluster_wall_s']:.1f} s); file {kb['file_bytes'] / 1e6:.1f} MB.")
    fb = builds.get("build-fpsim2", {})
    if fb.get("ok"):
        header.append(f"- FPSim2 build from the same bits (its PyTables file and popcount sort): "
                      f"{fb['build_s']:.1f} CPU-seconds ({fb['build_wall_s']:.1f} s wall), file "
                      f"{fb['file_bytes'] / 1e6:.1f} MB.")
    for e in engines_run:
        r = results[e]
        if r.get("ok"):
            header.append(f"- {label(e, results)}: loaded in {r['load_s']:.2f} s; peak RSS "
                          f"{r['peak_rss'] / 1e6:.0f} MB, {r['rss_after_load'] / 1e6:.0f} MB after loading and 10 "
                          f"searches (before loading {r['rss_before_load'] / 1e6:.0f} MB).")
        else:
            header.append(f"- {label(e, results)}: FAILED: {r.get('error')}")
    for e, r in exact.items():
        for ex in r["examples"]:
            header.append(f"- mismatch, {label(e, results)}: {ex}")

    out_dir = BENCH_DIR / "results"
    out_dir.mkdir(exist_ok=True)
    stem = f"{'full' if size is None else ('quick' if size == data.QUICK_SIZE else f'size{size}')}_{args.bits}"
    stem += f"_{args.tag}" if args.tag else ""
    summary = make_summary(meta, results, exact, engines_run)
    text = ("\n".join(header) + "\n\n## Key figures (median thread CPU ms per query)\n\n" + summary
            + "\n\n## All figures\n\n" + table + f"\n\n![ms per query]({stem}.png)\n")
    (out_dir / f"{stem}.md").write_text(text)
    (out_dir / f"{stem}.json").write_text(json.dumps({"meta": meta, "builds": builds, "results": results,
                                                       "exactness": exact}, indent=1, default=float))
    make_plot(out_dir / f"{stem}.png", meta, results, engines_run)
    print()
    print(text)
    print(f"[bench] wrote {out_dir / (stem + '.md')} and .png, .json in {time.perf_counter() - started:.0f} s")
    if failed:
        print("[bench] FAILED:\n  " + "\n  ".join(failed), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
