"""Search engine: loading, single and batch search, checked against a brute-force scan that uses the same
score rule (the correctly rounded float32 of common / union); edge cases of the bounds; loading of broken
files; the engine's Python lifecycle.

The whole file also runs at every lower kernel level the processor supports (test_kernels.py starts it with
KESTREL_KERNEL_LEVEL set)."""
import gc
import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import kestrelLib

BITS = 1024
UNLIMITED = 2**31 - 1
THRESHOLDS = [0.0, 0.3, 0.5, 0.7, 0.75, 0.8, 0.9, 0.95, 1.0]
MODES = ["memory", "disk"]


def score32(common, union):
    """common / union correctly rounded to float32 (both counts are exact in float32 below 2^24, and one
    float32 division rounds once); 0 / 0 scores 0."""
    common, union = np.asarray(common, dtype=np.float32), np.asarray(union, dtype=np.float32)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(union == 0, np.float32(0), common / union).astype(np.float32)


def to_text(row) -> str:
    return (np.asarray(row, dtype=np.uint8) + ord("0")).tobytes().decode()


def prefix_bits(n, width=BITS):
    row = np.zeros(width, dtype=np.uint8)
    row[:n] = 1
    return row


def build_db(path, ids, bits, cluster_threshold=0.5, fp_size=BITS):
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=fp_size, cluster_threshold=cluster_threshold)
    store.append_fingerprints([(i, to_text(r), "C") for i, r in zip(ids, bits)])
    store.perform_clustering_write()
    store.close()
    return str(path)


