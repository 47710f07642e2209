"""The interpreter lock: a store call that waits for the HDF5 lock, or works under it, must not stall the other
Python threads. A ticker thread counts short sleeps while one thread clusters a store and another opens a small
unrelated store (which has to wait until the clustering lets the HDF5 lock go); its count is compared with the
count of the same ticker over the same time while a thread keeps a core busy without the interpreter lock (the
machine is shared: this baseline meets the same competition for the processors, so only the lock makes the
difference)."""
import threading
import time
import zlib

import numpy as np
import pytest

import kestrelLib

TICK = 0.005  # seconds per tick: long against the scheduler's wake-up delay on a loaded machine


def texts_of(bits):
    return [(row.astype(np.uint8) + 48).tobytes().decode() for row in bits]


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """A store to cluster (random fingerprints: no two join, so the pass compares each record with every
    cluster of its bin, about a second of work) and a small unrelated store."""
    folder = tmp_path_factory.mktemp("gil")
    rng = np.random.default_rng(3)
    big = str(folder / "big.h5")
    bits = rng.random((40000, 1024)) < 0.1
    s = kestrelLib.FingerprintStore(big, mode="w", cluster_threshold=0.6)
    s.append_fingerprints([(f"m{i}", t, "C") for i, t in enumerate(texts_of(bits))])
    s.close()
    small = str(folder / "small.h5")
    s = kestrelLib.FingerprintStore(small, mode="w")
    s.append_fingerprints([(f"s{i}", t, "CC") for i, t in enumerate(texts_of(rng.random((5, 1024)) < 0.1))])
    s.close()
    return big, small


def ticks_while(work):
    """Runs work() in the calling thread while a ticker thread counts; returns (ticks, seconds)."""
    stop = threading.Event()
    count = 0

    def ticker():
        nonlocal count
        while not stop.is_set():
            time.sleep(TICK)
            count += 1

    t = threading.Thread(target=ticker)
    t.start()
    start = time.monotonic()
    try:
        work()
    finally:
        elapsed = time.monotonic() - start
        stop.set()
        t.join()
    return count, elapsed


def busy_without_the_lock(seconds):
    """Keeps a core busy for `seconds` in calls that release the interpreter lock (compressing a buffer)."""
    data = bytes(range(256)) * 40000
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        zlib.compress(data)


def in_threads(*targets):
    """Work that runs each of `targets` in a thread of its own and returns when all have ended."""
    def work():
        threads = [threading.Thread(target=t) for t in targets]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return work


def baseline_ticks(seconds):
    return ticks_while(in_threads(lambda: busy_without_the_lock(seconds)))[0]


def compare_with_baseline(work):
    """(ticks during work, baseline ticks): the baseline is measured before and after the work, and the lower
    count is taken, since the load of a shared machine changes from one second to the next."""
    before = baseline_ticks(1.0)
    ticks, seconds = ticks_while(work)
    after = baseline_ticks(seconds)
    return ticks, min(before * seconds, after), seconds


def test_ticker_keeps_ticking_while_a_store_clusters_and_another_opens(stores, capfd):
    big, small = stores
    clusterer = kestrelLib.FingerprintStore(big, mode="a", cluster_threshold=0.6)
    clustering_started = threading.Event()
    opened = {}
    errors = []

    def cluster():
        try:
            clustering_started.set()
            clusterer.redo_clustering_write(0.6)  # a new threshold: every bin is clustered again
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    def open_small():
        try:
            clustering_started.wait()
            time.sleep(0.05)  # let the clustering take the HDF5 lock first
            began = time.monotonic()
            other = kestrelLib.FingerprintStore(small, mode="r")
            opened["num_mols"] = other.num_mols
            other.close()
            opened["waited"] = time.monotonic() - began
        except BaseException as exc:
            errors.append(exc)

    try:
        ticks, idle_ticks, seconds = compare_with_baseline(in_threads(cluster, open_small))
    finally:
        clusterer.close()
    capfd.readouterr()
    print(f"ticker: {ticks} ticks during {seconds:.2f} s of clustering and opening, {idle_ticks:.0f} beside a busy thread "
          f"({ticks / max(idle_ticks, 1):.0%}); the opener waited {opened.get('waited', 0):.2f} s")
    assert errors == []
    assert opened["num_mols"] == 5
    # Holding the interpreter lock through the clustering leaves the ticker a tick or two; the goal is 90% of
    # the baseline, asserted here with room for a loaded machine.
    assert ticks >= 0.6 * idle_ticks, (ticks, idle_ticks, seconds)


def test_store_calls_and_properties_release_the_interpreter_lock(stores):
    """Every call of another store waits for the HDF5 lock without the interpreter lock: while one thread
    clusters, the ticker keeps going through a thread that reads properties and looks a SMILES up."""
    big, small = stores
    clusterer = kestrelLib.FingerprintStore(big, mode="a", cluster_threshold=0.6)
    reader = kestrelLib.FingerprintStore(small, mode="r")
    started = threading.Event()
    seen = []

    def cluster():
        started.set()
        clusterer.redo_clustering_write(0.55)

    def read():
        started.wait()
        time.sleep(0.05)
        seen.append((reader.num_mols, reader.info, reader.fp_bits_size, reader.get_smiles_for_id("s1")))

    try:
        ticks, idle_ticks, seconds = compare_with_baseline(in_threads(cluster, read))
    finally:
        clusterer.close()
        reader.close()
    assert seen == [(5, "", 1024, "CC")]
    assert ticks >= 0.6 * idle_ticks, (ticks, idle_ticks, seconds)
