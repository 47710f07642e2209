#!/usr/bin/env python3
"""Where a kestrelLib threshold search spends its work, counted from the database file itself (read with h5py,
not through kestrelLib): for each threshold, how many representatives the search compares with the query, how
many members sit in the clusters whose representative passes the common-bit bound (the members it must scan
when no limit stops it early), and how many records the brute-force scan of the candidate bins reads.

    python bench/profile_clusters.py bench/data/100000_1024 [--queries 50]

The directory is a benchmark work directory (run_bench.py writes kestrel.h5 and queries.npy there).
"""
from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import h5py
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from data import _POP8  # noqa: E402

THRESHOLDS = [0.5, 0.6, 0.7, 0.8, 0.9]


def load_clusters(path: Path):
    """Per bin: popcount, representatives' fingerprint words, member count per cluster."""
    with h5py.File(path, "r") as f:
        off = int(f.attrs["molIdOffset"])
        fp = int(f.attrs["fpSize"])
        stride = int(f.attrs["CFPSize"])
        bins = []
        for n in f["popCountArray"][()].tolist():
            g = f[f"popCountBins/popCountBin_{n}"]
            records = g["cfpData"].shape[0] // stride
            if "clusters" not in g or "clusterFP" not in g["clusters"]:
                bins.append((n, np.zeros((0, fp), np.uint64), np.zeros(0, np.int64), records))
                continue
            reps = g["clusters/clusterFP"][()].reshape(-1, stride)
            ends = reps[:, 0].astype(np.int64)
            sizes = np.diff(np.concatenate([[0], ends])) // stride
            bins.append((n, np.ascontiguousarray(reps[:, off:off + fp]), sizes, records))
    return bins


def common_bits(rows: np.ndarray, q: np.ndarray) -> np.ndarray:
    return _POP8[np.bitwise_and(rows, q).view(np.uint8)].sum(axis=1, dtype=np.int64)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("workdir")
    ap.add_argument("--queries", type=int, default=50)
    args = ap.parse_args()
    wd = Path(args.workdir)
    bins = load_clusters(wd / "kestrel.h5")
    queries = np.load(wd / "queries.npy")[: args.queries]
    n_mols = sum(r for _, _, _, r in bins)
    n_clusters = sum(len(s) for _, _, s, _ in bins)
    print(f"{n_mols:,} molecules in {len(bins)} bins, {n_clusters:,} clusters "
          f"(mean {n_mols / max(n_clusters, 1):.1f} members, largest {max((s.max() for _, _, s, _ in bins if len(s)), default=0):,})")
    acc = {t: np.zeros(4) for t in THRESHOLDS}
    for q in queries:
        a = int(_POP8[q.view(np.uint8)].sum())
        commons = [common_bits(reps, q) if len(reps) else np.zeros(0, np.int64) for _, reps, _, _ in bins]
        for t in THRESHOLDS:
            t32 = np.float32(t)
            reps_seen = members = candidates = 0
            for (n, reps, sizes, records), c in zip(bins, commons):
                mn, mx = min(a, n), max(a, n)
                if mx == 0 or np.float32(mn) / np.float32(mx) < t32:
                    continue
                need = math.ceil(np.float32(mx) * t32)
                candidates += records
                reps_seen += len(sizes)
                members += int(sizes[c >= need].sum())
            acc[t] += (reps_seen, members, candidates, 1)
    print(f"per query, mean over {len(queries)} queries:")
    print("| threshold | representatives compared | members in passing clusters | candidate-bin records "
          "(brute force) | members / candidates |")
    print("|---|---|---|---|---|")
    for t in THRESHOLDS:
        r, m, c, k = acc[t]
        print(f"| {t} | {r / k:,.0f} | {m / k:,.0f} | {c / k:,.0f} | {m / max(c, 1):.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
