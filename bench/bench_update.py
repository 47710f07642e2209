"""Benchmark: updating molecules in a large database.

Builds a file of --n random 1024-bit fingerprints (density 0.1, IDs "m" + 9 digits, 40-byte SMILES), then runs
one update per size in --updates on disjoint sets of stored molecules: half of each set gets a new fingerprint
of the same popcount (rewritten in place), half one of popcount + 1 (moved to the neighbouring bin).

Printed per update size: the whole call, the re-clustering of the touched bins (parsed from the library's own
"Time taken" line), the rest (look-ups and writes) and its cost per molecule. The ID index is built once
before the first update and timed on its own: it is the only part that reads the whole table.

The goal: the look-ups and writes grow with the number of molecules updated, not with that number times
the table size. For comparison the script prints what one index rebuild per moved molecule would cost (the
measured build time times the number of moved molecules).

Re-clustering is a full pass over every touched bin by design; random molecules touch nearly every bin, so
that part grows with the table. The file is created with --threshold 0 by default, which makes clustering a
single linear pass per bin (one cluster per bin) so that it does not drown the figures; pass another
threshold to see the real clustering cost.

    KESTREL_BUILD_DIR=build/NAME python bench/bench_update.py             # 1,000,000 molecules
    KESTREL_BUILD_DIR=build/NAME python bench/bench_update.py --n 100000  # a smaller file

KESTREL_BUILD_DIR, when set, points at the build tree whose kestrelLib is measured.
"""
import argparse
import os
import re
import resource
import sys
import tempfile
import time

import numpy as np

_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))

import kestrelLib  # noqa: E402

BITS = 1024


def random_texts(rng, popcounts):
    """One fingerprint text per popcount, with that many bits set at random positions."""
    out = []
    for p in popcounts:
        chars = np.full(BITS, ord("0"), dtype=np.uint8)
        chars[rng.choice(BITS, size=int(p), replace=False)] = ord("1")
        out.append(chars.tobytes().decode())
    return out


def build(path, n, threshold, batch, rng):
    """Creates the file; returns every molecule's popcount (row order does not matter here)."""
    store = kestrelLib.FingerprintStore(path, mode="w", cluster_threshold=threshold)
    popcounts = np.empty(n, dtype=np.int32)
    smiles = "C" * 40
    t0 = time.perf_counter()
    for start in range(0, n, batch):
        m = min(batch, n - start)
        bits = rng.integers(0, 10, size=(m, BITS), dtype=np.uint8) == 0
        popcounts[start:start + m] = bits.sum(axis=1)
        text = (bits.astype(np.uint8) + ord("0")).tobytes().decode()
        store.append_fingerprints([(f"m{start + i:09d}", text[i * BITS:(i + 1) * BITS], smiles) for i in range(m)])
    elapsed = time.perf_counter() - t0
    store.close()
    return popcounts, elapsed


class CapturedStdout:
    """Collects what the library writes to file descriptor 1 during the block."""

    def __enter__(self):
        sys.stdout.flush()
        self.file = tempfile.TemporaryFile(mode="w+b")
        self.saved = os.dup(1)
        os.dup2(self.file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode(errors="replace")
        self.file.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="molecules in the file")
    parser.add_argument("--updates", default="1000,10000", help="comma-separated update sizes")
    parser.add_argument("--threshold", type=float, default=0.0, help="clustering threshold of the file")
    parser.add_argument("--batch", type=int, default=50_000, help="append batch size while building")
    parser.add_argument("--dir", default=None, help="directory for the temporary file")
    args = parser.parse_args()
    sizes = [int(s) for s in args.updates.split(",")]
    if sum(sizes) > args.n:
        parser.error("the update sizes together exceed --n")

    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "bench_update.h5")
        popcounts, build_s = build(path, args.n, args.threshold, args.batch, rng)
        print(f"file: {args.n:,} molecules built in {build_s:.1f} s, {os.path.getsize(path) / args.n:.0f} bytes/molecule")

        store = kestrelLib.FingerprintStore(path, mode="a", cluster_threshold=args.threshold)
        with CapturedStdout():
            t0 = time.perf_counter()
            store.build_mol_id_to_index_map()
            index_s = time.perf_counter() - t0
        print(f"ID index built once (full table scan): {index_s:.2f} s")

        chosen = rng.permutation(args.n)
        offset = 0
        for k in sizes:
            ids = chosen[offset:offset + k]
            offset += k
            half = k // 2
            new_pc = popcounts[ids].copy()
            new_pc[half:] += 1  # the second half moves to the neighbouring bin
            texts = random_texts(rng, new_pc)
            triples = [(f"m{i:09d}", t, "N" * 40) for i, t in zip(ids, texts)]
            touched = len(set(popcounts[ids]) | set(new_pc))
            with CapturedStdout() as out:
                t0 = time.perf_counter()
                store.update_fingerprints(triples)
                total_s = time.perf_counter() - t0
            mins = [float(x) for x in re.findall(r"Time taken: ([0-9.eE+-]+) mins", out.text)]
            cluster_s = sum(mins) * 60.0
            rest_s = total_s - cluster_s
            moved = k - half
            print(f"update {k:>7,} ({half:,} in place, {moved:,} moved, {touched} bins touched): "
                  f"total {total_s:.2f} s, re-clustering {cluster_s:.2f} s, "
                  f"look-ups and writes {rest_s:.2f} s = {rest_s / k * 1e6:.0f} us/molecule; "
                  f"an index rebuild per moved molecule would add ~{moved * index_s:,.0f} s "
                  f"({moved * index_s / max(rest_s, 1e-9):,.0f}x)")
            per_molecule = rest_s / k
            if k == sizes[0]:
                first = per_molecule
            else:
                print(f"  cost per molecule relative to the {sizes[0]:,}-molecule update: {per_molecule / first:.2f}")
        store.close()
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory: {peak_mb:.0f} MB")


if __name__ == "__main__":
    main()
