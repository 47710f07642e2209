"""Searches with and without the hits' SMILES, in memory and disk mode: what asking for SMILES costs.

    KESTREL_BUILD_DIR=build/NAME python bench/bench_smiles.py DB.h5 QUERIES.smi [--tag NAME] [--members 100]
        [--perturbed 100] [--outside 200] [--repeat 1] [--modes memory,disk] [--no-drugs]

Workloads, each in memory and in disk mode, as top-10 (k 10, threshold 0) and as threshold 0.7 (no k):
  - outside:   the SMILES of QUERIES.smi (SMILES, then an optional name; at most --outside of them) and, unless
               --no-drugs, the marketed drugs of bench/drugs.py; any the database holds is still searched;
  - members:   molecules of the database (rows drawn with seed 7 from "MoleculeDataTable", searched by their
               stored SMILES);
  - perturbed: fingerprints of other members with 10% of their set bits moved: that many set bits cleared
               and as many clear bits set, drawn with seed 11 (same popcount, Tanimoto about 0.8 to the member).
Every query is searched without and with SMILES back to back (the order alternating), through
`Database.search` (the path of the package, the CLI and the page), after one untimed warm-up search per mode.
Per workload: median and p95 of the wall time and of the thread's CPU time (time.thread_time: the searching
thread's own CPU, less sensitive to other load on the machine), with and without SMILES, and their ratio.

Also written down: the CPU model, the popcount kernel level (KESTREL_KERNEL_LEVEL forces one), the load average
before and after, and the memory of each mode measured in a fresh process (resident set before and after the
open, per molecule; in memory mode also the bytes of the in-memory SMILES and the time their load took).
Results: bench/results/<tag>.md and .json. Do not run it on a shared machine at full size without telling.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
if os.environ.get("KESTREL_BUILD_DIR"):
    sys.path.insert(0, str(ROOT / os.environ["KESTREL_BUILD_DIR"]))
    sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import kestrel  # noqa: E402
import kestrelLib  # noqa: E402
from data import cpu_model, rss_bytes  # noqa: E402


def pct(values, q) -> float:
    return float(np.percentile(np.asarray(values), q)) if values else float("nan")


# ---- queries ----

def read_smiles_file(path: str, limit: int) -> list[str]:
    out = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].lower() == "smiles":
                continue
            out.append(fields[0])
            if len(out) >= limit:
                break
    return out


def member_rows(db_path: str, n: int, seed: int) -> list[str]:
    import h5py

    with h5py.File(db_path, "r") as f:
        table = f["MoleculeDataTable"]
        rows = np.sort(np.random.default_rng(seed).choice(len(table), size=min(n, len(table)), replace=False))
        return [bytes(table[int(r)]["SMILES"]).decode() for r in rows]


def perturb(packed: np.ndarray, rng: np.random.Generator, fraction: float = 0.10) -> np.ndarray:
    bits = np.unpackbits(packed)
    on, off = np.flatnonzero(bits), np.flatnonzero(bits == 0)
    k = max(1, int(round(fraction * len(on))))
    bits[rng.choice(on, size=min(k, len(on)), replace=False)] = 0
    bits[rng.choice(off, size=min(k, len(off)), replace=False)] = 1
    return np.packbits(bits)


def make_queries(db, args) -> dict[str, list[np.ndarray]]:
    outside = read_smiles_file(args.queries, args.outside)
    if not args.no_drugs:
        from drugs import DRUGS

        outside += [s for _, s in DRUGS]
    out: dict[str, list[np.ndarray]] = {"outside": [], "members": [], "perturbed": []}
    skipped = 0
    for s in outside:
        try:
            out["outside"].append(db.fingerprint_of(s))
        except ValueError:
            skipped += 1
    if skipped:
        print(f"[smiles] {skipped} outside queries could not be parsed; left out", flush=True)
    out["members"] = [db.fingerprint_of(s) for s in member_rows(args.db, args.members, 7) if s]
    rng = np.random.default_rng(11)
    out["perturbed"] = [perturb(db.fingerprint_of(s), rng) for s in member_rows(args.db, args.perturbed, 13) if s]
    return out


# ---- timing ----

def time_workload(db, queries, threshold, k, repeat):
    """Per query, the search without and with SMILES back to back (order alternating)."""
    t = {"wall": {False: [], True: []}, "cpu": {False: [], True: []}}
    hits = []
    for r in range(repeat):
        for i, q in enumerate(queries):
            order = (False, True) if (i + r) % 2 == 0 else (True, False)
            for ws in order:
                w0, c0 = time.perf_counter(), time.thread_time()
                res = db.search(q, threshold=threshold, k=k, with_smiles=ws)
                c1, w1 = time.thread_time(), time.perf_counter()
                t["wall"][ws].append(1e3 * (w1 - w0))
                t["cpu"][ws].append(1e3 * (c1 - c0))
                if ws:
                    hits.append(len(res))
    row = {"queries": len(queries) * repeat, "mean_hits": float(np.mean(hits)) if hits else 0.0}
    for kind in ("wall", "cpu"):
        for ws, name in ((False, "plain"), (True, "smiles")):
            row[f"{kind}_{name}_median_ms"] = statistics.median(t[kind][ws]) if t[kind][ws] else float("nan")
            row[f"{kind}_{name}_p95_ms"] = pct(t[kind][ws], 95)
        row[f"{kind}_ratio_median"] = row[f"{kind}_smiles_median_ms"] / row[f"{kind}_plain_median_ms"]
        row[f"{kind}_added_median_ms"] = row[f"{kind}_smiles_median_ms"] - row[f"{kind}_plain_median_ms"]
    return row


def memory_probe(db_path: str, mode: str) -> dict:
    """Opened in a fresh process: resident set before and after the open, and the in-memory SMILES."""
    paths = [str(Path(kestrel.__file__).resolve().parent.parent), str(Path(kestrelLib.__file__).resolve().parent)]
    code = f"""
