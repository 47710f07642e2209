#!/usr/bin/env python3
"""Tversky against Tanimoto searches, single queries, memory and disk mode, next to a flat numpy scan.

    python bench/bench_tversky.py [--size 100000] [--synthetic] [--queries 100] [--bits 1024] [--out FILE.json]

Data: --size molecules of MOSES (bench/data.py: RDKit Morgan radius 2, a seeded sample, cached), or with
--synthetic as many random fingerprints grouped around centres (bits flipped from 2,000 centres of mixed
density; no RDKit). The database is built once with kestrelLib's numpy append and clustered at 0.15 (the
package's default), cached under bench/.cache/.
Queries: --queries stored molecules and as many with 10% of their set bits moved elsewhere (same popcount).
Workloads: threshold 0.7 (every hit) and top-10, each for Tanimoto (alpha = beta = 1), Tversky 0.5/0.5 (Dice)
and 0.9/0.1. Times: thread CPU of each kestrelLib.search_packed call, after one untimed run of the query;
median and p95 in ms. The numpy line is a flat scan of the same query over all fingerprints (AND, popcount by
byte table, the score in float64 rounded to float32, then the threshold or an argpartition): what a search
costs without bins, clusters or an index. Every engine answer is checked against that scan (same scores).
"""
from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data  # noqa: E402  (bench/data.py)

WEIGHTS = [("tanimoto", 1.0, 1.0), ("tversky 0.5/0.5", 0.5, 0.5), ("tversky 0.9/0.1", 0.9, 0.1)]
WORKLOADS = [("t=0.7", 0.7, 2**31 - 1), ("top-10", 0.0, 10)]
_POP8 = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint16)


