"""Inner clustering benchmark (a script, not a test).

Builds one database of N fingerprints (default 1,000,000 x 1024 bits), then clusters a fresh copy of it at
each threshold in each mode, every run in its own process so that its peak memory is its own:

  seconds, records per second, bins, clusters per bin (mean, max), mean members per cluster, peak memory
  added by the run (high-water mark reset before it), the per-bin working-memory bound of each mode, and whether
  disk mode wrote exactly what memory mode wrote (digest of every bin's clusters).

Then the OpenMP cluster scan: the same database at one threshold, memory mode, sequential against parallel
on 2 threads (OMP_CANCELLATION off/on, OMP_WAIT_POLICY unset/passive), reporting the speed-up and how many
bins reach more than 1000 clusters (only there is the scan parallel).

Data: --source real uses the cached RDKit Morgan fingerprints of bench/data.py when they are on disk
(never computes them); synthetic (the default when no cache exists) draws molecules from scaffolds:
bit frequencies skewed like real substructure keys, about 6% of bits set, families of about 50.

    python bench/bench_clustering.py                 # full run: ~7.5 CPU minutes (13.5 min wall on a
                                                     # shared, loaded 2-core machine); 0.5 dominates, the
                                                     # pass costs about records x clusters per bin
    python bench/bench_clustering.py --n 100000      # quicker
Set KESTREL_BUILD_DIR to test a build tree instead of the installed module.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
BUILD = os.environ.get("KESTREL_BUILD_DIR")
if BUILD:
    sys.path.insert(0, os.path.abspath(BUILD))
import kestrelLib  # noqa: E402

BITS = 1024
CFP = 2 + BITS // 64 + 1  # 15-character IDs: 19 words, 152 bytes

# Peak memory of the clustering alone: the kernel's high-water mark (VmHWM) is reset just before the run
# (writing 5 to /proc/self/clear_refs) and compared with the resident size at that moment.
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[5]) if sys.argv[5] else None
import kestrelLib
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":"))
path, mode, threshold, parallel = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1"
store = kestrelLib.FingerprintStore(path, mode="a", cluster_mode=mode, cluster_parallel=parallel)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
t0, c0 = time.perf_counter(), time.process_time()
store.redo_clustering_write(threshold)
seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
after = status("VmHWM")
store.close()
print("RESULT " + json.dumps({"seconds": seconds, "cpu": cpu, "rss_before_kb": before, "rss_after_kb": after}),
      flush=True)
"""


