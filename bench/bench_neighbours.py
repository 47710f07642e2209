"""All-pairs neighbours (N x N) and Taylor-Butina clustering of one database: wall time, CPU time, pairs found
and peak memory, next to a brute-force estimate.

    python bench/bench_neighbours.py --size 20000                  # first 20,000 MOSES lines, built once
    python bench/bench_neighbours.py --db /work/data/moses_all_2048.h5 --thresholds 0.7,0.6 --butina 0.6

Each measurement runs in a fresh process (one after the other), so its peak resident set (ru_maxrss) is its
own: it covers loading the engine, the table's fingerprints and the answer. Two paths are timed: "half"
(each molecule against the bins at or above its own popcount, the pairs mirrored: what `neighbours` does
without -k) and "batch" (every molecule against every bin: what it does with -k). CPU is the process's user + system
time (all threads). The brute-force estimate times a plain C++ scan (tests/bruteforce.cpp, no pruning) of a
seeded sample of queries against every molecule on one core and scales it to N queries on 2 cores. The same
sample checks the answer: each sampled row of the neighbour matrix must hold exactly the molecules the scan
finds at the threshold, with the scan's scores; any mismatch fails the run.

Databases built here: the first --size lines of /work/data/moses_all.smi with `kestrel build` (Morgan radius 2,
--bits bits), cached under bench/.cache/neighbours_<size>_<bits>.h5.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CACHE = HERE / ".cache"
SMI = Path("/work/data/moses_all.smi")
CORES = 2


def env() -> dict:
    e = dict(os.environ)
    paths = [str(ROOT / "python")]
    if e.get("KESTREL_BUILD_DIR"):
        paths.append(os.path.abspath(e["KESTREL_BUILD_DIR"]))
    e["PYTHONPATH"] = os.pathsep.join(paths + [e.get("PYTHONPATH", "")])
    return e


def build_subset(size: int, bits: int) -> Path:
    CACHE.mkdir(exist_ok=True)
    db = CACHE / f"neighbours_{size}_{bits}.h5"
    if db.exists():
        return db
    smi = CACHE / f"neighbours_{size}.smi"
    with open(SMI) as src, open(smi, "w") as out:
        for i, line in enumerate(src):
            if i >= size:
                break
            out.write(line)
    subprocess.run([sys.executable, "-m", "kestrel", "build", str(smi), "-o", str(db), "--bits", str(bits), "-q"],
                   check=True, env=env())
    return db


def cpu_seconds() -> float:
    t = os.times()
    return t.user + t.system


def child(args) -> dict:
    """One measurement in this process; prints its JSON line."""
    import kestrel
    import kestrelLib
    sys.path.insert(0, str(HERE.parent / "tests"))
    from reference import BruteForceLib

    if args.path == "batch":  # every molecule against all bins, as the plain batch search does
        del kestrelLib._search_upper_bins
    t0, c0 = time.perf_counter(), cpu_seconds()
    db = kestrel.open(args.db, verbose=False)
    out = {"what": args.child, "path": args.path, "threshold": args.threshold, "molecules": len(db),
           "open_s": time.perf_counter() - t0, "level": kestrelLib.kernel_level()}
    t1, c1 = time.perf_counter(), cpu_seconds()
    if args.child == "neighbours":
        m = db.neighbours(args.threshold)
        out.update(wall_s=time.perf_counter() - t1, cpu_s=cpu_seconds() - c1, pairs=int(m.nnz))
    else:
        from kestrel.neighbours import butina_from_matrix, neighbours
        m = neighbours(db, args.threshold)
        t2, c2 = time.perf_counter(), cpu_seconds()
        clusters = butina_from_matrix(m)
        out.update(neighbours_wall_s=t2 - t1, butina_wall_s=time.perf_counter() - t2,
                   wall_s=time.perf_counter() - t1, cpu_s=cpu_seconds() - c1, butina_cpu_s=cpu_seconds() - c2,
                   pairs=int(m.nnz), clusters=len(clusters),
                   singletons=sum(1 for c in clusters if len(c) == 1))
    out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out["total_cpu_s"] = cpu_seconds() - c0

    # brute force on a sample: the estimate, and the check of the sampled rows
    ids, words = kestrelLib._table_fingerprints(args.db)
    words = np.ascontiguousarray(words)
    pc = np.unpackbits(words.view(np.uint8), axis=1).sum(axis=1).astype(np.uint32)
    rng = np.random.default_rng(20240607)
    sample = rng.choice(len(ids), size=min(args.sample, len(ids)), replace=False)
    bf = BruteForceLib()
    t = np.float32(args.threshold)
    mismatches = 0
    spent = 0.0
    for q in sample:
        c = time.thread_time()
        scores = bf.all_scores(words, pc, words[q], int(pc[q]))
        spent += time.thread_time() - c
        want = np.flatnonzero(scores >= t)
        want = want[want != q]
        got = m.indices[m.indptr[q]:m.indptr[q + 1]]
        if not (np.array_equal(np.sort(got), want) and np.array_equal(m.data[m.indptr[q]:m.indptr[q + 1]],
                                                                       scores[np.sort(got)])):
            mismatches += 1
    out["sample"] = len(sample)
    out["mismatches"] = mismatches
    out["brute_force_estimate_s"] = spent / max(len(sample), 1) * len(ids) / CORES
    print(json.dumps(out), flush=True)
    return out


def measure(what: str, db: Path, threshold: float, sample: int, path: str = "half") -> dict:
    p = subprocess.run([sys.executable, __file__, "--child", what, "--db", str(db), "--threshold", str(threshold),
                        "--sample", str(sample), "--path", path], capture_output=True, text=True, env=env())
    if p.returncode != 0:
        raise SystemExit(f"{what} at {threshold} failed:\n{p.stderr}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def table(rows: list) -> str:
    head = ("| run | path | molecules | threshold | wall s | CPU s | pairs | peak RSS MB | brute-force estimate s | "
            "Butina s | clusters (singletons) | sample checked |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n")
    lines = []
    for r in rows:
        lines.append(f"| {r['what']} | {r['path']} | {r['molecules']:,} | {r['threshold']:g} | {r['wall_s']:.1f} | "
                     f"{r['cpu_s']:.1f} | {r['pairs']:,} | {r['peak_rss_mb']:,.0f} | "
                     f"{r['brute_force_estimate_s']:.1f} | "
                     + (f"{r['butina_wall_s']:.1f} | {r['clusters']:,} ({r['singletons']:,})"
                        if r["what"] == "butina" else "- | -")
                     + f" | {r['sample'] - r['mismatches']}/{r['sample']} |")
    return head + "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--db", help="database to measure (default: a MOSES subset of --size molecules)")
    ap.add_argument("--size", type=int, default=20000)
    ap.add_argument("--bits", type=int, default=1024)
    ap.add_argument("--thresholds", default="0.7,0.6")
    ap.add_argument("--butina", default="0.6", help="thresholds of the Butina runs ('' for none)")
    ap.add_argument("--sample", type=int, default=200, help="queries of the brute-force sample")
    ap.add_argument("--out", help="write the table (.md) and the rows (.json) under this stem")
    ap.add_argument("--paths", default="half,batch", help="half: each molecule against the bins at or above "
                    "its popcount, mirrored (what neighbours does); batch: every molecule against all bins")
    ap.add_argument("--path", default="half", help=argparse.SUPPRESS)
    ap.add_argument("--child", choices=["neighbours", "butina"], help=argparse.SUPPRESS)
    ap.add_argument("--threshold", type=float, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    db = Path(args.db) if args.db else build_subset(args.size, args.bits)
    rows = []
    for t in [float(x) for x in args.thresholds.split(",") if x]:
        for path in [x for x in args.paths.split(",") if x]:
            rows.append(measure("neighbours", db, t, args.sample, path))
            print(json.dumps(rows[-1]), flush=True)
    for t in [float(x) for x in args.butina.split(",") if x]:
        rows.append(measure("butina", db, t, args.sample))
        print(json.dumps(rows[-1]), flush=True)
    text = f"N x N neighbours and Butina on {db.name} ({rows[0]['level']} kernels, {CORES} cores)\n\n" + table(rows)
    print(text)
    if args.out:
        Path(args.out + ".md").write_text(text)
        Path(args.out + ".json").write_text(json.dumps(rows, indent=1) + "\n")
    bad = sum(r["mismatches"] for r in rows)
    if bad:
        print(f"{bad} sampled rows differ from the brute force", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
