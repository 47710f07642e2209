"""The molecule-ID index over "MoleculeDataTable": when it is built by a scan, when the stored copy
"MolIdIndexTable" is trusted, written, dropped or ignored, and what lookups report. The stored copy is read
with h5py, independently of our code."""
import h5py
import numpy as np
import pytest

import kestrelLib

SCAN = (" Building map for molecule Id to index in molecule data table...\n"
        " ... finished building map.\n")


def fp(k: int, bits: int = 1024) -> str:
    """A fingerprint text whose first k bits are set (popcount k)."""
    return "1" * k + "0" * (bits - k)


def make_db(path, triples, **kwargs):
    s = kestrelLib.FingerprintStore(str(path), mode="w", **kwargs)
    if triples:
        s.append_fingerprints(triples)
    s.close()
    return str(path)


def stored_index(path):
    """{ID: row} of the stored copy, or None when the file has none."""
    with h5py.File(path, "r") as f:
        if "MolIdIndexTable" not in f:
            return None
        return {r["ID"].decode(): int(r["index"]) for r in f["MolIdIndexTable"][()]}


@pytest.fixture
def db(tmp_path):
    """Five molecules; table rows (sorted by popcount): a, c, b, e, d."""
    return make_db(tmp_path / "db.h5", [("a", fp(1), "Sa"), ("b", fp(4), "Sb"), ("c", fp(2), "Sc"),
                                        ("d", fp(9), "Sd"), ("e", fp(5), "Se")])


def test_stored_copy_layout(db, capfd):
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.build_mol_id_index_table()
    del s
    with h5py.File(db, "r") as f:
        t = f["MolIdIndexTable"]
        assert t.dtype.itemsize == 72 and t.dtype.names == ("ID", "index")
        assert [t.dtype.fields[n][1] for n in t.dtype.names] == [0, 64]
        assert [t.dtype.fields[n][0] for n in t.dtype.names] == [np.dtype("S64"), np.dtype("<u8")]
        assert t.chunks == (1000,) and t.attrs["TITLE"] == b"MolIdIndexTable"
        rows = f["MoleculeDataTable"][()]
    assert stored_index(db) == {r["ID"].decode(): i for i, r in enumerate(rows)}
    assert stored_index(db) == {"a": 0, "c": 1, "b": 2, "e": 3, "d": 4}


def test_trust_rule_across_reopenings(db, capfd):
    capfd.readouterr()
    # Mode "r" never writes the copy, so every opening scans.
    for _ in range(2):
        s = kestrelLib.FingerprintStore(db, mode="r")
        assert s.get_smiles_for_id("b") == "Sb"
        assert s.get_smiles_for_id("d") == "Sd"  # the map is built once per opening
        del s
        assert capfd.readouterr().out == SCAN
        assert stored_index(db) is None
    # Mode "a" scans once and saves the copy ...
    s = kestrelLib.FingerprintStore(db, mode="a")
    assert s.get_smiles_for_id("e") == "Se"
    del s
    assert capfd.readouterr().out == SCAN
    assert stored_index(db) == {"a": 0, "c": 1, "b": 2, "e": 3, "d": 4}
    # ... which later openings in both modes load without a scan.
    for mode in ["a", "r"]:
        s = kestrelLib.FingerprintStore(db, mode=mode)
        assert s.get_smiles_for_id("c") == "Sc"
        del s
        assert capfd.readouterr().out == "", mode


def test_append_after_a_build_drops_the_copy(db, capfd):
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.build_mol_id_to_index_map()  # writes the copy (see the trust-rule test)
    s.append_fingerprints([("f", fp(3), "Sf")])
    capfd.readouterr()
    assert s.get_smiles_for_id("f") == "Sf"  # the map was dropped too and is rebuilt
    assert capfd.readouterr().out == SCAN
    s.append_fingerprints([("g", fp(3), "Sg")])
    del s
    assert stored_index(db) is None  # dropped, not left stale
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.build_mol_id_to_index_map()
    del s
    assert stored_index(db) == {"a": 0, "c": 1, "b": 2, "e": 3, "d": 4, "f": 5, "g": 6}


def test_stale_copy_is_ignored_and_replaced(db, capfd):
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.build_mol_id_index_table()
    del s
    # An append without a build leaves the copy in the file, one row short.
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.append_fingerprints([("f", fp(3), "Sf")])
    del s
    assert len(stored_index(db)) == 5
    capfd.readouterr()
    s = kestrelLib.FingerprintStore(db, mode="r")
    assert s.get_smiles_for_id("f") == "Sf"
    del s
    assert capfd.readouterr().out == SCAN
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.build_mol_id_to_index_map()
    del s
    assert capfd.readouterr().out == SCAN
    assert stored_index(db)["f"] == 5 and len(stored_index(db)) == 6