def synthetic(n: int, seed: int = 11) -> np.ndarray:
    """Packed fingerprints (n, 128 bytes): each molecule is one of n/50 scaffolds with 10% of its bits
    dropped and about 20 substituent bits added, bits drawn with Zipf-like frequencies."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, BITS + 1) ** 0.7
    weights = rng.permutation(weights / weights.sum()).astype(np.float32)
    n_scaffolds = max(1, n // 50)
    scaffolds = np.zeros((n_scaffolds, BITS), bool)
    for row in scaffolds:
        row[rng.choice(BITS, 40, replace=False, p=weights)] = True
    out = np.empty((n, BITS // 8), np.uint8)
    extra_p = np.minimum(weights * 20, 0.5)
    for start in range(0, n, 20000):
        m = min(20000, n - start)
        fam = rng.integers(0, n_scaffolds, m)
        bits = scaffolds[fam] & (rng.random((m, BITS), dtype=np.float32) > 0.1)
        bits |= rng.random((m, BITS), dtype=np.float32) < extra_p
        out[start:start + m] = np.packbits(bits, axis=1)
    return out


def real(n: int):
    """Cached real fingerprints (bench/data.py) or None when no cache covers n molecules."""
    sys.path.insert(0, str(BENCH_DIR))
    try:
        import data
    except ImportError:
        return None
    for size in (n, None):
        npy, meta, smi = data._cache_paths(BITS, size)
        if npy.exists() and meta.exists() and smi.exists():
            s = data.load(BITS, n)
            return s.packed if len(s) >= n else None
    return None


def build_database(path: Path, packed: np.ndarray) -> float:
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS, cluster_threshold=0.0)
    t0 = time.perf_counter()
    for start in range(0, len(packed), 50000):
        block = packed[start:start + 50000]
        raw = (np.unpackbits(block, axis=1) + ord("0")).tobytes().decode("ascii")
        store.append_fingerprints([(f"b{start + i}", raw[i * BITS:(i + 1) * BITS], "C")
                                   for i in range(len(block))])
    store.close()
    return time.perf_counter() - t0


def run_child(path: Path, mode: str, threshold: float, parallel: bool, env_extra: dict) -> tuple[dict, list]:
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "OMP_CANCELLATION")}
    env.update(env_extra)
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), mode, str(threshold), "1" if parallel else "0",
                          os.path.abspath(BUILD) if BUILD else ""],
                         env=env, check=True, capture_output=True, text=True).stdout
    result = json.loads(next(l for l in out.splitlines() if l.startswith("RESULT "))[7:])
    bins = [tuple(map(int, m.groups())) for m in
            re.finditer(r"^PopCount: (\d+); No\. of FPs: (\d+); No\. of clusters: (\d+)$", out, re.M)]
    return result, bins


def digest(path: Path) -> str:
    h = hashlib.sha256()
    with h5py.File(path, "r") as f:
        for name in sorted(f["popCountBins"], key=lambda s: int(s.split("_")[1])):
            cl = f[f"popCountBins/{name}/clusters"]
            for ds in ("clusterIDs", "clusterFP", "fpArrayInCluster"):
                if ds in cl and len(cl[ds]):
                    h.update(name.encode() + ds.encode() + cl[ds][:].tobytes())
    return h.hexdigest()[:16]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--thresholds", type=float, nargs="+", default=[0.15, 0.3, 0.5])
    ap.add_argument("--modes", nargs="+", default=["memory", "disk"])
    ap.add_argument("--source", choices=["auto", "synthetic", "real"], default="auto")
    ap.add_argument("--parallel-threshold", type=float, default=None,
                    help="threshold of the scan comparison (default: the largest of --thresholds)")
    ap.add_argument("--parallel-n", type=int, default=100_000,
                    help="molecules in the database of the scan comparison (its first N rows)")
    ap.add_argument("--skip-parallel", action="store_true")
    ap.add_argument("--workdir", default=None)
    args = ap.parse_args()

    packed = None if args.source == "synthetic" else real(args.n)
    if packed is None and args.source == "real":
        sys.exit("no cached real fingerprints for this size (see bench/data.py)")
    source = "real (bench/data.py cache, RDKit Morgan r2)" if packed is not None else "synthetic scaffolds"
    if packed is None:
        packed = synthetic(args.n)
    packed = packed[:args.n]
    n = len(packed)
    pcs = np.unpackbits(packed, axis=1).sum(axis=1, dtype=np.int64)
    print(f"data: {n:,} x {BITS} bits, {source}; bits set per fingerprint mean {pcs.mean():.1f} "
          f"({100 * pcs.mean() / BITS:.1f}%), bins {len(np.unique(pcs))}, largest bin {np.bincount(pcs).max():,}")

    work = Path(args.workdir or tempfile.mkdtemp(prefix="bench_clustering_"))
    work.mkdir(parents=True, exist_ok=True)
    base = work / "base.h5"
    print(f"append: {build_database(base, packed):.1f} s  (database {base.stat().st_size / 2**20:.0f} MiB)")
    scan_base = work / "scan_base.h5"
    if not args.skip_parallel:
        build_database(scan_base, packed[:args.parallel_n])
    del packed

    print(f"\n{'mode':7} {'t':>5} {'seconds':>8} {'cpu s':>7} {'rec/s':>9} {'bins':>5} {'clusters':>9} {'cl/bin':>8} "
          f"{'max cl/bin':>10} {'mem/cl':>7} {'peak MiB':>9} {'bound MiB':>9}  digest")
    digests = {}
    for mode in args.modes:
        for t in args.thresholds:
            run = work / f"{mode}_{t}.h5"
            shutil.copyfile(base, run)
            res, bins = run_child(run, mode, t, False, {})
            clusters = np.array([b[2] for b in bins])
            records = np.array([b[1] for b in bins])
            peak = (res["rss_after_kb"] - res["rss_before_kb"]) / 1024
            # Working memory of the largest bin: representatives and their scan-table rows (up to twice over
            # while the table grows by doubling) plus, in disk mode, 16 bytes per record; in memory mode the
            # members instead (up to twice over while their arrays grow by doubling).
            extra = 16 if mode == "disk" else 2 * CFP * 8
            per_cluster = CFP * 8 + 2 * (CFP - 2) * 8
            bound = max((c * per_cluster + r * extra) for _, r, c in bins) / 2**20
            digests[(mode, t)] = digest(run)
            print(f"{mode:7} {t:5.2f} {res['seconds']:8.1f} {res['cpu']:7.1f} {n / res['seconds']:9.0f} {len(bins):5d} "
                  f"{clusters.sum():9,d} {clusters.mean():8.1f} {clusters.max():10,d} "
                  f"{records.sum() / clusters.sum():7.1f} {peak:9.1f} {bound:9.1f}  {digests[(mode, t)]}")
            run.unlink()
    for t in args.thresholds:
        if ("memory", t) in digests and ("disk", t) in digests:
            same = digests[("memory", t)] == digests[("disk", t)]
            print(f"threshold {t}: disk mode wrote {'the same' if same else 'DIFFERENT'} clusters as memory mode")

    if not args.skip_parallel:
        scan(args, work, scan_base, n)
    base.unlink()
    if not args.workdir:
        shutil.rmtree(work, ignore_errors=True)


def scan(args, work: Path, scan_base: Path, n: int) -> None:
    """Sequential against parallel cluster scan on the smaller database."""
    t = args.parallel_threshold if args.parallel_threshold is not None else max(args.thresholds)
    print(f"\nOpenMP cluster scan: first {min(n, args.parallel_n):,} molecules, memory mode, threshold {t}, "
          f"2 threads")
    run = work / "scan.h5"
    rows = [("sequential", False, {})]
    for cancel in ("false", "true"):
        for wait in ("default", "passive"):
            env = {"OMP_NUM_THREADS": "2", "OMP_CANCELLATION": cancel}
            if wait != "default":
                env["OMP_WAIT_POLICY"] = wait
            rows.append((f"parallel cancel={cancel} wait={wait}", True, env))
    base_seconds = None
    for label, parallel, env in rows:
        shutil.copyfile(scan_base, run)
        res, bins = run_child(run, "memory", t, parallel, env)
        big = [b for b in bins if b[2] > 1000]
        base_seconds = base_seconds or res["seconds"]
        print(f"  {label:38} {res['seconds']:8.1f} s ({res['cpu']:6.1f} cpu s)  speed-up "
              f"{base_seconds / res['seconds']:5.2f}  (bins with > 1000 clusters: {len(big)}, holding "
              f"{sum(b[1] for b in big):,} of {sum(b[1] for b in bins):,} records)")
        run.unlink()
    scan_base.unlink()


if __name__ == "__main__":
    main()
