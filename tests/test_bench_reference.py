"""The references of tests/reference.py: the C++ brute-force scan that every kestrelLib search of the
benchmarks is checked against, and the checker that compares a search's hits with it. A fault in either would
hide faults in the engine, so both are checked here against a few-line Python reference and against
deliberately broken results."""
from fractions import Fraction

import numpy as np
import pytest

from reference import BruteForce, BruteForceLib, check_hits, numpy_scores, scores_from_counts

BITS = 192  # three words: not one of the unrolled sizes, so the generic loop is the one tested


def python_score(a: int, b: int) -> np.float32:
    """Tanimoto of two Python-int fingerprints: the float32 nearest to the exact fraction, rounded from
    Fraction by hand (ties to even), so that it shares no arithmetic with the code under test."""
    common = bin(a & b).count("1")
    union = bin(a).count("1") + bin(b).count("1") - common
    if union == 0:
        return np.float32(0)
    exact = Fraction(common, union)
    lo = np.float32(float(exact))  # within one float32 step of the exact value
    cands = [np.nextafter(lo, np.float32(-1)), lo, np.nextafter(lo, np.float32(2))]
    dist = [abs(Fraction(float(c)) - exact) for c in cands]
    best = min(dist)
    ties = [c for c, d in zip(cands, dist) if d == best]
    return min(ties, key=lambda c: int(np.float32(c).view(np.uint32)) & 1)


@pytest.fixture(scope="module")
def fps():
    """Clustered fingerprints (bits flipped from a few centres), one all-zero record, records with 41 and 47 bits
    set (the reciprocal-product formula scored them 0.99999994 against themselves), and a pair (3, 4) with
    common 15 and union 25 (exactly 0.6, which that formula put one step below float32(0.6))."""
    rng = np.random.default_rng(5)
    centres = rng.random((6, BITS)) < 0.2
    bits = centres[rng.integers(0, 6, 400)] ^ (rng.random((400, BITS)) < 0.05)
    bits[0] = False
    bits[1] = False
    bits[1, :41] = True
    bits[2] = False
    bits[2, 50:97] = True
    bits[3] = False
    bits[3, :20] = True
    bits[4] = False
    bits[4, 5:25] = True  # common 15, union 25
    packed = np.packbits(bits, axis=1)
    words = packed.view(">u8").astype(np.uint64)
    ints = [int.from_bytes(p.tobytes(), "big") for p in packed]
    pc = np.array([bin(i).count("1") for i in ints], dtype=np.uint32)
    return words, pc, ints


def test_all_scores_are_correctly_rounded(fps):
    words, pc, ints = fps
    bf = BruteForceLib()
    for q in (0, 1, 2, 3, 77):
        got = bf.all_scores(words, pc, words[q], int(pc[q]))
        want = np.array([python_score(ints[q], x) for x in ints], dtype=np.float32)
        assert np.array_equal(got, want), f"query {q}"
        assert np.array_equal(got, numpy_scores(words, pc, words[q])), f"query {q}"
    for q in (1, 2, 3, 77):  # identical fingerprints score exactly 1
        assert bf.all_scores(words, pc, words[q], int(pc[q]))[q] == np.float32(1.0)
    assert bf.all_scores(words, pc, words[3], int(pc[3]))[4] == np.float32(0.6)
    assert bf.all_scores(words, pc, words[0], 0)[0] == 0.0  # 0/0


