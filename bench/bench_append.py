"""Append throughput: random 1024-bit fingerprints with 10-byte IDs and 40-byte SMILES, appended in batches.

Prints molecules per second (whole append calls, including the Python-to-C++ conversion of the list) by
wall clock and per CPU second of this process (the figure to read on a shared machine, where the wall
clock also counts time spent waiting for a core),
the time spent inside append_fingerprints vs. building the Python lists, file bytes per molecule and the
peak resident memory of the process, next to the per-batch estimate of the append pipeline
(2 x 1104 bytes + CFPSize x 8 bytes per molecule).

    KESTREL_BUILD_DIR=build/NAME python bench/bench_append.py [count] [batch]

Defaults: 1,000,000 molecules in batches of 100,000. The goal is >= 150,000 molecules per second.
"""
import os
import random
import resource
import sys
import tempfile
import time
import zlib

import numpy as np

_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))

import kestrelLib  # noqa: E402

CFP_SIZE = 19  # 15-character IDs, 1024 bits


def make_batch(rng: random.Random, start: int, count: int, pool: list) -> list:
    """Triples drawn from a pool of precomputed fingerprint texts: building 1024-character strings in Python
    would otherwise dominate the measurement. Every molecule still gets its own ID and SMILES."""
    out = []
    for i in range(start, start + count):
        out.append((f"ID{i:08d}", pool[rng.randrange(len(pool))], f"C{i:08d}" + "c1ccccc1" * 3 + "N" * 7))
    return out


def deflate_floor(batch: list) -> float:
    """Rows per CPU second that deflate level 6 (what the compressed molecule table uses) manages on chunks of
    1000 rows of this data: the floor that the table's compression alone puts under every append."""
    dt = np.dtype({"names": ["ID", "popcount", "fpIndex", "SMILES"], "formats": ["S64", "<i4", "<u8", "S1024"],
                   "offsets": [0, 64, 72, 80], "itemsize": 1104})
    rows = np.zeros(1000, dtype=dt)
    for i, (mol_id, text, smiles) in enumerate(batch[:1000]):
        rows[i] = (mol_id.encode(), text.count("1"), 19 * i, smiles.encode())
    raw = rows.tobytes()
    c0 = time.process_time()
    for _ in range(50):
        zlib.compress(raw, 6)
    return 50 * 1000 / (time.process_time() - c0)


def conversion_rate(store, batch: list) -> float:
    """Molecules per CPU second of the list-to-C++ conversion alone: a closed store converts the argument,
    then refuses the call."""
    store.close()
    c0 = time.process_time()
    try:
        store.append_fingerprints(batch)
    except RuntimeError:
        pass
    return len(batch) / (time.process_time() - c0)


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rng = random.Random(2024)
    pool = []
    for _ in range(4096):
        bits = rng.getrandbits(1024) & rng.getrandbits(1024) & rng.getrandbits(1024)  # density ~1/8
        pool.append(format(bits, "01024b"))
    assert len(pool[0]) == 1024 and len(make_batch(rng, 0, 1, pool)[0][0]) == 10
    assert len(make_batch(rng, 0, 1, pool)[0][2]) == 40

    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.h5")
        store = kestrelLib.FingerprintStore(path, mode="w")
        in_append = 0.0
        cpu_append = 0.0
        in_lists = 0.0
        for start in range(0, count, batch):
            t0 = time.perf_counter()
            triples = make_batch(rng, start, min(batch, count - start), pool)
            t1 = time.perf_counter()
            c1 = time.process_time()
            store.append_fingerprints(triples)
            cpu_append += time.process_time() - c1
            t2 = time.perf_counter()
            del triples
            in_lists += t1 - t0
            in_append += t2 - t1
        assert store.num_mols == count, store.num_mols
        store.close()
        size = os.path.getsize(path)
        sample = make_batch(rng, 0, min(batch, count), pool)
        conv = conversion_rate(store, sample)
        floor = deflate_floor(sample)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    estimate = batch * (2 * 1104 + CFP_SIZE * 8)
    rate = count / in_append
    cpu_rate = count / cpu_append
    print(f"molecules:                  {count:,} in batches of {batch:,}")
    print(f"append time:                {in_append:.2f} s wall, {cpu_append:.2f} s CPU "
          f"({in_lists:.2f} s building the Python lists, not counted)")
    print(f"molecules per second:       {rate:,.0f} wall; {cpu_rate:,.0f} per CPU second "
          f"(goal 150,000 on one core: {cpu_rate / 150_000:.2f}x)")
    # Whole table chunks no longer go through zlib (moltable/zero_run_deflate.h): the zlib figure is what
    # the library's filter at level 6 would cost, for comparison.
    print(f"context, per CPU second:    zlib level 6 on the rows alone {floor:,.0f} rows; list conversion alone "
          f"{conv:,.0f} molecules; everything but the conversion {1 / (1 / cpu_rate - 1 / conv):,.0f} molecules")
    print(f"file bytes per molecule:    {size / count:.1f}  (raw: {1104 + CFP_SIZE * 8} bytes of row + record)")
    print(f"peak resident memory:       {peak / 2**20:.0f} MiB  (before the store: {rss_before / 2**20:.0f} MiB)")
    print(f"pipeline estimate per batch:{estimate / 2**20:.0f} MiB; peak growth / estimate = "
          f"{(peak - rss_before) / estimate:.2f}")


if __name__ == "__main__":
    main()