def clustered_bits(seed=7, centers=40, per_center=70, loose=300):
    """Members are centers with a few bits flipped; densities differ between centers, and some loose
    fingerprints of mixed density belong to no center."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(centers):
        density = [0.03, 0.08, 0.15, 0.3][c % 4]
        center = rng.random(BITS) < density
        for _ in range(per_center):
            flips = rng.random(BITS) < rng.choice([0.005, 0.02, 0.05])
            rows.append(center ^ flips)
    for _ in range(loose):
        rows.append(rng.random(BITS) < rng.choice([0.02, 0.1, 0.25]))
    bits = np.array(rows, dtype=np.uint8)
    bits = bits[bits.sum(1) > 0]  # records of popcount 0 are never clustered, hence never found
    return bits


def all_scores(bits, qbits):
    """The score of every stored fingerprint against the query, by the score rule."""
    a = int(qbits.sum())
    b = bits.sum(1).astype(np.int64)
    c = bits.astype(np.int64) @ qbits.astype(np.int64)
    return score32(c, a + b - c)


def hits_of(scores, ids, threshold):
    keep = np.nonzero(scores >= np.float32(threshold))[0]
    return {ids[i]: float(scores[i]) for i in keep}


def brute_force(bits, ids, qbits, threshold):
    """Every stored molecule scoring >= threshold, as {id: score}."""
    return hits_of(all_scores(bits, qbits), ids, threshold)


class Db:
    def __init__(self, path, ids, bits, queries):
        self.path, self.ids, self.bits, self.queries = path, ids, bits, queries
        self.texts = [to_text(q) for q in queries]
        self.scores = [all_scores(bits, q) for q in queries]

    def expected(self, qi, threshold):
        return hits_of(self.scores[qi], self.ids, threshold)


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    bits = clustered_bits()
    ids = [f"m{i}" for i in range(len(bits))]
    path = build_db(tmp_path_factory.mktemp("search") / "db.h5", ids, bits)
    rng = np.random.default_rng(99)
    queries = [bits[5], bits[800], bits[2000]]  # stored fingerprints (exact matches)
    queries += [bits[i] ^ (rng.random(BITS) < 0.02) for i in (10, 1500, 2500)]  # near a center
    queries += [(rng.random(BITS) < d).astype(np.uint8) for d in (0.05, 0.12, 0.3)]  # unrelated
    queries += [np.zeros(BITS, dtype=np.uint8)]  # empty query: scores 0 everywhere
    return Db(path, ids, bits, [np.asarray(q, dtype=np.uint8) for q in queries])


@pytest.fixture(scope="module", params=MODES + ["memory-lean"])
def engine(request, db):
    """Each engine variant: memory with its column index, disk, and memory without the index (flat counts)."""
    if request.param == "memory-lean":
        e = kestrelLib.FPSearchEngineBase(db.path, "memory", column_index=False)
    else:
        e = kestrelLib.FPSearchEngineBase(db.path, request.param)
    yield e
    e.close()


def assert_sorted_desc(hits):
    scores = [s for _, s in hits]
    assert scores == sorted(scores, reverse=True)


# ---------------------------------------------------------------------------------------------- exactness


@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_unlimited_search_returns_exactly_the_brute_force_hits(engine, db, threshold):
    for qi, text in enumerate(db.texts):
        hits = engine._search(text, threshold, UNLIMITED)
        expected = db.expected(qi, threshold)
        assert len(hits) == len(dict(hits)), "a molecule was reported twice"
        assert dict(hits) == expected
        assert_sorted_desc(hits)


@pytest.mark.parametrize("limits", [1, 10])
@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_limited_search_returns_the_best_scores(engine, db, threshold, limits):
    for qi, text in enumerate(db.texts):
        hits = engine._search(text, threshold, limits)
        expected = db.expected(qi, threshold)
        assert [s for _, s in hits] == sorted(expected.values(), reverse=True)[:limits]
        for mol_id, score in hits:
            assert expected[mol_id] == score


@pytest.mark.parametrize("limits", [0, -1])
def test_limit_zero_or_negative_returns_nothing(engine, db, limits):
    for threshold in (0.0, 0.5, 1.0):
        assert engine._search(db.texts[0], threshold, limits) == []


def test_memory_and_disk_engines_agree(db):
    memory = kestrelLib.FPSearchEngineBase(db.path, "memory")
    disk = kestrelLib.FPSearchEngineBase(db.path, "disk")
    try:
        for threshold in (0.3, 0.8):
            for limits in (1, 10, UNLIMITED):
                assert [memory._search(t, threshold, limits) for t in db.texts] == [
                    disk._search(t, threshold, limits) for t in db.texts
                ]
            assert memory._batch_search(db.texts, threshold, 10) == disk._batch_search(db.texts, threshold, 10)
    finally:
        memory.close()
        disk.close()


def assert_same_list(hits, single, context=None):
    """Two answers to one query: the same scores in the same order, and the same hits above the score at
    the cut (of hits tied at the cut, which survive may differ)."""
    assert [s for _, s in hits] == [s for _, s in single], context
    cut = single[-1][1] if single else 2.0
    assert {h for h in hits if h[1] > cut} == {h for h in single if h[1] > cut}, context


@pytest.mark.parametrize("limits", [0, 1, 10, UNLIMITED])
@pytest.mark.parametrize("threshold", [0.0, 0.5, 0.8, 0.9, 1.0])
def test_batch_returns_the_single_search_lists(engine, db, threshold, limits):
    order = list(range(len(db.texts))) + [1, 1]  # repeated texts get their own lists
    texts = [db.texts[qi] for qi in order]
    lists = engine._batch_search(texts, threshold, limits)
    assert len(lists) == len(texts)
    for qi, text, hits in zip(order, texts, lists):
        expected = db.expected(qi, threshold)
        assert len(hits) == len(dict(hits))
        assert all(expected[mol_id] == score for mol_id, score in hits)
        assert_same_list(hits, engine._search(text, threshold, limits), (qi, threshold, limits))
        if limits == UNLIMITED:
            assert dict(hits) == expected
    assert lists[-1] == lists[-2] == lists[1]


def test_batch_of_nothing_and_of_empty_queries(engine):
    assert engine._batch_search([], 0.5, 10) == []
    assert engine._batch_search(["0" * BITS, "0" * BITS], 0.1, 10) == [[], []]


# ------------------------------------------------------------------------------------ bounds at the edges


@pytest.fixture(scope="module")
def prefix_db(tmp_path_factory):
    """Fingerprint p{n} has bits 0..n-1, one per bin; query q{m} = bits 0..m-1 shares min(n, m) bits with it,
    so scores hit the float rounding of n * (1/m) exactly at the thresholds tried."""
    sizes = list(range(1, 49))
    bits = np.array([prefix_bits(n) for n in sizes], dtype=np.uint8)
    ids = [f"p{n}" for n in sizes]
    return Db(build_db(tmp_path_factory.mktemp("prefix") / "prefix.h5", ids, bits), ids, bits, [])


@pytest.mark.parametrize("mode", MODES)
def test_thresholds_equal_to_achievable_scores(prefix_db, mode):
    """Every score a query can reach, used as the threshold: a record scoring exactly the threshold must be
    found, including where (float)n/(float)m rounds below n * (1/m) (e.g. 9/10) and where
    ceilf(m * t) exceeds the common bits of a record that reaches t (e.g. 9 bits of 11)."""
    e = kestrelLib.FPSearchEngineBase(prefix_db.path, mode)
    try:
        for m in range(1, 49):
            q = prefix_bits(m)
            thresholds = {float(score32(min(n, m), max(n, m))) for n in range(1, 49)}
            for t in sorted(thresholds):
                expected = brute_force(prefix_db.bits, prefix_db.ids, q, t)
                assert dict(e._search(to_text(q), t, UNLIMITED)) == expected, (m, t)
                assert dict(e._batch_search([to_text(q)], t, UNLIMITED)[0]) == expected, (m, t)
                top = e._search(to_text(q), t, 1)
                assert [s for _, s in top] == sorted(expected.values(), reverse=True)[:1], (m, t)
    finally:
        e.close()


@pytest.mark.parametrize("mode", MODES)
def test_exact_ratios_reach_their_threshold(prefix_db, mode):
    """Identical fingerprints score exactly 1.0 at every popcount, including 41 and 47, where the product
    41 * float32(1/41) rounds to 0.99999994; 15 bits of a 25-bit query score exactly float32(0.6), where
    15 * float32(1/25) gives 0.59999996."""
    assert np.float32(41) * (np.float32(1) / np.float32(41)) < 1  # the product the rule replaces
    assert np.float32(15) * (np.float32(1) / np.float32(25)) < np.float32(0.6)
    e = kestrelLib.FPSearchEngineBase(prefix_db.path, mode)
    try:
        for n in range(1, 49):
            q = to_text(prefix_bits(n))
            assert e._search(q, 1.0, 10) == [(f"p{n}", 1.0)], n
            assert e._batch_search([q], 1.0, 10) == [[(f"p{n}", 1.0)]], n
        q25 = to_text(prefix_bits(25))
        hits = dict(e._search(q25, 0.6, UNLIMITED))
        assert hits["p15"] == np.float32(0.6) and "p14" not in hits
        assert dict(e._batch_search([q25], 0.6, UNLIMITED)[0]) == hits
    finally:
        e.close()


@pytest.mark.parametrize("mode", MODES)
def test_bins_are_taken_best_bound_first(tmp_path, mode):
    """Query popcount 10 against bins 5, 8, 10, 12, 20 (threshold 0.5): 10, 12, 8, then 5 and 20 tied."""
    sizes = [5, 8, 10, 12, 20, 9]
    ids = [f"p{n}" for n in sizes]
    path = build_db(tmp_path / "bins.h5", ids, [prefix_bits(n) for n in sizes])
    e = kestrelLib.FPSearchEngineBase(path, mode)
    try:
        q = to_text(prefix_bits(10))
        hits = e._search(q, 0.5, UNLIMITED)
        assert [i for i, _ in hits[:4]] == ["p10", "p9", "p12", "p8"]
        assert sorted(i for i, _ in hits[4:]) == ["p20", "p5"]
        assert [s for _, s in hits] == [1.0, float(score32(9, 10)), float(score32(10, 12)), float(score32(8, 10)), 0.5, 0.5]
        # 9/10 reaches 0.9; 8/10 and 10/12 do not.
        assert e._search(q, 0.9, UNLIMITED) == [("p10", 1.0), ("p9", float(score32(9, 10)))]
        assert e._search(q, 0.5, 3) == hits[:3]
    finally:
        e.close()


@pytest.mark.parametrize("mode", MODES)
def test_early_stop_waits_for_a_complete_level(tmp_path, mode):
    """x (bin 20) shares 18 bits with the query and scores 0.818; y (bin 22) shares 19 and scores 0.826,
    but its representative is too weak for the 0.9 level. After level 0.9 one hit >= 0.8 is known, yet the
    better y is still unscanned: the search may stop only on hits at or above a completed level."""
    q = prefix_bits(20)
    x = prefix_bits(18)
    x[[100, 101]] = 1
    y = prefix_bits(19)
    y[[200, 201, 202]] = 1
    path = build_db(tmp_path / "stop.h5", ["x", "y"], [x, y])
    e = kestrelLib.FPSearchEngineBase(path, mode)
    try:
        assert e._search(to_text(q), 0.8, 1) == [("y", float(score32(19, 23)))]
        assert float(score32(19, 23)) > float(score32(18, 22)) >= 0.8
        assert e._batch_search([to_text(q)], 0.8, 1)[0][0] == ("y", float(score32(19, 23)))
    finally:
        e.close()


# ------------------------------------------------------------------------- large bins, ties, exact bounds


def pool_rows(rng, pool, n, count, weights=None):
    """`count` fingerprint rows of BITS bits, each with `n` distinct bits drawn from the positions `pool`
    (with probabilities `weights`)."""
    rows = np.zeros((count, BITS), dtype=np.uint8)
    for r in rows:
        r[rng.choice(pool, n, replace=False, p=weights)] = 1
    return rows


@pytest.fixture(scope="module")
def dense_db(tmp_path_factory):
    """Two bins larger than a 512-member chunk of the column index (popcount 30: 1,500 members, 200 of them
    copies of one fingerprint; popcount 40: 700), with bits from a pool of 90 positions so that scores
    spread over the whole range and many are equal. Queries have popcounts below, between and above the
    bins, and one is the copied fingerprint (200 hits tied at the top). Clustered at 0.4, bin 30 holds about
    a thousand clusters, most of them single records, so that a disk search reads many separate member runs."""
    rng = np.random.default_rng(21)
    pool = rng.choice(BITS, 90, replace=False)

    def pick(n, count):
        return pool_rows(rng, pool, n, count)

    tied = pick(30, 1)[0]
    bits = np.concatenate([pick(30, 1300), np.repeat(tied[None, :], 200, axis=0), pick(40, 700)])
    bits = bits[rng.permutation(len(bits))]
    ids = [f"d{i}" for i in range(len(bits))]
    queries = [pick(n, 1)[0] for n in (20, 30, 35, 40, 55)] + [tied]
    return Db(build_db(tmp_path_factory.mktemp("dense") / "dense.h5", ids, bits, cluster_threshold=0.4),
              ids, bits, queries)


@pytest.mark.parametrize("mode", MODES)
def test_thresholds_at_achieved_scores_and_ties_in_large_bins(dense_db, mode):
    """Thresholds equal to scores that members reach (a bound one step too tight loses exactly those
    members), and limits that cut through runs of equal scores."""
    e = kestrelLib.FPSearchEngineBase(dense_db.path, mode)
    try:
        for qi, text in enumerate(dense_db.texts):
            scores = np.unique(dense_db.scores[qi])[::-1]
            for t in [float(scores[i]) for i in (0, 1, 3, 8, len(scores) // 2)] + [0.0]:
                expected = dense_db.expected(qi, t)
                hits = e._search(text, t, UNLIMITED)
                assert len(hits) == len(dict(hits)) and dict(hits) == expected, (qi, t)
                batch = e._batch_search([text], t, UNLIMITED)[0]
                assert dict(batch) == expected, (qi, t)
                for limits in (1, 10, 150, 250):
                    top = e._search(text, t, limits)
                    assert [s for _, s in top] == sorted(expected.values(), reverse=True)[:limits], (qi, t, limits)
                    assert all(expected[i] == s for i, s in top) and len(dict(top)) == len(top)
                    assert_same_list(e._batch_search([text], t, limits)[0], top, (qi, t, limits))
    finally:
        e.close()


def test_memory_and_disk_agree_on_scores_through_ties(dense_db):
    """With equal scores at the cut the two searches may keep different members, never different scores;
    above the cut they return the same hits, single and batch alike, and every batch list is the single
    search's list of its mode."""
    memory = kestrelLib.FPSearchEngineBase(dense_db.path, "memory")
    disk = kestrelLib.FPSearchEngineBase(dense_db.path, "disk")
    try:
        for limits in (0, 5, 100, 300):
            for threshold in (0.0, 0.5):
                m_batch = memory._batch_search(dense_db.texts, threshold, limits)
                d_batch = disk._batch_search(dense_db.texts, threshold, limits)
                for qi, text in enumerate(dense_db.texts):
                    m, d = memory._search(text, threshold, limits), disk._search(text, threshold, limits)
                    assert_same_list(d, m, (qi, threshold, limits))
                    assert_same_list(m_batch[qi], m, (qi, threshold, limits))
                    assert_same_list(d_batch[qi], d, (qi, threshold, limits))
    finally:
        memory.close()
        disk.close()


