"""All-pairs neighbours and Butina clustering, checked against a brute force over the fingerprints that h5py
reads from the file, and against RDKit's Butina.ClusterData on the same distances."""
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import kestrel
import kestrelLib
from conftest import child_env, file_rows
from kestrel.neighbours import butina_from_matrix, table_ids

sp = pytest.importorskip("scipy.sparse")

BITS = 512
N_CENTRES = 120


def _fingerprints(rng, n, centres):
    """Molecules near a few centres (so rows have many neighbours and equal neighbour counts occur), with
    exact duplicates (ties at score 1.0) and one empty fingerprint (0/0 scores 0.0)."""
    fps = centres[rng.integers(0, len(centres), n)].copy()
    flips = rng.random(fps.shape) < 0.02
    fps ^= flips
    fps[5] = fps[6] = fps[7]  # three identical fingerprints
    return fps


def _store(path, rng):
    centres = rng.random((N_CENTRES, BITS)) < 0.08
    first = _fingerprints(rng, 1600, centres)
    second = _fingerprints(rng, 1000, centres)
    first[11] = False
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    kestrelLib.append_packed(store, [f"a{i}" for i in range(len(first))], np.packbits(first, axis=1))
    # a second append: its rows come after the first's whatever their popcounts
    kestrelLib.append_packed(store, [f"b{i}" for i in range(len(second))], np.packbits(second, axis=1))
    # an update that moves a molecule to another bin keeps its row
    moved = second[3].copy()
    moved[np.flatnonzero(~moved)[:9]] = True
    kestrelLib.update_packed(store, ["a20"], np.packbits(moved[None, :], axis=1))
    store.perform_clustering_write()
    store.close()


def brute_scores(bits):
    """Every pair's Tanimoto score as the engine rounds it: one single-precision division, 0/0 = 0."""
    b = bits.astype(np.float32)
    common = b @ b.T
    pc = b.sum(axis=1)
    union = pc[:, None] + pc[None, :] - common
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(union > 0, common.astype(np.float32) / union.astype(np.float32), np.float32(0))
    return s.astype(np.float32)


@pytest.fixture(scope="module")
def fixture_db(tmp_path_factory):
    path = tmp_path_factory.mktemp("nb") / "nb.h5"
    _store(path, np.random.default_rng(7))
    ids, bits = file_rows(path)
    return str(path), ids, brute_scores(bits)


def expected(scores, t, include_self):
    keep = scores >= np.float32(t)
    if not include_self:
        np.fill_diagonal(keep, False)
    return keep


def test_fixture_has_what_the_checks_need(fixture_db):
    path, ids, S = fixture_db
    # two appends: the first's rows, then the second's; the molecule moved to another bin kept its row
    assert all(i.startswith("a") for i in ids[:1600]) and all(i.startswith("b") for i in ids[1600:])
    with h5py.File(path, "r") as f:
        assert np.any(np.diff(f["MoleculeDataTable"]["popcount"][()]) < 0)  # table order is not popcount order
    off = S.copy()
    np.fill_diagonal(off, 0)
    assert (off == 1.0).sum() >= 6  # ties at 1.0 besides the diagonal
    empty = ids.index("a11")
    assert S[empty, empty] == 0 and S[empty].max() == 0


@pytest.mark.parametrize("mode,threshold,include_self", [
    ("memory", 0.0, False), ("memory", 0.0, True),  # every pair, those scoring 0 included
    ("memory", 0.3, True), ("memory", 0.6, False), ("memory", 0.85, False), ("memory", 1.0, True),
    ("disk", 0.3, False), ("disk", 0.7, True),
])
@pytest.mark.parametrize("half", [True, False], ids=["half-and-mirror", "batch"])
def test_neighbours_equal_brute_force(fixture_db, monkeypatch, mode, threshold, include_self, half):
    if not half:  # the plain batch path, taken by a kestrelLib without the half search
        monkeypatch.delattr(kestrelLib, "_search_upper_bins")
    path, ids, S = fixture_db
    with kestrel.open(path, mode=mode, verbose=False) as db:
        m = db.neighbours(threshold, include_self=include_self)
        assert table_ids(db) == ids
    assert isinstance(m, sp.csr_matrix) and m.dtype == np.float32 and m.shape == (len(ids), len(ids))
    assert m.has_sorted_indices
    rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    got = np.zeros((len(ids), len(ids)), bool)
    got[rows, m.indices] = True
    assert m.nnz == got.sum()  # no pair twice
    np.testing.assert_array_equal(got, expected(S, threshold, include_self))
    np.testing.assert_array_equal(m.data, S[rows, m.indices])


