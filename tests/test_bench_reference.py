"""The benchmark's own references: the C++ brute-force scan that every kestrelLib search is checked against,
and the checker that compares a search's hits with it. A fault in either would hide faults in the engine, so
both are checked here against a few-line Python reference and against deliberately broken results."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import engines  # noqa: E402
from run_bench import check_hits  # noqa: E402

BITS = 192  # three words: not one of the unrolled sizes, so the generic loop is the one tested


def python_score(a: int, b: int) -> np.float32:
    """Tanimoto of two Python-int fingerprints by the engine's rule: common / union rounded once to float32
    (exact: both counts are exact in float32), 0 / 0 = 0."""
    common = bin(a & b).count("1")
    union = bin(a).count("1") + bin(b).count("1") - common
    return np.float32(0) if union == 0 else np.float32(common) / np.float32(union)


@pytest.fixture(scope="module")
def fps():
    """Clustered fingerprints (bits flipped from a few centres), one all-zero record and one record with 41
    bits set, whose self-score must be exactly 1.0 (the product 41 * float32(1/41) gives 0.99999994)."""
    rng = np.random.default_rng(5)
    centres = rng.random((6, BITS)) < 0.2
    bits = centres[rng.integers(0, 6, 400)] ^ (rng.random((400, BITS)) < 0.05)
    bits[0] = False
    bits[1] = False
    bits[1, :41] = True
    packed = np.packbits(bits, axis=1)
    words = packed.view(">u8").astype(np.uint64)
    ints = [int.from_bytes(p.tobytes(), "big") for p in packed]
    pc = np.array([bin(i).count("1") for i in ints], dtype=np.uint32)
    return words, pc, ints


def test_all_scores_match_python_formula(fps):
    words, pc, ints = fps
    bf = engines.BruteForceLib()
    recip = engines.recip_table(BITS)
    for q in (0, 1, 2, 77):
        got = bf.all_scores(words, pc, words[q], int(pc[q]), recip)
        want = np.array([python_score(ints[q], x) for x in ints], dtype=np.float32)
        assert np.array_equal(got, want), f"query {q}"
    assert bf.all_scores(words, pc, words[1], 41, recip)[1] == np.float32(1.0)
    assert bf.all_scores(words, pc, words[0], 0, recip)[0] == 0.0


@pytest.mark.parametrize("threshold,limit", [(0.6, None), (0.3, None), (0.0, 10), (0.5, 1000), (1.0, None)])
def test_candidate_scan_equals_full_scan(fps, tmp_path, threshold, limit):
    """The peer scan (candidate popcount bins only, then sorted or top-k) returns what a full scan does."""
    words, pc, ints = fps
    rows = np.arange(len(words), dtype=np.int64) * 3 + 7  # rows differ from positions
    np.save(tmp_path / "words.npy", words)
    np.save(tmp_path / "pc.npy", pc)
    np.save(tmp_path / "rows.npy", rows)
    bf = engines.BruteForce(tmp_path, words[[2, 77, 1]], BITS)
    for qi, q in enumerate((2, 77, 1)):
        ref = np.array([python_score(ints[q], x) for x in ints], dtype=np.float32)
        got_rows, got_scores = bf.search(qi, threshold, limit)
        assert check_hits(ref, rows, got_rows, got_scores, threshold, limit, cut=True) == [], f"query {q}"
        assert len(got_rows) > 0 or not (ref >= np.float32(threshold)).any()


def _ref():
    rows = np.array([10, 20, 30, 40, 50], dtype=np.int64)
    ref = np.array([0.9, 0.7, 0.7, 0.5, 0.2], dtype=np.float32)
    return rows, ref


ULP = np.nextafter(np.float32(0.7), np.float32(1)) - np.float32(0.7)


@pytest.mark.parametrize("hits,threshold,limit,cut,fault", [
    (([10, 20, 30], [0.9, 0.7, 0.7]), 0.6, None, True, None),
    (([10, 30], [0.9, 0.7]), 0.6, None, True, "missing"),
    (([10, 20, 30, 40], [0.9, 0.7, 0.7, 0.5]), 0.6, None, True, "do not reach"),
    (([10, 20, 30], [0.9, np.float32(0.7) + ULP, 0.7]), 0.6, None, True, "wrong scores"),
    (([10, 20, 20, 30], [0.9, 0.7, 0.7, 0.7]), 0.6, None, True, "twice"),
    (([20, 10, 30], [0.7, 0.9, 0.7]), 0.6, None, True, "sorted"),
    (([10, 99], [0.9, 0.7]), 0.6, None, True, "unknown"),
    (([10, 30], [0.9, 0.7]), 0.0, 2, True, None),            # either 0.7 may fill the last place
    (([10, 40], [0.9, 0.5]), 0.0, 2, True, "top-2"),
    (([10, 20, 30], [0.9, 0.7, 0.7]), 0.0, 2, True, "limit"),
    (([10, 20, 30], [0.9, 0.7, 0.7]), 0.6, 2, False, None),  # a batch list may hold more than the limit
    (([10], [0.9]), 0.6, 2, False, "at least 2"),
])
def test_checker_catches_each_fault(hits, threshold, limit, cut, fault):
    rows, ref = _ref()
    got = check_hits(ref, rows, np.array(hits[0]), np.array(hits[1], dtype=np.float32), threshold, limit, cut)
    if fault is None:
        assert got == []
    else:
        assert any(fault in p for p in got), got


def test_checker_tolerance_for_peers():
    """A peer whose scores differ in the last bits passes with a tolerance, and a molecule lying within the
    tolerance of the threshold may be left out, but a real miss still fails."""
    rows, ref = _ref()
    near = ref.copy()
    near[1] = np.float32(0.6) + np.float32(1e-7)
    hits = (np.array([10, 30]), np.array([0.9000001, 0.7], dtype=np.float32))
    assert check_hits(near, rows, *hits, 0.6, None, True, tol=1e-6) == []
    assert check_hits(ref, rows, *hits, 0.6, None, True, tol=1e-6) != []
