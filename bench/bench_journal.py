"""What crash safety costs: append, update and clustering throughput with the store's journal on (the
default) and off (KESTREL_JOURNAL=0: no journal and no syncs, the store as it was before journaling).

Each round builds one store per setting, side by side in the same folder, in alternating order:
  append      `count` random 1024-bit fingerprints in batches of `batch` (one transaction, one commit each)
  update      `updates` stored IDs get new fingerprints in one call (rewrites records, reclusters touched bins)
  clustering  perform_clustering_write over the whole store (memory mode, one thread)
and prints, per operation and setting, the median and p95 over the rounds of molecules per second by wall
clock and per CPU second of this process, and the ratio on/off. The journal's cost is mostly the syncs
(a few per call, independent of its size) plus copying the overwritten parts of the older file once, so the
ratio depends on the batch size and on the disk: the folder is named in the output.

    KESTREL_BUILD_DIR=build/NAME python bench/bench_journal.py [--count N] [--batch B] [--updates U]
                                                                [--rounds R] [--dir FOLDER]

Defaults: 200,000 molecules in batches of 20,000, 20,000 updates, 5 rounds, a temporary folder.
"""
import argparse
import os
import platform
import random
import shutil
import statistics
import sys
import tempfile
import time

_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))

import kestrelLib  # noqa: E402


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def fingerprint_pool(rng: random.Random, n: int = 2000, bits: int = 1024) -> list:
    """Precomputed texts (building 1024-character strings in Python would dominate); densities 3-15% so that
    the molecules spread over many popcount bins, as real ones do."""
    pool = []
    for _ in range(n):
        d = rng.uniform(0.03, 0.15)
        pool.append("".join("1" if rng.random() < d else "0" for _ in range(bits)))
    return pool


def timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - w0, time.process_time() - c0


def one_round(folder: str, journal: bool, args, pool: list, seed: int) -> dict:
    os.environ["KESTREL_JOURNAL"] = "1" if journal else "0"  # read when the store's file is opened
    rng = random.Random(seed)
    path = os.path.join(folder, f"bench_{'on' if journal else 'off'}.h5")
    batches = [[(f"ID{i:08d}", pool[rng.randrange(len(pool))], f"C{i:08d}c1ccccc1N")
                for i in range(s, min(s + args.batch, args.count))] for s in range(0, args.count, args.batch)]
    updates = [(f"ID{i:08d}", pool[rng.randrange(len(pool))], f"U{i:08d}")
               for i in rng.sample(range(args.count), args.updates)]
    out = {"append": [0.0, 0.0], "update": [0.0, 0.0], "clustering": [0.0, 0.0]}
    store = kestrelLib.FingerprintStore(path, mode="w", fpSize=1024)
    for b in batches:
        w, c = timed(lambda: store.append_fingerprints(b))
        out["append"][0] += w
        out["append"][1] += c
    out["clustering"] = list(timed(store.perform_clustering_write))
    out["update"] = list(timed(lambda: store.update_fingerprints(updates)))
    store.close()
    os.remove(path)
    n = {"append": args.count, "update": args.updates, "clustering": args.count}
    return {op: (n[op] / w, n[op] / c if c > 0 else float("nan")) for op, (w, c) in out.items()}


def p95(values):
    """The throughput of the 95th-percentile (slow) round."""
    s = sorted(values)
    return s[int(round(0.05 * (len(s) - 1)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=200_000)
    ap.add_argument("--batch", type=int, default=20_000)
    ap.add_argument("--updates", type=int, default=20_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    args.updates = min(args.updates, args.count)

    folder = tempfile.mkdtemp(prefix="kestrel_journal_bench_", dir=args.dir)
    pool = fingerprint_pool(random.Random(7))
    results = {True: [], False: []}
    try:
        for r in range(args.rounds):
            order = (True, False) if r % 2 == 0 else (False, True)
            for journal in order:
                results[journal].append(one_round(folder, journal, args, pool, seed=r))
                sys.stdout.flush()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        os.environ.pop("KESTREL_JOURNAL", None)

    print(f"CPU: {cpu_model()}; kernel {platform.release()}; folder {folder} "
          f"({os.statvfs(os.path.dirname(folder)).f_bsize}-byte blocks)")
    print(f"{args.count:,} molecules in batches of {args.batch:,}, {args.updates:,} updates, "
          f"{args.rounds} rounds, journal on and off alternating")
    print(f"{'operation':<11} {'journal':<8} {'wall mol/s median':>18} {'p95 slow':>12} {'CPU mol/s median':>17} "
          f"{'p95 slow':>12}")
    for op in ("append", "update", "clustering"):
        med = {}
        for journal in (True, False):
            wall = [x[op][0] for x in results[journal]]
            cpu = [x[op][1] for x in results[journal]]
            med[journal] = (statistics.median(wall), statistics.median(cpu))
            print(f"{op:<11} {'on' if journal else 'off':<8} {med[journal][0]:>18,.0f} {p95(wall):>12,.0f} "
                  f"{med[journal][1]:>17,.0f} {p95(cpu):>12,.0f}")
        print(f"{op:<11} on/off   wall {med[True][0] / med[False][0]:.3f}   CPU {med[True][1] / med[False][1]:.3f}"
              f"   (cost {100 * (1 - med[True][0] / med[False][0]):+.1f}% of wall throughput)")


if __name__ == "__main__":
    main()