@pytest.mark.parametrize("k,include_self", [(1, False), (3, False), (3, True), (50, False)])
def test_k_keeps_the_best_of_each_row(fixture_db, k, include_self):
    path, ids, S = fixture_db
    t = 0.4
    with kestrel.open(path, verbose=False) as db:
        m = db.neighbours(t, k=k, include_self=include_self)
    keep = expected(S, t, include_self)
    for q in range(len(ids)):
        cols = m.indices[m.indptr[q]:m.indptr[q + 1]]
        vals = m.data[m.indptr[q]:m.indptr[q + 1]]
        assert len(set(cols)) == len(cols) and keep[q, cols].all()
        np.testing.assert_array_equal(vals, S[q, cols])
        best = np.sort(S[q, keep[q]])[::-1][:k]
        np.testing.assert_array_equal(np.sort(vals)[::-1], best)
        if include_self and S[q, q] >= t:
            assert q in cols


def test_butina_matches_rdkit_on_the_same_distances(fixture_db):
    Butina = pytest.importorskip("rdkit.ML.Cluster.Butina")
    path, ids, S = fixture_db
    for t in (0.6, 0.35):
        n = len(ids)
        dists = [1.0 - float(S[i, j]) for i in range(n) for j in range(i)]
        ref = Butina.ClusterData(dists, n, 1.0 - t, isDistData=True, reordering=False)
        with kestrel.open(path, verbose=False) as db:
            ours = db.butina(t)
        assert [tuple(int(x) for x in c) for c in ours] == [tuple(c) for c in ref]
        assert 1 < len(ours) < n and max(len(c) for c in ours) > 10
        assert sorted(int(x) for c in ours for x in c) == list(range(n))


@pytest.mark.parametrize("case,clusters", [
    # equal counts: the later row becomes the centroid first
    ("pair", [[1, 0], [2]]),
    # a path 0-1-2-3: rows 1 and 2 have two neighbours each; 2 (later) wins and takes 1 and 3
    ("path", [[2, 1, 3], [0]]),
    # a star around 3 plus a pair 0-1: 3 has three neighbours
    ("star", [[3, 2, 4, 5], [1, 0]]),
])
def test_butina_order_and_tie_rule(case, clusters):
    edges = {"pair": [(0, 1)], "path": [(0, 1), (1, 2), (2, 3)], "star": [(0, 1), (3, 2), (3, 4), (3, 5)]}[case]
    n = max(max(e) for e in edges) + 1 + (case == "pair")
    r, c = zip(*edges)
    m = sp.csr_matrix((np.full(len(r), 0.8, np.float32), (r, c)), shape=(n, n))  # one triangle: made symmetric
    assert [list(x) for x in butina_from_matrix(m)] == clusters


@pytest.mark.parametrize("args,error", [
    ((-0.1,), ValueError), ((1.5,), ValueError), ((float("nan"),), ValueError), (("0.7",), TypeError),
    ((True,), TypeError), ((0.7, 0), ValueError), ((0.7, 2.5), TypeError),
])
def test_bad_arguments(fixture_db, args, error):
    with kestrel.open(fixture_db[0], verbose=False) as db:
        with pytest.raises(error):
            db.neighbours(*args)
        if len(args) == 1:
            with pytest.raises(error):
                db.butina(*args)


def test_closed_and_changed_database(tmp_path):
    path = tmp_path / "c.h5"
    _store(path, np.random.default_rng(3))
    db = kestrel.open(path, verbose=False)
    before = db.neighbours(0.7)
    store = kestrelLib.FingerprintStore(str(path), mode="a")
    kestrelLib.append_packed(store, ["late"], np.packbits(np.ones((1, BITS), bool), axis=1))
    store.close()
    with pytest.raises(ValueError, match="changed since it was loaded"):
        db.neighbours(0.7)
    assert db.refresh()
    after = db.neighbours(0.7)
    assert after.shape[0] == before.shape[0] + 1
    db.close()
    with pytest.raises(ValueError, match="closed"):
        db.neighbours(0.7)


def test_a_row_pointing_at_another_record_is_reported(tmp_path):
    path = tmp_path / "d.h5"
    _store(path, np.random.default_rng(5))
    with h5py.File(path, "r+") as f:
        table = f["MoleculeDataTable"]
        row = table[4]
        same_bin = [i for i in range(len(table)) if table[i]["popcount"] == row["popcount"] and i != 4]
        row["fpIndex"] = table[same_bin[0]]["fpIndex"]
        table[4] = row
    with pytest.raises(RuntimeError, match=r"row 4 .*points at the record of another molecule"):
        kestrelLib._table_fingerprints(str(path))