# ------------------------------------------------------------------------- top-k: cut-offs and tie order


def memory_visit_order(path):
    """Where the memory search meets each stored molecule: (popcount of its bin, its row among the bin's
    member records as the file holds them, clustered runs first, then the live records appended since)."""
    with h5py.File(path, "r") as f:
        cfp, off = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"])
        place = {}
        for name, g in f["popCountBins"].items():
            p = int(name.rsplit("_", 1)[1])
            runs = []
            if "clusters" in g and "fpArrayInCluster" in g["clusters"]:
                runs.append(g["clusters"]["fpArrayInCluster"][()].reshape(-1, cfp))
            clustered = sum(len(r) for r in runs)
            if "cfpData" in g:
                live = g["cfpData"][()].reshape(-1, cfp)
                live = live[live[:, -1] != 0]
                runs.append(live[clustered:])
            for r, rec in enumerate(np.concatenate(runs) if runs else []):
                place[rec[:off].tobytes().split(b"\0")[0].decode()] = (p, r)
    return place


def ranked_top(db, place, qi, threshold, limits):
    """The brute-force top `limits`: best score first; of equal scores the one whose bin has the better bound
    (the nearer popcount of two equal bounds), then the earlier member of the bin."""
    q = int(db.queries[qi].sum())

    def bin_rank(p):
        return (-float(score32(min(p, q), max(p, q))), abs(p - q))

    hits = db.expected(qi, threshold)
    order = sorted(hits, key=lambda i: (-hits[i], bin_rank(place[i][0]), place[i][1]))
    return [(i, hits[i]) for i in order[:limits]]


