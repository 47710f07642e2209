"""Records that no cluster holds yet (appended and not clustered: by a caller that clusters later, or a write
killed between its append and its clustering) are searched exactly, in memory and disk mode, single, top-k
and batch, and the next write that clusters takes them in. Answers are checked against a brute force, the
file with h5py."""
import h5py
import numpy as np
import pytest

import kestrelLib
from test_search import UNLIMITED, all_scores, clustered_bits, hits_of, to_text

BITS = 1024
ENGINES = ["memory", "disk", "memory-lean"]


def open_engine(path, kind):
    if kind == "memory-lean":
        return kestrelLib.FPSearchEngineBase(str(path), "memory", column_index=False)
    return kestrelLib.FPSearchEngineBase(str(path), kind)


def triples(ids, bits):
    return [(i, to_text(r), "C") for i, r in zip(ids, bits)]


def bin_states(path):
    """popcount -> (live records in "cfpData", records in "fpArrayInCluster", threshold attribute or None)."""
    out = {}
    with h5py.File(path, "r") as f:
        CFP = int(f.attrs["CFPSize"])
        for name, b in f["popCountBins"].items():
            recs = b["cfpData"][:].reshape(-1, CFP) if "cfpData" in b else np.zeros((0, CFP), np.uint64)
            members = b["clusters/fpArrayInCluster"].size // CFP if "clusters/fpArrayInCluster" in b else 0
            out[int(name.split("_")[1])] = (int((recs[:, -1] != 0).sum()), members,
                                             b.attrs.get("innerClusteringThreshold"))
    return out


def unclustered(path):
    return {p for p, (live, members, _) in bin_states(path).items() if live != members}


# Each state: how the store was written. `bits` rows 0..1499 go in first, the rest after; "update" moves
# 100 stored molecules to other bins (leaving vacated records) and is clustered, as every update is.
STATES = {
    "never clustered": ["append all"],
    "clustered, then appended": ["append first", "cluster", "append rest"],
    "clustered, appended twice": ["append first", "cluster", "append rest/2", "append rest/2b"],
    "updated (vacated records), then appended": ["append first", "cluster", "update", "append rest"],
}


class Store:
    def __init__(self, path, ids, bits):
        self.path, self.ids, self.bits = path, ids, bits


def write_state(path, steps, rng_seed=3):
    bits = clustered_bits(seed=11)
    rng = np.random.default_rng(rng_seed)
    ids = [f"m{i}" for i in range(len(bits))]
    first, rest = slice(0, 1500), slice(1500, None)
    half = 1500 + (len(bits) - 1500) // 2
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS, cluster_threshold=0.5)
    for step in steps:
        if step == "append all":
            store.append_fingerprints(triples(ids, bits))
        elif step == "append first":
            store.append_fingerprints(triples(ids[first], bits[first]))
        elif step == "append rest":
            store.append_fingerprints(triples(ids[rest], bits[rest]))
        elif step == "append rest/2":
            store.append_fingerprints(triples(ids[1500:half], bits[1500:half]))
        elif step == "append rest/2b":
            store.append_fingerprints(triples(ids[half:], bits[half:]))
        elif step == "cluster":
            store.perform_clustering_write()
        elif step == "update":
            chosen = rng.choice(1500, 100, replace=False)
            for i in chosen:
                row = bits[i].copy()
                row[rng.choice(BITS, 3, replace=False)] ^= 1
                if row.sum() == 0:
                    row[0] = 1
                bits[i] = row
            store.update_fingerprints(triples([ids[i] for i in chosen], bits[chosen]))
    store.close()
    return Store(path, ids, bits)


@pytest.fixture(scope="module", params=list(STATES))
def written(request, tmp_path_factory):
    return write_state(tmp_path_factory.mktemp("unclustered") / "db.h5", STATES[request.param])


def queries_of(db):
    rng = np.random.default_rng(5)
    qs = [db.bits[i] for i in (3, 1499, 1500, len(db.bits) - 1)]  # stored: clustered and unclustered
    qs += [db.bits[i] ^ (rng.random(BITS) < 0.02) for i in (100, 1700, 2600)]
    qs += [(rng.random(BITS) < 0.1).astype(np.uint8)]
    return [np.asarray(q, dtype=np.uint8) for q in qs]