# ---- the command line

def run(*args):
    return subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                          env=child_env(), timeout=300)


def test_cli_neighbours_npz_and_tsv(fixture_db, tmp_path):
    path, ids, S = fixture_db
    npz, tsv = tmp_path / "n.npz", tmp_path / "n.tsv"
    p = run("neighbours", path, "-t", "0.7", "-o", npz)
    assert p.returncode == 0, p.stderr
    assert "pairs of 2,600 molecules" in p.stderr and "searching" not in p.stderr  # no bar: not a terminal
    m = sp.load_npz(npz)
    assert list(np.load(npz)["ids"]) == ids
    keep = expected(S, 0.7, False)
    np.testing.assert_array_equal(m.toarray() > 0, keep)
    p = run("neighbours", path, "-t", "0.7", "-k", "2", "--progress", "-o", tsv)
    assert p.returncode == 0, p.stderr
    assert "searching" in p.stderr
    lines = tsv.read_text().splitlines()
    assert lines[0] == "query\tid\tscore"
    per_query = {}
    for line in lines[1:]:
        q, h, s = line.split("\t")
        per_query.setdefault(q, []).append((h, float(s)))
    pos = {i: r for r, i in enumerate(ids)}
    for q, hits in per_query.items():
        assert len(hits) <= 2 and [s for _, s in hits] == sorted((s for _, s in hits), reverse=True)
        for h, s in hits:
            assert h != q and abs(S[pos[q], pos[h]] - s) < 1e-6
    assert set(per_query) == {ids[i] for i in range(len(ids)) if keep[i].any()}


def test_cli_cluster(fixture_db, tmp_path):
    path, ids, S = fixture_db
    out = tmp_path / "c.tsv"
    p = run("cluster", path, "-t", "0.6", "-o", out)
    assert p.returncode == 0, p.stderr
    with kestrel.open(path, verbose=False) as db:
        clusters = db.butina(0.6)
    lines = out.read_text().splitlines()
    assert lines[0] == "cluster\tcentroid\tsize\tmember"
    got = {}
    for line in lines[1:]:
        n, centroid, size, member = line.split("\t")
        got.setdefault(int(n), (centroid, int(size), []))[2].append(member)
    assert len(got) == len(clusters)
    for n, c in enumerate(clusters):
        centroid, size, members = got[n]
        assert centroid == ids[c[0]] and size == len(c) and members == [ids[r] for r in c]


@pytest.mark.parametrize("args,message", [
    (["neighbours", "{db}", "-o", "{tmp}/x.txt"], "must end in .npz or .tsv"),
    (["neighbours", "{db}", "-t", "1.5", "-o", "{tmp}/x.npz"], "threshold must lie in [0, 1]"),
    (["neighbours", "{db}", "-k", "0", "-o", "{tmp}/x.npz"], "k must be at least 1"),
    (["cluster", "{tmp}/missing.h5", "-o", "{tmp}/x.tsv"], "no database file"),
])
def test_cli_errors_leave_no_file(fixture_db, tmp_path, args, message):
    p = run(*[a.format(db=fixture_db[0], tmp=tmp_path) for a in args])
    assert p.returncode == 1
    assert p.stderr.strip().splitlines() == [f"kestrel: error: {p.stderr.split('error: ', 1)[1].strip()}"]
    assert message in p.stderr
    assert os.listdir(tmp_path) == []


def test_cli_terminated_leaves_the_old_output(fixture_db, tmp_path):
    """SIGTERM while the command runs: the earlier OUT is untouched and no partial file stays; a run that
    finished first wrote the whole answer."""
    import signal

    out = tmp_path / "n.tsv"
    out.write_text("old\n")
    env = child_env()
    p = subprocess.Popen([sys.executable, "-m", "kestrel", "neighbours", fixture_db[0], "-t", "0.0", "--progress",
                          "-o", str(out)], stderr=subprocess.PIPE, env=env)
    seen = b""
    while b"searching" not in seen:  # the search has begun
        chunk = p.stderr.read1(4096)
        assert chunk, "the command ended before its search began"
        seen += chunk
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=300)
    assert p.returncode in (143, 0)
    assert [f for f in os.listdir(tmp_path) if f != "n.tsv"] == []
    if p.returncode == 143:
        assert out.read_text() == "old\n"
    else:
        assert out.read_text().count("\n") == 1 + 2600 * 2599