@pytest.fixture(scope="module")
def tied_db(tmp_path_factory):
    """Bins of 600 to 1,300 members (more than one 512-member block) drawn from 40 bit positions, so that
    scores repeat in long runs and a cut-off falls inside a run, plus 300 copies of one fingerprint; then one
    lone member is moved to another popcount by an update, leaving its bin without members."""
    rng = np.random.default_rng(5)
    pool = rng.choice(BITS, 40, replace=False)

    def pick(n, count):
        return pool_rows(rng, pool, n, count)

    copy = pick(12, 1)[0]
    lone = pick(3, 1)[0]
    bits = np.concatenate([pick(12, 1000), np.repeat(copy[None, :], 300, axis=0), pick(14, 600), pick(9, 700), [lone]])
    bits = bits[rng.permutation(len(bits))]
    ids = [f"t{i}" for i in range(len(bits))]
    path = build_db(tmp_path_factory.mktemp("tied") / "tied.h5", ids, bits, cluster_threshold=0.3)
    moved = int(np.nonzero(bits.sum(1) == 3)[0][0])
    bits[moved] = pick(20, 1)[0]
    store = kestrelLib.FingerprintStore(path, mode="a")
    store.update_fingerprints([(ids[moved], to_text(bits[moved]), "C")])
    store.close()
    place = memory_visit_order(path)
    queries = [copy, pick(12, 1)[0], pick(9, 1)[0], pick(30, 1)[0], pick(3, 1)[0],
               (rng.random(BITS) < 0.5).astype(np.uint8)]
    return Db(path, ids, bits, queries), place