@pytest.mark.parametrize("kind", ENGINES)
def test_unclustered_records_are_searched_exactly(written, kind):
    assert unclustered(written.path), "the state under test has no unclustered records"
    queries = queries_of(written)
    texts = [to_text(q) for q in queries]
    engine = open_engine(written.path, kind)
    try:
        assert engine.num_mols == len(written.ids)
        for threshold in (0.0, 0.5, 0.8, 1.0):
            for q, text in zip(queries, texts):
                expected = hits_of(all_scores(written.bits, q), written.ids, threshold)
                hits = engine._search(text, threshold, UNLIMITED)
                assert len(hits) == len(dict(hits)), "a molecule was reported twice"
                assert dict(hits) == expected
                for k in (1, 10):
                    top = engine._search(text, threshold, k)
                    assert [s for _, s in top] == sorted(expected.values(), reverse=True)[:k]
                    assert all(expected[i] == s for i, s in top)
            batch = engine._batch_search(texts, threshold, 10)
            assert [[s for _, s in h] for h in batch] == [
                [s for _, s in engine._search(t, threshold, 10)] for t in texts]
    finally:
        engine.close()


def test_every_stored_fingerprint_finds_itself_at_one(written):
    engines = [open_engine(written.path, k) for k in ("memory", "disk")]
    try:
        for i in range(0, len(written.ids), 7):
            for engine in engines:
                assert written.ids[i] in dict(engine._search(to_text(written.bits[i]), 1.0, UNLIMITED))
    finally:
        for e in engines:
            e.close()


@pytest.mark.parametrize("write", ["perform_clustering_write", "append", "update"])
def test_next_clustering_write_clusters_the_tail(tmp_path, write):
    db = write_state(tmp_path / "db.h5", STATES["clustered, then appended"])
    left = unclustered(db.path)
    assert left
    store = kestrelLib.FingerprintStore(str(db.path), mode="a")
    extra = np.zeros((1, BITS), dtype=np.uint8)
    extra[0, :9] = 1
    if write == "perform_clustering_write":
        store.perform_clustering_write()
    elif write == "append":  # as the package's add does: append, then cluster
        store.append_fingerprints(triples(["extra"], extra))
        store.perform_clustering_write()
    else:  # an update that touches one bin only clusters every bin an append left unclustered
        store.update_fingerprints(triples(["extra"], extra))
    store.close()
    states = bin_states(db.path)
    assert unclustered(db.path) == set()
    assert all(states[p][2] is not None for p in left)  # the threshold attribute is back
    ids, bits = db.ids, db.bits
    if write != "perform_clustering_write":
        ids, bits = ids + ["extra"], np.vstack([bits, extra])
    engine = open_engine(db.path, "disk")
    try:
        for q in queries_of(db):
            assert dict(engine._search(to_text(q), 0.5, UNLIMITED)) == hits_of(all_scores(bits, q), ids, 0.5)
    finally:
        engine.close()


def test_an_append_marks_its_bins_unclustered(tmp_path):
    db = write_state(tmp_path / "db.h5", ["append first", "cluster"])
    before = bin_states(db.path)
    assert all(a is not None for _, _, a in before.values())
    store = kestrelLib.FingerprintStore(str(db.path), mode="a")
    store.append_fingerprints(triples(["n1"], db.bits[:1]))  # an existing bin
    store.close()
    p = int(db.bits[0].sum())
    after = bin_states(db.path)
    assert after[p] == (before[p][0] + 1, before[p][1], None)
    assert {q: s for q, s in after.items() if q != p} == {q: s for q, s in before.items() if q != p}


def _drop_clusters(f, name):
    del f[f"popCountBins/{name}/clusters"]


def _drop_a_record(f, name):
    recs = f[f"popCountBins/{name}/cfpData"]
    recs.resize((recs.size - int(f.attrs["CFPSize"]),))  # its cluster still holds the record cut off


@pytest.mark.parametrize("damage, message", [
    (_drop_clusters, "\"clusters\" is missing"),
    (_drop_a_record, "its clusters hold"),
])
@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_damage_is_told_apart_from_an_unclustered_bin(tmp_path, damage, message, kind):
    """Damage in a clustered bin of a store that also holds records not clustered yet (so loading looks)."""
    db = write_state(tmp_path / "db.h5", STATES["clustered, then appended"])
    with h5py.File(db.path, "r+") as f:
        name = max((n for n, b in f["popCountBins"].items() if "innerClusteringThreshold" in b.attrs),
                   key=lambda n: f[f"popCountBins/{n}/cfpData"].size)
        damage(f, name)
    with pytest.raises(RuntimeError, match=message):
        open_engine(db.path, kind)
