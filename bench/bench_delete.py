"""Benchmark: deleting molecules from a large database.

Builds a file of --n random 1024-bit fingerprints (density 0.1, IDs "m" + 9 digits), clustered with threshold 0
(one linear pass per bin, so that re-clustering does not drown the other figures; pass --threshold to see the
real cost), then runs these deletes on the same file, one store call each:
  last row     the molecule of the table's last row: nothing moves up
  first row    the molecule of row 0: every later row moves up (the table is rewritten)
  K random     K molecules drawn at random, for each K of --sizes

Printed per delete: the whole call, the re-clustering of the touched bins (parsed from the library's own "Time
taken" line) and the rest (look-ups, clearing records, moving rows, the ID index), and the file's size after
it. A delete rewrites the table from its first deleted row on, and re-clusters every bin it touched, so the
cost follows the rows after the first deleted one and the size of the touched bins, not the number deleted.

    KESTREL_BUILD_DIR=build/NAME python bench/bench_delete.py             # 200,000 molecules
    KESTREL_BUILD_DIR=build/NAME python bench/bench_delete.py --n 1000000

KESTREL_BUILD_DIR, when set, points at the build tree whose kestrelLib is measured.
"""
import argparse
import os
import re
import sys
import tempfile
import time

import numpy as np

_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))

import h5py  # noqa: E402
import kestrelLib  # noqa: E402


def clustering_seconds(lines):
    found = [float(m.group(1)) * 60 for line in lines if (m := re.search(r"Time taken: ([0-9.e+-]+) mins", line))]
    return sum(found)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=200_000, help="molecules in the file (default 200,000)")
    ap.add_argument("--sizes", default="1,100,10000", help="random deletes, comma list (default 1,100,10000)")
    ap.add_argument("--threshold", type=float, default=0.0, help="clustering threshold (default 0)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    lines = []
    kestrelLib.set_output_sink(lambda stream, text: lines.extend(text.splitlines()))
    with tempfile.TemporaryDirectory(prefix="bench_delete-") as folder:
        path = os.path.join(folder, "db.h5")
        t0 = time.perf_counter()
        store = kestrelLib.FingerprintStore(path, 15, "w", 1024, "", "", args.threshold)
        ids = [f"m{i:09d}" for i in range(args.n)]
        for start in range(0, args.n, 100_000):
            bits = rng.random((min(100_000, args.n - start), 1024)) < 0.1
            kestrelLib.append_packed(store, ids[start:start + len(bits)], np.packbits(bits, axis=1))
        store.perform_clustering_write()
        store.build_mol_id_index_table()
        store.close()
        print(f"kestrelLib {kestrelLib.__file__} ({kestrelLib.kernel_level()}); {args.n:,} molecules, threshold "
              f"{args.threshold:g}; built in {time.perf_counter() - t0:.1f} s, {os.path.getsize(path) / 1e6:,.0f} MB")
        with h5py.File(path, "r") as f:
            order = [i.decode() for i in f["MoleculeDataTable"]["ID"]]
        alive = list(order)
        cases = [("last row", lambda: [alive[-1]]), ("first row", lambda: [alive[0]])]
        for k in (int(s) for s in args.sizes.split(",")):
            cases.append((f"{k:,} random", lambda k=k: [alive[j] for j in rng.choice(len(alive), k, replace=False)]))
        print(f"{'delete':<16}{'call s':>9}{'cluster s':>11}{'rest s':>9}{'file MB':>10}")
        for name, pick in cases:
            gone = pick()
            store = kestrelLib.FingerprintStore(path, mode="a")
            lines.clear()
            t = time.perf_counter()
            unknown = store.delete_molecules(gone)
            call = time.perf_counter() - t
            store.close()
            kestrelLib.flush_output()
            assert unknown == []
            gone_set = set(gone)
            alive = [i for i in alive if i not in gone_set]
            c = clustering_seconds(lines)
            print(f"{name:<16}{call:>9.2f}{c:>11.2f}{call - c:>9.2f}{os.path.getsize(path) / 1e6:>10,.0f}")
        store = kestrelLib.FingerprintStore(path, mode="r")
        assert store.num_mols == len(alive)
        store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