@pytest.mark.parametrize("column_index", [True, False])
def test_top_k_is_the_brute_force_top_in_visit_order(tied_db, column_index):
    """k = 1, cut-offs inside runs of equal scores, k around and above the number of molecules, a bin left
    without members: single and batch lists equal the brute-force ranking, ties kept in the order the search
    visits the members (bins best bound first, members in bin order)."""
    db, place = tied_db
    with h5py.File(db.path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        assert not f["popCountBins/popCountBin_3/cfpData"][()].reshape(-1, cfp)[:, -1].any()
    e = kestrelLib.FPSearchEngineBase(db.path, "memory", column_index=column_index)
    n, cut_in_ties = len(db.ids), 0
    try:
        for threshold in (0.0, 0.4):
            ranked = [ranked_top(db, place, qi, threshold, UNLIMITED) for qi in range(len(db.texts))]
            for limits in (1, 7, 100, 650, n - 1, n, n + 1, UNLIMITED):
                batch = e._batch_search(db.texts, threshold, limits)
                for qi, text in enumerate(db.texts):
                    want = ranked[qi][:limits]
                    assert e._search(text, threshold, limits) == want, (qi, threshold, limits)
                    assert batch[qi] == want, (qi, threshold, limits)
                    cut_in_ties += 0 < limits < len(ranked[qi]) and ranked[qi][limits - 1][1] == ranked[qi][limits][1]
    finally:
        e.close()
    assert cut_in_ties > 10  # the fixture puts cut-offs inside runs of equal scores


@pytest.mark.parametrize("mode", MODES)
def test_a_tie_at_the_cut_goes_to_the_earlier_bin_found_later(tmp_path, mode):
    """Bins 10 and 40 have the same bound for a query of 20 bits (0.5; bin 10 is nearer, so first). Bin 10's
    first 600 members share nothing with the query; the 5 appended after them (unclustered, past its first
    block) are halves of it. Bin 40's members all hold the query and score 0.5 too, so a search that counts
    the first block of both bins before the rest holds `limits` of bin 40 at 0.5 first: bin 10 may still
    not be passed over at that cut-off, since its later members rank before them."""
    rng = np.random.default_rng(11)
    q = prefix_bits(20)

    def rows(count, fixed, n_random):
        out = np.zeros((count, BITS), dtype=np.uint8)
        for r in out:
            r[fixed] = 1
            r[100 + rng.choice(BITS - 100, n_random, replace=False)] = 1
        return out

    far, wide = rows(600, [], 10), rows(600, np.arange(20), 20)
    halves = np.zeros((5, BITS), dtype=np.uint8)
    for r in halves:
        r[rng.choice(20, 10, replace=False)] = 1
    bits = np.concatenate([far, wide, halves])
    ids = [f"f{i}" for i in range(600)] + [f"w{i}" for i in range(600)] + [f"h{i}" for i in range(5)]
    path = build_db(tmp_path / "tie.h5", ids[:1200], bits[:1200])
    store = kestrelLib.FingerprintStore(path, mode="a")
    store.append_fingerprints([(i, to_text(r), "C") for i, r in zip(ids[1200:], halves)])
    store.close()
    db = Db(path, ids, bits, [q])
    place = memory_visit_order(path)
    assert all(place[f"h{i}"] == (10, 600 + i) for i in range(5))
    e = kestrelLib.FPSearchEngineBase(path, mode)
    try:
        for threshold in (0.0, 0.5):
            for limits in (1, 3, 5, 6, 520, 1300):
                want = ranked_top(db, place, 0, threshold, limits)
                assert want[0][1] == 0.5 and want[0][0].startswith("h")
                assert e._search(db.texts[0], threshold, limits) == want, (threshold, limits)
                assert e._batch_search(db.texts, threshold, limits)[0] == want, (threshold, limits)
    finally:
        e.close()


# ------------------------------------------------------------------------------------------------ queries


@pytest.mark.parametrize(
    "query, message",
    [
        ("1" * (BITS + 1), "1025 characters"),
        ("01" * 10 + "2", "position 20"),
        ("0 1", "position 1"),
    ],
)
def test_bad_query_text_raises_value_error(engine, db, query, message):
    with pytest.raises(ValueError, match=message):
        engine._search(query, 0.5, 10)
    with pytest.raises(ValueError, match="query 1"):
        engine._batch_search([db.texts[0], query], 0.5, 10)
    assert engine._search(db.texts[0], 0.5, 1)  # the engine is still usable


def test_search_rejects_keywords(engine, db):
    with pytest.raises(TypeError):
        engine._search(query=db.texts[0], threshold=0.5, limits=1)
    with pytest.raises(TypeError):
        engine._batch_search(queries=[db.texts[0]], threshold=0.5, limits=1)


# ------------------------------------------------------------------------------------- engine lifecycle


def test_missing_file_raises_module_file_not_found_error(tmp_path):
    path = str(tmp_path / "nope.h5")
    with pytest.raises(kestrelLib.FileNotFoundError) as info:
        kestrelLib.FPSearchEngineBase(filename=path, mode="memory")
    assert isinstance(info.value, FileNotFoundError)
    assert str(info.value) == f"Database file not found: '{path}'"


def test_fp_store_identity_keep_alive_and_close(db):
    e = kestrelLib.FPSearchEngineBase(db.path)
    store = e.fp_store
    assert e.fp_store is store
    assert store.num_mols == e.num_mols == len(db.bits)
    del e
    gc.collect()
    assert store.num_mols == len(db.bits)  # the store keeps its engine alive

    e = kestrelLib.FPSearchEngineBase(db.path, "disk")
    store = e.fp_store
    e.close()
    e.close()  # harmless
    assert e.fp_store is None
    for call in (lambda: e._search(db.texts[0], 0.5, 1), lambda: e._batch_search(db.texts, 0.5, 1),
                 lambda: e.num_mols):
        with pytest.raises(RuntimeError, match="closed"):
            call()
    with pytest.raises(RuntimeError, match="closed"):
        store.magic_number_exists()  # the store object survives the close and reports it
    del e
    gc.collect()
    with pytest.raises(RuntimeError, match="closed"):
        store.get_smiles_for_id("m0")


@pytest.mark.parametrize("first, second", [("memory", "disk"), ("disk", "disk"), ("disk", "memory")])
def test_two_engines_on_one_file_are_independent(db, first, second):
    a = kestrelLib.FPSearchEngineBase(db.path, first)
    b = kestrelLib.FPSearchEngineBase(db.path, second)
    try:
        expected = b._search(db.texts[3], 0.3, UNLIMITED)
        a.close()  # must not close anything that belongs to the other engine's store
        assert b._search(db.texts[3], 0.3, UNLIMITED) == expected
        assert b.fp_store.magic_number_exists()
    finally:
        a.close()
        b.close()


def test_engine_store_cannot_be_reloaded_under_the_engine(db):
    e = kestrelLib.FPSearchEngineBase(db.path)
    try:
        with pytest.raises(RuntimeError, match="search engine"):
            e.fp_store.load_data_in_memory(True)
        assert e._search(db.texts[0], 0.9, 1)[0][1] == 1.0
    finally:
        e.close()


def test_plain_store_loads_twice(db):
    """A second load replaces the first (the sanitizer run checks that the first load's data is released)."""
    store = kestrelLib.FingerprintStore(db.path, mode="r")
    store.load_data_in_memory(False)
    store.load_data_in_memory(True)
    assert store.magic_number_exists() and store.num_mols == len(db.bits)
    store.close()
    with pytest.raises(RuntimeError, match="closed"):
        store.load_data_in_memory(False)


@pytest.mark.parametrize("mode, reads_file", [("disk", True), ("memory", False), ("", False), ("Disk", False),
                                              ("disk ", False)])
def test_only_disk_mode_reads_members_from_the_file(db, mode, reads_file):
    e = kestrelLib.FPSearchEngineBase(db.path, mode)
    try:
        e.fp_store.close()  # memory engines keep answering; the disk engine needs the file
        if reads_file:
            with pytest.raises(RuntimeError, match="closed"):
                e._search(db.texts[0], 0.5, 10)
        else:
            assert e._search(db.texts[0], 0.9, 1)[0][1] == 1.0
    finally:
        e.close()


# ------------------------------------------------------------------------------------ broken files


@pytest.fixture(scope="module")
def small_db(tmp_path_factory):
    bits = clustered_bits(seed=3, centers=4, per_center=40, loose=20)
    ids = [f"s{i}" for i in range(len(bits))]
    return Db(build_db(tmp_path_factory.mktemp("small") / "small.h5", ids, bits), ids, bits, [])


def _bin_with_clusters(f, min_clusters=2):
    for name, grp in f["popCountBins"].items():
        if "clusters" in grp and grp["clusters/clusterIDs"].shape[0] >= min_clusters:
            return name
    raise AssertionError("no bin with enough clusters")


def _set_end(f, name, k, value):
    ds = f[f"popCountBins/{name}/clusters/clusterFP"]
    cfp = int(f.attrs["CFPSize"])
    ds[k * cfp] = value


def _replace(f, path, data):
    del f[path]
    f.create_dataset(path, data=np.asarray(data, dtype=np.uint64), maxshape=(None,), chunks=True)


def _mut_end_not_multiple(f, name):
    _set_end(f, name, 0, int(f[f"popCountBins/{name}/clusters/clusterFP"][0]) - 1)


def _mut_end_decreasing(f, name):
    _set_end(f, name, 1, int(f[f"popCountBins/{name}/clusters/clusterFP"][0]))


def _mut_end_past_members(f, name):
    n = f[f"popCountBins/{name}/clusters/fpArrayInCluster"].shape[0]
    k = f[f"popCountBins/{name}/clusters/clusterIDs"].shape[0]
    _set_end(f, name, k - 1, n + int(f.attrs["CFPSize"]))


def _mut_short_cluster_fp(f, name):
    path = f"popCountBins/{name}/clusters/clusterFP"
    _replace(f, path, f[path][: -int(f.attrs["CFPSize"])])


def _mut_short_members(f, name):
    path = f"popCountBins/{name}/clusters/fpArrayInCluster"
    _replace(f, path, f[path][: -int(f.attrs["CFPSize"])])


def _mut_no_cluster_fp(f, name):
    del f[f"popCountBins/{name}/clusters/clusterFP"]


def _mut_no_bin(f, name):
    del f[f"popCountBins/{name}"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "mutate, message",
    [
        (_mut_end_not_multiple, "BIN: cluster 0 ends at word"),
        (_mut_end_decreasing, "BIN: cluster 1 ends at word"),
        (_mut_end_past_members, "BIN: cluster"),
        (_mut_short_cluster_fp, 'BIN: "clusterFP" holds'),
        (_mut_short_members, "BIN: "),
        (_mut_no_cluster_fp, 'BIN: .* "clusterFP" is missing'),
        (_mut_no_bin, "The following path in h5 file does not exist: BIN!"),
    ],
)
def test_broken_cluster_data_is_refused_at_loading(small_db, tmp_path, mode, mutate, message):
    path = str(tmp_path / "broken.h5")
    shutil.copy(small_db.path, path)
    with h5py.File(path, "r+") as f:
        name = _bin_with_clusters(f)
        mutate(f, name)
    with pytest.raises(RuntimeError, match=message.replace("BIN", name)) as info:
        kestrelLib.FPSearchEngineBase(path, mode)
    assert str(info.value).endswith("Please rebuild the file!")


@pytest.mark.parametrize("mode", MODES)
def test_member_with_wrong_popcount_word_is_reported(small_db, tmp_path, mode):
    path = str(tmp_path / "member.h5")
    shutil.copy(small_db.path, path)
    with h5py.File(path, "r+") as f:
        name = _bin_with_clusters(f)
        members = f[f"popCountBins/{name}/clusters/fpArrayInCluster"]
        cfp = int(f.attrs["CFPSize"])
        members[cfp - 1] = 10**6  # would index far outside the reciprocal table
        first = members[:cfp]
        fp_words = first[int(f.attrs["molIdOffset"]):cfp - 1]
    query = "".join(format(int(w), "064b") for w in fp_words)  # the record itself: its cluster gets scanned
    if mode == "memory":
        with pytest.raises(RuntimeError, match=f"{name}: member record 0 has popcount 1000000"):
            kestrelLib.FPSearchEngineBase(path, mode)
    else:
        e = kestrelLib.FPSearchEngineBase(path, mode)
        try:
            with pytest.raises(RuntimeError, match="Please rebuild the file!"):
                e._search(query, 0.0, UNLIMITED)
            # In a batch the error is met on a worker thread and reaches the caller the same way.
            with pytest.raises(RuntimeError, match="Please rebuild the file!"):
                e._batch_search([query] * 5, 0.0, UNLIMITED)
            assert e._batch_search([], 0.0, 10) == []
        finally:
            e.close()


# ------------------------------------------------------------------------- rows of every density in a block


@pytest.fixture(scope="module")
def skewed_db(tmp_path_factory):
    """Two bins of 1,200 members (popcount 16 and 18: two full 512-member blocks of the column index and a
    part-filled one each) whose bits follow a steep power law over 400 positions, as folded fingerprints
    do: within one block some bits are in no member, some in a few, some in a few dozen and some in hundreds,
    so the memory engine keeps rows of every kind it has (empty, listed, whole) side by side. Queries are
    members, members with bits moved, a query of common bits only and one of rare bits only."""
    rng = np.random.default_rng(33)
    positions = rng.choice(BITS, 400, replace=False)
    weights = 1.0 / np.arange(1, 401) ** 1.3
    weights /= weights.sum()

    def pick(n, count):
        return pool_rows(rng, positions, n, count, weights)

    bits = np.concatenate([pick(16, 1200), pick(18, 1200)])
    ids = [f"s{i}" for i in range(len(bits))]
    queries = [bits[3], bits[700], bits[2399]]
    for i in (40, 1300):
        moved = bits[i].copy()
        on = np.nonzero(moved)[0]
        off = np.setdiff1d(positions, on)
        moved[rng.choice(on, 3, replace=False)] = 0
        moved[rng.choice(off, 3, replace=False)] = 1
        queries.append(moved)
    common, rare = np.zeros(BITS, dtype=np.uint8), np.zeros(BITS, dtype=np.uint8)
    common[positions[:17]] = 1
    rare[positions[150:170]] = 1
    queries += [common, rare]
    return Db(build_db(tmp_path_factory.mktemp("skewed") / "skewed.h5", ids, bits), ids, bits, queries)


def test_skewed_blocks_hold_rows_of_every_density(skewed_db):
    """The fixture does what it is for: some block has bits in no member, in 1 to 11, in 12 to 31 and in 32
    or more of its members (the kinds of row the memory engine keeps differently)."""
    counts = []
    for start in (0, 1200):
        for b in range(start, start + 1200, 512):
            counts.append(skewed_db.bits[b:min(b + 512, start + 1200)].sum(0))
    counts = np.concatenate(counts)
    for low, high in ((0, 0), (1, 11), (12, 31), (32, 512)):
        assert ((counts >= low) & (counts <= high)).sum() >= 20, (low, high)


@pytest.mark.parametrize("mode,column_index", [("memory", True), ("memory", False), ("disk", True)])
def test_skewed_blocks_search_as_the_brute_force(skewed_db, mode, column_index):
    """Every hit at thresholds equal to achieved scores, and top-k lists, as the brute force gives them (the
    memory engine with every row whole and with the rows of rare bits as lists)."""
    e = kestrelLib.FPSearchEngineBase(skewed_db.path, mode, column_index=column_index)
    try:
        for qi, text in enumerate(skewed_db.texts):
            scores = np.unique(skewed_db.scores[qi])[::-1]
            for t in [float(scores[i]) for i in (0, 1, 4, len(scores) // 3)] + [0.0]:
                expected = skewed_db.expected(qi, t)
                hits = e._search(text, t, UNLIMITED)
                assert len(hits) == len(expected) and dict(hits) == expected, (qi, t)
                assert dict(e._batch_search([text], t, UNLIMITED)[0]) == expected, (qi, t)
                for limits in (1, 10, 300):
                    top = e._search(text, t, limits)
                    assert [s for _, s in top] == sorted(expected.values(), reverse=True)[:limits], (qi, t, limits)
                    assert all(expected[i] == s for i, s in top) and len(dict(top)) == len(top)
    finally:
        e.close()