import json, sys, time
sys.path[:0] = {paths!r}
import kestrel, kestrelLib
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) * 1024
before = rss()
t = time.perf_counter()
db = kestrel.open({db_path!r}, mode={mode!r}, verbose=False)
opened = time.perf_counter() - t
after = rss()
info = kestrelLib._smiles_arena_info(db.engine) if hasattr(kestrelLib, '_smiles_arena_info') else None
print(json.dumps({{'molecules': len(db), 'rss_delta': after - before, 'open_s': opened, 'arena': info}}))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    m = json.loads(out.stdout.strip().splitlines()[-1])
    n = max(1, m["molecules"])
    m["rss_per_molecule"] = m["rss_delta"] / n
    if m["arena"]:
        m["arena_per_molecule"] = m["arena"]["bytes"] / n
        m["rss_per_molecule_without_arena"] = (m["rss_delta"] - m["arena"]["bytes"]) / n
    return m


# ---- main ----

def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("db", help="database file (.h5)")
    ap.add_argument("queries", help="SMILES file of queries from outside the database")
    ap.add_argument("--tag", default="smiles_cost")
    ap.add_argument("--members", type=int, default=100)
    ap.add_argument("--perturbed", type=int, default=100)
    ap.add_argument("--outside", type=int, default=200, help="at most this many SMILES of the queries file")
    ap.add_argument("--repeat", type=int, default=1, help="times each query is searched per workload")
    ap.add_argument("--modes", default="memory,disk")
    ap.add_argument("--no-drugs", action="store_true", help="leave bench/drugs.py's marketed drugs out")
    args = ap.parse_args()

    load_before = os.getloadavg()
    modes = [m for m in args.modes.split(",") if m]
    memory = {mode: memory_probe(args.db, mode) for mode in modes}
    rows = []
    for mode in modes:
        with kestrel.open(args.db, mode=mode, verbose=False) as db:
            queries = make_queries(db, args)
            db.search(queries["members"][0], threshold=0.0, k=10, with_smiles=True)  # warm-up (disk: ID map)
            for kind in ("outside", "members", "perturbed"):
                for label, threshold, k in (("top-10", 0.0, 10), ("threshold 0.7", 0.7, None)):
                    row = {"mode": mode, "queries_kind": kind, "search": label,
                           **time_workload(db, queries[kind], threshold, k, args.repeat)}
                    rows.append(row)
                    print(f"[smiles] {mode:6s} {kind:9s} {label:13s}: wall {row['wall_plain_median_ms']:.3f} -> "
                          f"{row['wall_smiles_median_ms']:.3f} ms (x{row['wall_ratio_median']:.2f}), cpu "
                          f"{row['cpu_plain_median_ms']:.3f} -> {row['cpu_smiles_median_ms']:.3f} ms "
                          f"(x{row['cpu_ratio_median']:.2f}), {row['mean_hits']:.1f} hits", flush=True)
            molecules = len(db)
    load_after = os.getloadavg()
    write(args, rows, memory, molecules, load_before, load_after)
    return 0