def test_copy_pointing_outside_the_table_is_not_trusted(db, capfd):
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.build_mol_id_index_table()
    del s
    with h5py.File(db, "a") as f:
        t = f["MolIdIndexTable"]
        rows = t[()]
        rows["index"][0] = 5  # one past the last row
        t[...] = rows
    capfd.readouterr()
    s = kestrelLib.FingerprintStore(db, mode="r")
    assert [s.get_smiles_for_id(m) for m in "abcde"] == ["Sa", "Sb", "Sc", "Sd", "Se"]
    del s
    assert capfd.readouterr().out == SCAN


def test_trusted_copy_is_what_lookups_use(db, capfd):
    """A copy that passes the trust rule is loaded as it stands (no scan happens); a row it sends a lookup to
    must carry the ID looked up, so a copy that points elsewhere is reported instead of answering with another
    molecule's SMILES."""
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.build_mol_id_index_table()
    del s
    with h5py.File(db, "a") as f:
        t = f["MolIdIndexTable"]
        rows = t[()]
        for r in range(len(rows)):
            if rows["ID"][r] == b"a":
                rows["index"][r] = 4  # row 4 holds d
        t[...] = rows
    capfd.readouterr()
    s = kestrelLib.FingerprintStore(db, mode="r")
    assert s.get_smiles_for_id("b") == "Sb"
    with pytest.raises(RuntimeError, match="(?s)\"MolIdIndexTable\".*'a' to row 4.*Please rebuild the file!"):
        s.get_smiles_for_id("a")
    del s
    assert capfd.readouterr().out == ""  # the copy was used: no scan


def test_repeated_id_resolves_to_the_later_row_and_is_saved_once_per_row(tmp_path, capfd):
    """A repeated ID resolves to its later row; the saved copy has one row per table row, so it is trusted
    at the next opening instead of making every opening scan the table and rewrite the copy."""
    path = make_db(tmp_path / "dup.h5", [("x", fp(2), "first"), ("y", fp(3), "Sy")])
    s = kestrelLib.FingerprintStore(path, mode="a")
    s.append_fingerprints([("x", fp(1), "second")])
    assert s.num_mols == 3
    assert s.get_smiles_for_id("x") == "second"
    del s
    with h5py.File(path, "r") as f:
        rows = sorted((r["ID"].decode(), int(r["index"])) for r in f["MolIdIndexTable"][()])
    assert rows == [("x", 2), ("x", 2), ("y", 1)]
    capfd.readouterr()
    for mode in ["a", "r"]:
        s = kestrelLib.FingerprintStore(path, mode=mode)
        assert [s.get_smiles_for_id(m) for m in "xy"] == ["second", "Sy"]
        del s
    assert capfd.readouterr().out == ""  # trusted: no scan, no rewrite


def test_empty_table_builds_silently_and_finds_nothing(tmp_path, capfd):
    path = make_db(tmp_path / "empty.h5", [])
    capfd.readouterr()
    s = kestrelLib.FingerprintStore(path, mode="a")
    s.build_mol_id_to_index_map()
    s.build_mol_id_index_table()
    assert s.get_smiles_for_id("m1") == ""
    out, err = capfd.readouterr()
    assert out == "" and err == "Molecule id 'm1' not found in molecule data table\n"
    del s
    assert stored_index(path) is None


@pytest.mark.parametrize("first, second", [("build_mol_id_to_index_map", "build_mol_id_index_table"),
                                           ("build_mol_id_index_table", "build_mol_id_to_index_map")])
def test_both_builds_are_the_same_and_the_second_does_nothing(db, capfd, first, second):
    capfd.readouterr()
    s = kestrelLib.FingerprintStore(db, mode="a")
    getattr(s, first)()
    assert capfd.readouterr().out == SCAN
    getattr(s, second)()
    assert capfd.readouterr().out == ""
    del s
    assert stored_index(db) == {"a": 0, "c": 1, "b": 2, "e": 3, "d": 4}


@pytest.mark.parametrize("missing", ["zz", "a" * 64, "", "A"])
def test_unknown_id_is_reported_on_stderr(db, capfd, missing):
    s = kestrelLib.FingerprintStore(db, mode="r")
    s.build_mol_id_to_index_map()
    capfd.readouterr()
    assert s.get_smiles_for_id(missing) == ""
    assert capfd.readouterr().err == f"Molecule id '{missing}' not found in molecule data table\n"


def test_id_of_63_bytes_survives_the_stored_copy(tmp_path, capfd):
    long_id = "L" * 63
    path = make_db(tmp_path / "long.h5", [(long_id, fp(6), "Slong"), ("s", fp(2), "Ss")], mol_id_max_chars=63)
    s = kestrelLib.FingerprintStore(path, mode="a")
    s.build_mol_id_index_table()
    del s
    assert stored_index(path) == {long_id: 1, "s": 0}
    capfd.readouterr()
    s = kestrelLib.FingerprintStore(path, mode="r")
    assert s.get_smiles_for_id(long_id) == "Slong"
    assert capfd.readouterr().out == ""  # loaded, not scanned