def synthetic(size: int, bits: int, seed: int = 3) -> np.ndarray:
    """Packed fingerprints: members of 2,000 centres (densities 2-12%) with 1-8% of their bits flipped."""
    rng = np.random.default_rng(seed)
    centres = rng.random((2000, bits)) < rng.uniform(0.02, 0.12, (2000, 1))
    which = rng.integers(0, len(centres), size)
    out = np.empty((size, bits // 8), np.uint8)
    for start in range(0, size, 10000):
        part = which[start:start + 10000]
        flips = rng.random((len(part), bits)) < rng.uniform(0.01, 0.08, (len(part), 1))
        out[start:start + len(part)] = np.packbits(centres[part] ^ flips, axis=1)
    return out[data.popcounts(out) > 0]


def build(path: Path, packed: np.ndarray, bits: int) -> None:
    import kestrelLib

    tmp = path.with_suffix(".tmp.h5")
    kestrelLib.set_output_sink(lambda stream, line: None)  # the clustering's progress lines
    store = kestrelLib.FingerprintStore(str(tmp), mode="w", fpSize=bits, cluster_threshold=0.15)
    ids = [f"m{i}" for i in range(len(packed))]
    for start in range(0, len(packed), 100000):
        kestrelLib.append_packed(store, ids[start:start + 100000], packed[start:start + 100000])
    store.perform_clustering_write()
    store.close()
    kestrelLib.set_output_sink(None)
    tmp.rename(path)


def moved_bits(packed: np.ndarray, share: float, rng) -> np.ndarray:
    """Each row with `share` of its set bits cleared and as many unset bits set: the popcount stays."""
    out = []
    for row in np.unpackbits(packed, axis=1):
        on, off = np.flatnonzero(row), np.flatnonzero(row == 0)
        n = max(1, int(round(share * len(on))))
        row = row.copy()
        row[rng.choice(on, n, replace=False)] = 0
        row[rng.choice(off, n, replace=False)] = 1
        out.append(np.packbits(row))
    return np.array(out)


def flat_scan(packed: np.ndarray, pop: np.ndarray, q: np.ndarray, alpha: float, beta: float, t: float, k: int):
    """The scores of the hits, best first, as the engine reports them (Tanimoto: float32 c / union)."""
    c = _POP8[packed & q].sum(axis=1, dtype=np.int64)
    a = int(_POP8[q].sum())
    with np.errstate(invalid="ignore", divide="ignore"):
        if (alpha, beta) == (1.0, 1.0):
            union = (a + pop - c).astype(np.float32)
            s = np.where(union == 0, np.float32(0), c.astype(np.float32) / union).astype(np.float32)
        else:
            cf = c.astype(np.float64)
            s = np.where(c == 0, 0.0, cf / (cf + alpha * (a - cf) + beta * (pop - cf))).astype(np.float32)
    s = s[(s >= np.float32(t)) & (pop > 0)]
    if len(s) > k:
        s = s[np.argpartition(-s, k - 1)[:k]]
    return np.sort(s)[::-1]


def percentiles(ms):
    return float(np.median(ms)), float(np.percentile(ms, 95))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=100000)
    ap.add_argument("--bits", type=int, default=1024)
    ap.add_argument("--queries", type=int, default=100, help="stored molecules; as many moved ones again")
    ap.add_argument("--synthetic", action="store_true", help="random clustered fingerprints instead of MOSES")
    ap.add_argument("--out", type=Path, help="write the table as JSON here")
    args = ap.parse_args()

    import kestrelLib

    if args.synthetic:
        packed, source = synthetic(args.size, args.bits), f"synthetic clustered, {args.size:,} rows"
    else:
        fs = data.load(bits=args.bits, size=args.size)
        packed, source = fs.packed, fs.source
    data.CACHE_DIR.mkdir(parents=True, exist_ok=True)
    db = data.CACHE_DIR / f"tversky_{'syn' if args.synthetic else 'moses'}_{len(packed)}_{args.bits}.h5"
    if not db.exists():
        print(f"[tversky] building {db.name}", flush=True)
        build(db, packed, args.bits)
    pop = data.popcounts(packed).astype(np.int64)
    rng = np.random.default_rng(7)
    members = packed[rng.choice(len(packed), args.queries, replace=False)]
    queries = np.concatenate([members, moved_bits(members, 0.1, rng)])

    rows = []
    print(f"{source}; {len(queries)} queries; kernel level {kestrelLib.kernel_level()}")
    print(f"{'mode':7} {'workload':8} {'score':16} {'median ms':>10} {'p95 ms':>9} {'hits/query':>11}")
    for mode in ("memory", "disk"):
        engine = kestrelLib.FPSearchEngineBase(str(db), mode)
        try:
            for wname, t, k in WORKLOADS:
                for sname, alpha, beta in WEIGHTS:
                    extra = {} if (alpha, beta) == (1.0, 1.0) else {"alpha": alpha, "beta": beta}
                    ms, hits = [], 0
                    for q in queries:
                        want = flat_scan(packed, pop, q, alpha, beta, t, min(k, len(packed)))
                        kestrelLib.search_packed(engine, q, t, k, **extra)
                        t0 = time.thread_time()
                        got = kestrelLib.search_packed(engine, q, t, k, **extra)
                        ms.append((time.thread_time() - t0) * 1e3)
                        scores = np.array([s for _, s in got], np.float32)
                        if not np.array_equal(scores, want):
                            raise SystemExit(f"{mode} {wname} {sname}: the engine's scores differ from the scan")
                        hits += len(got)
                    med, p95 = percentiles(ms)
                    rows.append({"mode": mode, "workload": wname, "score": sname, "median_ms": med, "p95_ms": p95,
                                 "hits_per_query": hits / len(queries)})
                    print(f"{mode:7} {wname:8} {sname:16} {med:10.3f} {p95:9.3f} {hits / len(queries):11.1f}",
                          flush=True)
        finally:
            engine.close()
    for wname, t, k in WORKLOADS:
        for sname, alpha, beta in WEIGHTS:
            ms = []
            for q in queries:
                t0 = time.thread_time()
                flat_scan(packed, pop, q, alpha, beta, t, min(k, len(packed)))
                ms.append((time.thread_time() - t0) * 1e3)
            med, p95 = percentiles(ms)
            rows.append({"mode": "numpy", "workload": wname, "score": sname, "median_ms": med, "p95_ms": p95})
            print(f"{'numpy':7} {wname:8} {sname:16} {med:10.3f} {p95:9.3f}", flush=True)
    if args.out:
        args.out.write_text(json.dumps({"source": source, "queries": len(queries), "bits": args.bits,
                                        "kernel_level": kestrelLib.kernel_level(), "cpu": data.cpu_model(),
                                        "rows": rows}, indent=1))


if __name__ == "__main__":
    main()