def write(args, rows, memory, molecules, load_before, load_after) -> None:
    RESULTS.mkdir(parents=True, exist_ok=True)
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    level = kestrelLib.kernel_level() if hasattr(kestrelLib, "kernel_level") else "unknown"
    forced = os.environ.get("KESTREL_KERNEL_LEVEL")
    lines = [
        f"# Searches with and without SMILES: {Path(args.db).name}, {molecules:,} molecules",
        "",
        f"- Machine: {cpu_model()}, {os.cpu_count()} cores; popcount kernels: {level}"
        f"{' (forced by KESTREL_KERNEL_LEVEL=' + forced + ')' if forced else ''}; load average (1, 5, 15 min) "
        f"{load_before[0]:.1f} / {load_before[1]:.1f} / {load_before[2]:.1f} before, "
        f"{load_after[0]:.1f} / {load_after[1]:.1f} / {load_after[2]:.1f} after; source at {commit}; "
        f"finished {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.",
        f"- Queries: outside = {args.queries} (at most {args.outside}){'' if args.no_drugs else ' + bench/drugs.py'}"
        f"; members = {args.members} stored molecules; perturbed = {args.perturbed} other members with 10% of their "
        f"set bits moved. Each searched without and with SMILES back to back, {args.repeat} time(s), through "
        f"Database.search. cpu = the searching thread's CPU time (time.thread_time).",
        "",
        "| mode | queries | search | n | hits | wall ms plain (median / p95) | wall ms SMILES (median / p95) | "
        "wall ratio | cpu ms plain (median / p95) | cpu ms SMILES (median / p95) | cpu ratio | added ms (wall / cpu) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['mode']} | {r['queries_kind']} | {r['search']} | {r['queries']} | {r['mean_hits']:.1f} | "
            f"{r['wall_plain_median_ms']:.3f} / {r['wall_plain_p95_ms']:.3f} | "
            f"{r['wall_smiles_median_ms']:.3f} / {r['wall_smiles_p95_ms']:.3f} | {r['wall_ratio_median']:.2f} | "
            f"{r['cpu_plain_median_ms']:.3f} / {r['cpu_plain_p95_ms']:.3f} | "
            f"{r['cpu_smiles_median_ms']:.3f} / {r['cpu_smiles_p95_ms']:.3f} | {r['cpu_ratio_median']:.2f} | "
            f"{r['wall_added_median_ms']:.3f} / {r['cpu_added_median_ms']:.3f} |")
    lines += ["", "Memory (a fresh process per mode; resident set after the open less before it):", "",
              "| mode | open s | RSS added | bytes/molecule | in-memory SMILES bytes | their bytes/molecule | "
              "bytes/molecule without them | SMILES load s |", "|---|---|---|---|---|---|---|---|"]
    for mode, m in memory.items():
        a = m.get("arena")
        lines.append(
            f"| {mode} | {m['open_s']:.2f} | {m['rss_delta'] / 2**20:.1f} MiB | {m['rss_per_molecule']:.1f} | "
            + (f"{a['bytes'] / 2**20:.1f} MiB | {m['arena_per_molecule']:.1f} | "
               f"{m['rss_per_molecule_without_arena']:.1f} | {a['load_seconds']:.2f} |" if a else "- | - | - | - |"))
    text = "\n".join(lines) + "\n"
    (RESULTS / f"{args.tag}.md").write_text(text)
    (RESULTS / f"{args.tag}.json").write_text(json.dumps(
        {"db": str(args.db), "molecules": molecules, "rows": rows, "memory": memory, "cpu": cpu_model(),
         "kernel_level": level, "kernel_level_forced": forced, "load_before": load_before, "load_after": load_after,
         "commit": commit}, indent=1))
    print(text)


if __name__ == "__main__":
    sys.exit(main())
