"""MaxMin diversity picking (`Database.pick_diverse`, `kestrel pick`), checked against RDKit's
MaxMinPicker.LazyBitVectorPick on the fingerprints h5py reads from the file, given the same first pick."""
import csv
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import kestrel
import kestrelLib
from conftest import child_env, file_rows

from rdkit import DataStructs  # noqa: E402
from rdkit.SimDivFilters import rdSimDivPickers  # noqa: E402

BITS = 256


@pytest.fixture(scope="module")
def db_file(tmp_path_factory):
    """360 molecules near a few centres, in two appends (rows: the first append's, then the second's), with
    duplicates (a molecule three times, and the second append repeating rows of the first), an empty
    fingerprint, sparse ones and a full one, so that equal distances occur throughout and a full pick runs into distance 0."""
    rng = np.random.default_rng(5)
    centres = rng.random((12, BITS)) < 0.1
    fps = centres[rng.integers(0, len(centres), 360)] ^ (rng.random((360, BITS)) < 0.03)
    fps[5] = fps[6] = fps[7]
    fps[300:330] = fps[0:30]
    fps[11] = False
    fps[12] = False
    fps[12, :2] = True
    fps[13] = False
    fps[13, 0] = True
    fps[14] = True  # every bit set: 256 in one row
    path = tmp_path_factory.mktemp("pick") / "pick.h5"
    ids = [f"m{i}" for i in range(len(fps))]
    smiles = [f"C{'C' * (i % 7)}O" for i in range(len(fps))]
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    packed = np.packbits(fps, axis=1)
    kestrelLib.append_packed(store, ids[:200], packed[:200], smiles[:200])
    kestrelLib.append_packed(store, ids[200:], packed[200:], smiles[200:])
    store.perform_clustering_write()
    store.close()
    return str(path)


@pytest.fixture(scope="module")
def rdkit_picks(db_file):
    """picks(n, first): RDKit's MaxMin picks on the file's fingerprints as h5py reads them, in table order."""
    _, bits = file_rows(db_file)
    fps = []
    for row in bits:
        bv = DataStructs.ExplicitBitVect(BITS)
        bv.SetBitsFromList([int(i) for i in np.flatnonzero(row)])
        fps.append(bv)

    def picks(n, first):
        return list(rdSimDivPickers.MaxMinPicker().LazyBitVectorPick(fps, len(fps), n, firstPicks=[first]))

    return picks


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("n, first", [(40, 0), (120, 11), (360, 199)])
def test_picks_are_rdkits_given_the_same_first_pick(db_file, rdkit_picks, mode, n, first):
    """n = 360 picks every molecule: after the distinct ones, duplicates of picks at distance 0, lowest row
    first (RDKit's tie rule too: the first candidate in row order that beats the best strictly)."""
    with kestrel.open(db_file, mode=mode, verbose=False) as db:
        rows = db.pick_diverse(n, start=first)
    assert rows.dtype == np.int64
    assert list(rows) == rdkit_picks(n, first)
    assert len(set(rows.tolist())) == n


@pytest.mark.parametrize("words", [1, 4, 15, 16, 17, 32, 33])
def test_bit_counts_of_sparse_and_full_rows(words):
    from kestrel.diversity import _bit_counts

    rng = np.random.default_rng(words)
    bits = rng.random((6, words * 64)) < [[0.0], [0.02], [0.5], [0.97], [1.0], [1.0]]
    bits[5, ::3] = False
    rows = np.packbits(bits, axis=1).view(np.uint64)
    np.testing.assert_array_equal(_bit_counts(rows), bits.sum(axis=1))


def test_the_seed_draws_the_first_pick(db_file, rdkit_picks):
    with kestrel.open(db_file, verbose=False) as db:
        a, b = db.pick_diverse(30, seed=17), db.pick_diverse(30, seed=17)
        others = {int(db.pick_diverse(1, seed=s)[0]) for s in range(10)}
    np.testing.assert_array_equal(a, b)
    assert list(a) == rdkit_picks(30, int(a[0]))
    assert len(others) > 1  # seeds draw different rows


@pytest.mark.parametrize("kwargs, error, message", [
    ({"n": 361}, ValueError, "cannot pick 361 molecules from a database of 360"),
    ({"n": -1}, ValueError, "n must be 0 or more"),
    ({"n": 2.0}, TypeError, "n must be an integer"),
    ({"n": 3, "start": 360}, ValueError, r"start must be a row of the database \(0 to 359\)"),
    ({"n": 3, "start": -1}, ValueError, "start must be a row"),
    ({"n": 3, "seed": 1, "start": 0}, ValueError, "a seed or a start row, not both"),
    ({"n": 3, "seed": -2}, ValueError, "seed must be an integer of 0 or more"),
])
def test_bad_arguments(db_file, kwargs, error, message):
    with kestrel.open(db_file, verbose=False) as db:
        with pytest.raises(error, match=message):
            db.pick_diverse(**kwargs)


def test_zero_and_all(db_file):
    with kestrel.open(db_file, verbose=False) as db:
        none = db.pick_diverse(0, seed=1)
        every = db.pick_diverse(360, seed=1)
    assert none.dtype == np.int64 and len(none) == 0
    assert sorted(every.tolist()) == list(range(360))


def run(*args):
    return subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                          env=child_env(), timeout=300)


def test_cli_pick(db_file, tmp_path):
    out = tmp_path / "picks.tsv"
    p = run("pick", db_file, "-n", "25", "--seed", "4", "-o", out)
    assert p.returncode == 0, p.stderr
    assert "25 of 360 molecules picked" in p.stderr and "picking" not in p.stderr  # no bar: not a terminal
    with open(out, newline="", encoding="utf-8") as f:
        lines = list(csv.reader(f, delimiter="\t"))
    with kestrel.open(db_file, verbose=False) as db:
        expected = db.pick_diverse(25, seed=4)
    ids, _ = file_rows(db_file)
    with h5py.File(db_file, "r") as f:
        smiles = {r["ID"].decode(): r["SMILES"].decode() for r in f["MoleculeDataTable"][()]}
    assert lines[0] == ["id", "smiles", "row"]
    assert [int(r[2]) for r in lines[1:]] == list(expected)
    assert [r[0] for r in lines[1:]] == [ids[r] for r in expected]
    assert [r[1] for r in lines[1:]] == [smiles[ids[r]] for r in expected]
    assert "m11" in [r[0] for r in lines[1:]]  # the empty fingerprint (at distance 1 from all) and its SMILES


@pytest.mark.parametrize("args, message", [
    (["-n", "361"], "cannot pick 361 molecules from a database of 360"),
    (["-n", "-1"], "must be 0 or more"),
    (["-n", "x"], "not a whole number"),
])
def test_cli_pick_errors_leave_no_file(db_file, tmp_path, args, message):
    out = tmp_path / "picks.tsv"
    p = run("pick", db_file, *args, "-o", out)
    assert p.returncode != 0
    assert message in p.stderr and "Traceback" not in p.stderr
    assert os.listdir(tmp_path) == []
