"""Searches from several Python threads at once: the engine releases the interpreter lock, memory-mode searches
run in parallel, disk-mode reads pass through the process-wide HDF5 lock. Concurrent results must equal the
results of the same searches run alone, and close() under running searches must not crash."""
import threading

import numpy as np
import pytest

import kestrelLib
from test_search import MODES, UNLIMITED, build_db, clustered_bits, to_text
from conftest import child_env  # noqa: E402

THREADS = 4
PER_THREAD = 200


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    bits = clustered_bits(seed=11, centers=16, per_center=60, loose=100)
    ids = [f"t{i}" for i in range(len(bits))]
    path = build_db(tmp_path_factory.mktemp("threads") / "threads.h5", ids, bits)
    rng = np.random.default_rng(4)
    texts = [to_text(bits[i]) for i in rng.choice(len(bits), 12, replace=False)]
    texts += [to_text(bits[i] ^ (rng.random(bits.shape[1]) < 0.03)) for i in rng.choice(len(bits), 8)]
    cases = [(texts[i % len(texts)], [0.3, 0.6, 0.8, 0.9][i % 4], [1, 10, UNLIMITED][i % 3]) for i in range(60)]
    return path, texts, cases


def run_threads(target, count=THREADS):
    errors = []

    def guarded(k):
        try:
            target(k)
        except BaseException as exc:  # reported to the main thread, which fails the test
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


@pytest.mark.parametrize("mode", MODES)
def test_concurrent_searches_equal_searches_run_alone(data, mode):
    path, texts, cases = data
    engine = kestrelLib.FPSearchEngineBase(path, mode)
    try:
        alone = [engine._search(*case) for case in cases]
        batch_alone = engine._batch_search(texts, 0.7, 10)
        mismatches = []

        def work(k):
            for i in range(PER_THREAD):
                j = (i * 7 + k * 13) % len(cases)
                if i % 50 == 49:
                    if engine._batch_search(texts, 0.7, 10) != batch_alone:
                        mismatches.append(("batch", k, i))
                elif engine._search(*cases[j]) != alone[j]:
                    mismatches.append((cases[j][1:], k, i))

        assert run_threads(work) == []
        assert mismatches == []
    finally:
        engine.close()


@pytest.mark.parametrize("mode", MODES)
def test_close_under_running_searches(data, mode):
    path, texts, cases = data
    engine = kestrelLib.FPSearchEngineBase(path, mode)
    started = threading.Barrier(THREADS + 1)
    outcomes = []

    def work(k):
        started.wait()
        done = 0
        try:
            while True:
                engine._search(*cases[(done + k) % len(cases)])
                if done % 10 == 0:
                    engine._batch_search(texts[:4], 0.5, 5)
                done += 1
        except RuntimeError as exc:  # the expected end: the engine was closed under the loop
            outcomes.append(str(exc))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    started.wait()
    engine.close()
    for t in threads:
        t.join()
    assert len(outcomes) == THREADS
    assert all("closed" in text for text in outcomes), outcomes
    assert engine.fp_store is None


def test_disk_searches_while_other_threads_use_hdf5(data, tmp_path):
    """Disk reads, another engine's loading and a store's writes meet only through the HDF5 lock."""
    path, texts, cases = data
    other = build_db(tmp_path / "other.h5", ["a", "b"], [np.eye(1, 1024, 3, dtype=np.uint8)[0],
                                                       np.eye(1, 1024, 5, dtype=np.uint8)[0]])
    query = to_text(np.eye(1, 1024, 3, dtype=np.uint8)[0])
    engine = kestrelLib.FPSearchEngineBase(path, "disk")
    try:
        alone = [engine._search(*case) for case in cases]
        mismatches = []

        def work(k):
            if k == 0:
                for i in range(15):
                    e = kestrelLib.FPSearchEngineBase(other, "memory")
                    assert [h[0] for h in e._search(query, 0.5, 5)] == ["a"]
                    e.close()
                    s = kestrelLib.FingerprintStore(other, mode="a")
                    s.set_info(f"round {i}")
                    s.close()
            else:
                for i in range(PER_THREAD):
                    j = (i + k) % len(cases)
                    if engine._search(*cases[j]) != alone[j]:
                        mismatches.append((k, i))

        assert run_threads(work) == []
        assert mismatches == []
    finally:
        engine.close()


BATCH_CHILD = r"""
import json, sys
import kestrelLib
path, mode, texts = sys.argv[1], sys.argv[2], json.loads(sys.stdin.read())
e = kestrelLib.FPSearchEngineBase(path, mode)
out = {f"{t} {k}": e._batch_search(texts, t, k) for t in (0.0, 0.5, 0.8) for k in (1, 10, 2**31 - 1)}
singles = {f"{t} {k}": [e._search(q, t, k) for q in texts] for t in (0.0, 0.5, 0.8) for k in (1, 10, 2**31 - 1)}
e.close()
print(json.dumps({"batch": out, "single": singles}))
"""


@pytest.mark.parametrize("mode", MODES)
def test_batch_on_all_cores_equals_one_thread_and_single_searches(data, mode):
    """The batch shares its queries out among OpenMP threads: one thread and several give the same lists,
    and each list is the one `_search` gives (both are deterministic, so equal here even through ties)."""
    import json
    import subprocess
    import sys

    path, texts, _ = data
    queries = texts * 3
    results = []
    for threads in ("1", "4"):
        env = child_env(OMP_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", BATCH_CHILD, path, mode], input=json.dumps(queries),
                             capture_output=True, text=True, env=env, timeout=600)
        assert run.returncode == 0, run.stderr
        results.append(json.loads(run.stdout))
    assert results[0]["batch"] == results[1]["batch"]
    assert results[0]["batch"] == results[0]["single"]
    assert any(len(lists[0]) > 1 for lists in results[0]["batch"].values())
