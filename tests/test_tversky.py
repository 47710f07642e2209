"""Tversky searches of kestrel.Database against a numpy brute force that computes the same score independently:
c / (c + alpha (a - c) + beta (b - c)) in float64, rounded once to float32, 0 when c = 0, a hit when it is at
least float32(threshold); the hits best first, equal scores by bin (best bin bound first, then the popcount
nearer the query's, then the smaller popcount) and member order. Threshold and top-k, memory and disk, single
and batch, on a database with loose clusters, one-member clusters, runs of equal fingerprints, records no
cluster holds and a bin never clustered (test_disk_topk.write_db). Weights 1, 1 are the Tanimoto search."""
import math

import numpy as np
import pytest

import kestrel
import kestrelLib
from test_disk_topk import BITS, expected_list, file_members, write_db

WEIGHTS = [(0.5, 0.5), (1.0, 0.0), (0.0, 1.0), (0.9, 0.1), (0.1, 0.9), (2.0, 0.5), (1.0, 1.0)]
THRESHOLDS = [0.0, 0.45, 0.8]


def tversky32(common, a, b, alpha, beta):
    c = np.asarray(common, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = c / (c + alpha * (a - c) + beta * (b - c))
    return np.where(c == 0, 0.0, ratio).astype(np.float32)


def expected_tversky(members, q, threshold, k, alpha, beta):
    a = int(q.sum())
    t = np.float32(threshold)
    rows = []
    for p, (ids, bits) in members.items():
        bound = float(tversky32(min(a, p), a, p, alpha, beta))
        scores = tversky32(bits.astype(np.int64) @ q.astype(np.int64), a, p, alpha, beta)
        rows += [(-float(s), -bound, abs(p - a), p, pos, ids[pos]) for pos, s in enumerate(scores) if s >= t]
    rows.sort()
    return [(r[5], -r[0]) for r in rows[:k]]


def as_pairs(result):
    return [(str(i), float(s)) for i, s in zip(result["id"], result["score"])]


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    path = write_db(tmp_path_factory.mktemp("tversky") / "db.h5")
    members = file_members(path)
    rng = np.random.default_rng(11)
    stored = np.concatenate([bits for _, bits in members.values()])
    queries = [stored[i] for i in rng.choice(len(stored), 3, replace=False)]
    queries += [stored[i] ^ (rng.random(BITS) < 0.02) for i in rng.choice(len(stored), 3, replace=False)]
    queries += [(rng.random(BITS) < d) for d in (0.04, 0.2)]
    queries.append(np.zeros(BITS, np.uint8))  # every record scores 0
    queries = [np.asarray(q, np.uint8) for q in queries]
    dbs = {mode: kestrel.Database(path, mode=mode, verbose=False) for mode in ("memory", "disk")}
    yield members, queries, dbs
    for db in dbs.values():
        db.close()


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("alpha,beta", WEIGHTS)
def test_search_and_top_k_equal_brute_force(setup, mode, alpha, beta):
    """Every limit from 1 past the number of records (cutting through runs of equal scores): the same IDs,
    float32 scores and order as the brute force; weights 1, 1 give the Tanimoto search's lists bit for bit."""
    members, queries, dbs = setup
    db = dbs[mode]
    total = sum(len(ids) for ids, _ in members.values())
    tanimoto = (alpha, beta) == (1.0, 1.0)
    for qi, q in enumerate(queries):
        for t in THRESHOLDS:
            if tanimoto:
                full = expected_list(members, q, t, total + 1)
            else:
                full = expected_tversky(members, q, t, total + 1, alpha, beta)
            for k in (1, 3, 10, 150, None):
                want = full if k is None else full[:k]
                got = db.search(q, t, k, alpha=alpha, beta=beta)
                assert got["score"].dtype == np.float32
                assert as_pairs(got) == want, (qi, t, k)
                if tanimoto:
                    assert as_pairs(db.search(q, t, k)) == want
            assert as_pairs(db.top_k(q, 10, t, alpha=alpha, beta=beta)) == full[:10]


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("alpha,beta", [(0.5, 0.5), (0.9, 0.1), (2.0, 0.5)])
def test_search_many_gives_each_query_its_single_list(setup, mode, alpha, beta):
    """A batch (on all cores, queries repeated and in mixed popcount order) gives every query the list the
    brute force gives it."""
    members, queries, dbs = setup
    batch = queries[::-1] + queries
    for t, k in ((0.45, None), (0.0, 7), (0.8, 1)):
        lists = dbs[mode].search_many(batch, t, k, alpha=alpha, beta=beta)
        assert len(lists) == len(batch)
        for q, got in zip(batch, lists):
            full = expected_tversky(members, q, t, 10**6, alpha, beta)
            assert as_pairs(got) == (full if k is None else full[:k])


def test_lean_column_index_gives_the_same_lists(setup):
    """The memory engine whose rare bits are member lists (column_index=False) counts through the other form of
    the index: the same lists as the brute force."""
    members, queries, dbs = setup
    engine = kestrelLib.FPSearchEngineBase(dbs["memory"].path, "memory", column_index=False)
    try:
        for alpha, beta in ((0.5, 0.5), (0.9, 0.1), (0.0, 1.0)):
            for q in queries:
                for t, k in ((0.45, 2**31 - 1), (0.0, 10)):
                    got = kestrelLib.search_packed(engine, np.packbits(q), t, k, alpha=alpha, beta=beta)
                    assert got == expected_tversky(members, q, t, k, alpha, beta)
    finally:
        engine.close()


BAD_WEIGHTS = [
    ({"alpha": -0.1}, ValueError, "alpha must be finite and at least 0"),
    ({"beta": -1}, ValueError, "beta must be finite and at least 0"),
    ({"alpha": math.nan}, ValueError, "alpha must be finite"),
    ({"beta": math.inf}, ValueError, "beta must be finite"),
    ({"alpha": -math.inf}, ValueError, "alpha must be finite"),
    ({"alpha": 0, "beta": 0.0}, ValueError, "alpha and beta must not both be 0"),
    ({"alpha": "0.5"}, TypeError, "alpha must be a number"),
    ({"beta": None}, TypeError, "beta must be a number"),
    ({"alpha": True}, TypeError, "alpha must be a number"),
    ({"beta": [1.0]}, TypeError, "beta must be a number"),
]
CALLS = {
    "search": lambda db, q, w: db.search(q, 0.5, **w),
    "top_k": lambda db, q, w: db.top_k(q, 5, **w),
    "search_many": lambda db, q, w: db.search_many([q, q], 0.5, **w),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("weights,error,message", BAD_WEIGHTS)
def test_bad_weights_are_refused_naming_the_weight(setup, call, weights, error, message):
    _, queries, dbs = setup
    with pytest.raises(error, match=message):
        CALLS[call](dbs["disk"], queries[0], weights)


def test_packed_searches_check_weights_themselves(setup):
    """kestrelLib refuses bad weights on its own (ValueError naming the weight), for a caller that skips the
    package's checks; numpy numbers and ints are taken as weights."""
    members, queries, dbs = setup
    engine = dbs["memory"].engine
    packed = np.packbits(queries[0])
    for weights, message in (({"alpha": math.nan}, "alpha must be a finite number"),
                             ({"beta": -2.0}, "beta must be a finite number"),
                             ({"alpha": 0.0, "beta": 0.0}, "alpha and beta must not both be 0")):
        with pytest.raises(ValueError, match=message):
            kestrelLib.search_packed(engine, packed, 0.5, 10, **weights)
        with pytest.raises(ValueError, match=message):
            kestrelLib.batch_search_packed(engine, packed[None, :], 0.5, 10, **weights)
    want = expected_tversky(members, queries[0], 0.5, 10, 1.0, 0.0)
    assert as_pairs(dbs["memory"].search(queries[0], 0.5, 10, alpha=np.float32(1), beta=0)) == want