def test_score_rule_every_ratio():
    """The numpy score helpers against the hand-rounded fraction for every common/union up to 2048 bits of
    union 1..300 (all of them) and a spread of larger unions: any float step off shows."""
    pairs = [(c, u) for u in list(range(1, 301)) + list(range(301, 4097, 37)) for c in range(0, u + 1, 1 + u // 300)]
    c = np.array([p[0] for p in pairs])
    u = np.array([p[1] for p in pairs])
    want = np.array([python_score((1 << int(a)) - 1, (1 << int(b)) - 1) for a, b in pairs], dtype=np.float32)
    assert np.array_equal(scores_from_counts(c, u), want)


@pytest.mark.parametrize("threshold,limit", [(0.6, None), (0.3, None), (0.0, 10), (0.5, 1000), (1.0, None),
                                             (np.float32(0.6), 3)])
def test_candidate_scan_equals_full_scan(fps, tmp_path, threshold, limit):
    """The peer scan (candidate popcount bins only, then sorted or top-k) returns what a full scan does."""
    words, pc, ints = fps
    rows = np.arange(len(words), dtype=np.int64) * 3 + 7  # rows differ from positions
    np.save(tmp_path / "words.npy", words)
    np.save(tmp_path / "pc.npy", pc)
    np.save(tmp_path / "rows.npy", rows)
    qs = (2, 77, 1, 3)
    bf = BruteForce(tmp_path, words[list(qs)], BITS)
    for qi, q in enumerate(qs):
        ref = np.array([python_score(ints[q], x) for x in ints], dtype=np.float32)
        got_rows, got_scores = bf.search(qi, threshold, limit)
        assert check_hits(ref, rows, got_rows, got_scores, threshold, limit) == [], f"query {q}"
        assert len(got_rows) > 0 or not (ref >= np.float32(threshold)).any()
        if threshold == 1.0:  # a fingerprint always finds itself at 1.0
            assert rows[q] in got_rows.tolist()
    # The pair whose ratio equals the threshold (15/25 at 0.6) is a hit.
    r, _ = bf.search(3, 0.6, None)
    assert rows[4] in r.tolist()


def _ref():
    rows = np.array([10, 20, 30, 40, 50], dtype=np.int64)
    ref = np.array([0.9, 0.7, 0.7, 0.5, 0.2], dtype=np.float32)
    return rows, ref


ULP = np.nextafter(np.float32(0.7), np.float32(1)) - np.float32(0.7)


@pytest.mark.parametrize("hits,threshold,limit,fault", [
    (([10, 20, 30], [0.9, 0.7, 0.7]), 0.6, None, None),
    (([10, 20, 30], [0.9, 0.7, 0.7]), 0.7, None, None),       # a score equal to the threshold is a hit
    (([10], [0.9]), 0.7, None, "missing"),                    # ... and leaving it out is a fault
    (([10, 30], [0.9, 0.7]), 0.6, None, "missing"),
    (([10, 20, 30, 40], [0.9, 0.7, 0.7, 0.5]), 0.6, None, "do not reach"),
    (([10, 20, 30], [0.9, np.float32(0.7) + ULP, 0.7]), 0.6, None, "wrong scores"),
    (([10, 20, 30], [0.9, np.float32(0.7) - ULP, 0.7]), 0.6, None, "wrong scores"),
    (([10, 20, 20, 30], [0.9, 0.7, 0.7, 0.7]), 0.6, None, "twice"),
    (([20, 10, 30], [0.7, 0.9, 0.7]), 0.6, None, "sorted"),
    (([10, 99], [0.9, 0.7]), 0.6, None, "unknown"),
    (([10, 30], [0.9, 0.7]), 0.0, 2, None),                   # either 0.7 may fill the last place
    (([10, 40], [0.9, 0.5]), 0.0, 2, "top-2"),
    (([10, 20, 30], [0.9, 0.7, 0.7]), 0.0, 2, "limit"),       # a list must stop at the limit (batch too)
    (([10], [0.9]), 0.6, 2, "at least 2"),
    (([10, 20, 30], [0.9, 0.7, 0.7]), 0.7, 5, None),          # fewer hits than the limit: all of them
])
def test_checker_catches_each_fault(hits, threshold, limit, fault):
    rows, ref = _ref()
    got = check_hits(ref, rows, np.array(hits[0]), np.array(hits[1], dtype=np.float32), threshold, limit)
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
    assert check_hits(near, rows, *hits, 0.6, None, tol=1e-6) == []
    assert check_hits(ref, rows, *hits, 0.6, None, tol=1e-6) != []


def test_checker_memo_shared_across_searches():
    """One memo serves the searches of one query: a later search with a larger limit or another tolerance
    must not be checked against figures kept for an earlier one."""
    rows, ref = _ref()
    memo: dict = {}
    assert check_hits(ref, rows, np.array([10]), np.array([0.9], dtype=np.float32), 0.0, 1, memo=memo) == []
    got = check_hits(ref, rows, np.array([10, 20, 30]), np.array([0.9, 0.7, 0.7], dtype=np.float32), 0.0, 4,
                     memo=memo)
    assert any("at least 4" in p for p in got), got
    assert check_hits(ref, rows, np.array([10, 20, 30, 40]), np.array([0.9, 0.7, 0.7, 0.5], dtype=np.float32),
                      0.0, 4, memo=memo) == []
