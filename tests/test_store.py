"""The database file as written by FingerprintStore: creation modes, root attributes, the append pipeline
and the behaviour of a closed or refused store. The file is read back with h5py, independently of our code."""
import random
import re
import zlib

import h5py
import numpy as np
import pytest

import kestrelLib

MAGIC = "kestrel-search-892167801775531034751912048751"
INT_ATTRS = ["molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset"]


def fp_with_popcount(k: int, bits: int = 1024, seed: int = 0) -> str:
    """A fingerprint text with exactly k set bits at seeded random positions."""
    chars = ["0"] * bits
    for i in random.Random(seed * 7919 + k).sample(range(bits), k):
        chars[i] = "1"
    return "".join(chars)


def reference_record(mol_id: str, text: str, mol_id_offset: int, fp_words: int) -> list:
    """Independent encoder: ID bytes little-endian in the ID words; 64-character chunks read as base-2
    numbers (a short last chunk fills the low bits), words past the text zero."""
    id_bytes = mol_id.encode().ljust(8 * mol_id_offset, b"\0")
    ids = [int.from_bytes(id_bytes[8 * w:8 * w + 8], "little") for w in range(mol_id_offset)]
    words = [int(text[64 * k:64 * k + 64] or "0", 2) for k in range(fp_words)]
    return ids + words + [text.count("1")]


def snapshot(path) -> dict:
    """Everything stored in a file, for comparing a file before and after a refused call."""
    out = {}
    with h5py.File(path, "r") as f:
        out["/"] = {k: f.attrs[k] for k in f.attrs}

        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                out[name] = obj[()].tobytes()
            else:
                out[name] = {k: obj.attrs[k] for k in obj.attrs}

        f.visititems(visit)
    return out


@pytest.fixture
def db(tmp_path):
    """A database with three molecules (popcounts 3, 7, 3) appended once."""
    path = str(tmp_path / "db.h5")
    s = kestrelLib.FingerprintStore(path, mode="w")
    s.append_fingerprints([("m1", fp_with_popcount(3), "C"), ("m2", fp_with_popcount(7), "CC"),
                           ("m3", fp_with_popcount(3, seed=1), "CCC")])
    s.close()
    return path


# ---------------------------------------------------------------- creation and root attributes

@pytest.mark.parametrize(
    "max_chars, bits, offset, words",
    [
        (15, 1024, 2, 16),  # the defaults: 19-word records
        (16, 1024, 3, 16),  # 16 characters + NUL need a third ID word
        (7, 1024, 1, 16),  # 7 characters + NUL fill one word exactly
        (0, 1024, 1, 16),  # no characters still needs the terminating zero word
        (15, 1000, 2, 15),  # bits are cut to whole words: 960
        (63, 64, 8, 1),  # the smallest fingerprint and the longest storable ID
    ],
)
def test_new_file_holds_eleven_typed_root_attributes_and_nothing_else(tmp_path, max_chars, bits, offset, words):
    path = str(tmp_path / "new.h5")
    s = kestrelLib.FingerprintStore(path, max_chars, "w", bits, '{"r": 2}', "hello", 0.35)
    assert (s.mol_id_max_chars, s.fp_bits_size) == (max_chars, 64 * words)
    assert s.inner_clustering_threshold == pytest.approx(0.35, abs=1e-7)
    assert (s.fp_params_json, s.info, s.num_mols) == ('{"r": 2}', "hello", 0)
    del s
    with h5py.File(path, "r") as f:
        assert sorted(f.attrs) == sorted(INT_ATTRS + ["magic-number", "innerClusteringThreshold", "fp_params",
                                                      "info", "storeId", "commitCount"])
        assert list(f.keys()) == []  # no table, no popCountArray, no popCountBins yet
        # the commit counter: the creation is the file's first transaction
        assert f.attrs.get_id("commitCount").dtype == np.dtype("<u8") and f.attrs.get_id("commitCount").shape == ()
        assert f.attrs["commitCount"] == 1
        for name in INT_ATTRS:
            attr = f.attrs.get_id(name)
            assert attr.dtype == np.dtype("<i4") and attr.shape == (), name
        expected = {"molIdMaxLength": max_chars, "fpSize": words, "CFPSize": offset + words + 1,
                    "CFPPopCountIndex": offset + words, "molIdOffset": offset}
        assert {k: int(f.attrs[k]) for k in INT_ATTRS} == expected
        thr = f.attrs.get_id("innerClusteringThreshold")
        assert thr.dtype == np.dtype("<f4") and thr.shape == ()
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.35)
        for name, value in [("magic-number", MAGIC), ("fp_params", '{"r": 2}'), ("info", "hello")]:
            attr = f.attrs.get_id(name)
            assert h5py.check_string_dtype(attr.dtype).length is None, name  # variable-length string
            assert attr.shape == () and f.attrs[name] == value, name
        assert re.fullmatch("[0-9a-f]{32}", f.attrs["storeId"])


def test_every_created_store_gets_its_own_identity(tmp_path):
    ids = set()
    for name in ["a.h5", "b.h5", "a.h5"]:  # a file made again at the same path is another store
        kestrelLib.FingerprintStore(str(tmp_path / name), mode="w").close()
        with h5py.File(tmp_path / name, "r") as f:
            ids.add(f.attrs["storeId"])
    assert len(ids) == 3


def test_defaults_and_reopen_keep_the_stored_geometry(tmp_path):
    path = str(tmp_path / "g.h5")
    s = kestrelLib.FingerprintStore(path, mode="w", fpSize=1000)
    assert (s.mol_id_max_chars, s.fp_bits_size, s.fp_params_json, s.info) == (15, 960, "", "")
    assert s.inner_clustering_threshold == np.float32(0.15)
    s.append_fingerprints([("a", fp_with_popcount(4, 960), "C")])
    del s
    for mode in ["a", "r"]:
        s = kestrelLib.FingerprintStore(path, 40, mode, 2048, "ignored", "ignored", 0.9)
        assert (s.mol_id_max_chars, s.fp_bits_size, s.num_mols) == (15, 960, 1), mode
        assert s.inner_clustering_threshold == np.float32(0.15), mode
        assert (s.fp_params_json, s.info) == ("", ""), mode
        s.close()
    with h5py.File(path, "r") as f:
        assert {k: int(f.attrs[k]) for k in INT_ATTRS} == {"molIdMaxLength": 15, "fpSize": 15, "CFPSize": 18,
                                                           "CFPPopCountIndex": 17, "molIdOffset": 2}


def test_mode_w_empties_an_existing_database(db):
    s = kestrelLib.FingerprintStore(db, mode="w", fpSize=512)
    assert s.num_mols == 0
    del s
    with h5py.File(db, "r") as f:
        assert list(f.keys()) == [] and int(f.attrs["fpSize"]) == 8


@pytest.mark.parametrize("kwargs, word", [
    (dict(mol_id_max_chars=-1), "mol_id_max_chars"),
    (dict(fpSize=63), "fpSize"),
    (dict(fpSize=0), "fpSize"),
    (dict(fpSize=-1024), "fpSize"),
    (dict(fpSize=2**31 - 1), "too large"),  # a chunk of 1000 such records exceeds the library's 4 GiB
    (dict(mol_id_max_chars=2**31 - 1), "too large"),
    (dict(info="a\0b"), "info contains a NUL"),
    (dict(fp_params="{\0}"), "fp_params contains a NUL"),
])
def test_impossible_geometry_is_refused_before_the_file_is_touched(db, kwargs, word):
    before = snapshot(db)
    with pytest.raises(ValueError, match=word):
        kestrelLib.FingerprintStore(db, mode="w", **kwargs)
    assert snapshot(db) == before


def test_rejected_clustering_mode_leaves_the_file_untouched_and_released(db):
    before = snapshot(db)
    for mode in ["w", "a"]:
        with pytest.raises(RuntimeError, match="clustering mode should be either memory, disk, or cuda"):
            kestrelLib.FingerprintStore(db, mode=mode, cluster_mode="Memory")
    assert snapshot(db) == before
    # Nothing of the failed constructors holds the file: it can be opened for writing again.
    s = kestrelLib.FingerprintStore(db, mode="a")
    assert s.num_mols == 3


@pytest.fixture
def foreign(tmp_path):
    path = str(tmp_path / "foreign.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=np.arange(5))
        f.attrs["magic-number"] = "something else"
    return path


@pytest.mark.parametrize("mode", ["a", "r"])
def test_foreign_file_is_refused_and_released(foreign, mode):
    with pytest.raises(RuntimeError, match="^The input h5 file is not created by kestrel!$"):
        kestrelLib.FingerprintStore(foreign, mode=mode)
    # A handle left open by the failed constructor would make the library refuse to truncate the file.
    s = kestrelLib.FingerprintStore(foreign, mode="w")
    assert s.magic_number_exists()


def test_other_mode_text_opens_read_only_without_the_magic_check(foreign):
    s = kestrelLib.FingerprintStore(foreign, mode="x")
    assert not s.magic_number_exists()
    assert (s.mol_id_max_chars, s.fp_bits_size, s.inner_clustering_threshold) == (0, 0, 0.0)
    assert (s.fp_params_json, s.info, s.num_mols) == ("not-found", "not-found", 0)
    with pytest.raises(RuntimeError):
        s.set_magic_number()  # read-only
    s.close()
    with h5py.File(foreign, "r") as f:
        assert f.attrs["magic-number"] == "something else"


def test_magic_number_with_impossible_geometry_is_a_broken_file(db):
    with h5py.File(db, "a") as f:
        f.attrs.create("CFPSize", 25, dtype="<i4")
    with pytest.raises(RuntimeError, match="record geometry"):
        kestrelLib.FingerprintStore(db, mode="r")


def test_missing_file_raises_file_not_found_with_the_path(tmp_path):
    path = str(tmp_path / "absent.h5")
    for mode in ["r", "a"]:
        with pytest.raises(kestrelLib.FileNotFoundError) as info:
            kestrelLib.FingerprintStore(path, mode=mode)
        assert info.value.filename == path and isinstance(info.value, FileNotFoundError)


@pytest.mark.parametrize("stored", [MAGIC + "x", MAGIC[:-1], MAGIC.upper(), None])
def test_magic_number_must_match_exactly(db, stored):
    with h5py.File(db, "a") as f:
        if stored is None:
            del f.attrs["magic-number"]
        else:
            f.attrs["magic-number"] = stored
    with pytest.raises(RuntimeError, match="not created by kestrel"):
        kestrelLib.FingerprintStore(db, mode="a")
    s = kestrelLib.FingerprintStore(db, mode="rw")  # any other text: read-only, no check
    assert not s.magic_number_exists()
    del s
    with h5py.File(db, "a") as f:
        f.attrs["magic-number"] = MAGIC
    s = kestrelLib.FingerprintStore(db, mode="a")
    assert s.magic_number_exists() and s.set_magic_number() is True
    del s
    with h5py.File(db, "r") as f:
        assert f.attrs["magic-number"] == MAGIC


def test_set_info_writes_in_mode_a_and_warns_in_mode_r(db, capfd):
    s = kestrelLib.FingerprintStore(db, mode="a")
    assert s.set_info("new text") is True and s.info == "new text"
    with pytest.raises(ValueError, match="NUL"):
        s.set_info("cut\0here")
    assert s.info == "new text"
    del s
    with h5py.File(db, "r") as f:
        assert f.attrs["info"] == "new text"
    capfd.readouterr()
    s = kestrelLib.FingerprintStore(db, mode="r")
    assert s.set_info("other") is False and s.info == "new text"
    assert capfd.readouterr().err == "Warning: Cannot set info attribute in read-only mode!\n"
    del s
    with h5py.File(db, "r") as f:
        assert f.attrs["info"] == "new text"


def test_clustering_without_an_agent_is_refused(db, capfd):
    before = snapshot(db)
    s = kestrelLib.FingerprintStore(db, mode="r")
    capfd.readouterr()
    s.perform_clustering_write()
    s.redo_clustering_write(0.5)
    assert capfd.readouterr().out == "Inner clustering not allowed!\n" * 2
    del s
    assert snapshot(db) == before


# ---------------------------------------------------------------- closed store

@pytest.mark.parametrize("mode", ["w", "a", "r"])
def test_closed_store_refuses_file_operations_and_keeps_plain_accessors(db, mode):
    s = kestrelLib.FingerprintStore(db, mode=mode)
    expected = (s.mol_id_max_chars, s.fp_bits_size, s.info, s.fp_params_json, s.num_mols)
    s.close()
    s.close()  # harmless when repeated
    calls = [
        lambda: s.append_fingerprints([("z", fp_with_popcount(2), "C")]),
        lambda: s.append_fingerprints([]),
        lambda: s.set_info("x"),
        s.magic_number_exists,
        s.set_magic_number,
        s.build_mol_id_to_index_map,
        s.build_mol_id_index_table,
    ]
    if mode != "r":
        calls += [s.perform_clustering_write, lambda: s.redo_clustering_write(0.3)]
    for call in calls:
        with pytest.raises(RuntimeError, match="closed"):
            call()
    assert (s.mol_id_max_chars, s.fp_bits_size, s.info, s.fp_params_json, s.num_mols) == expected
    del s
    # The file was really released: it opens for writing again.
    s = kestrelLib.FingerprintStore(db, mode="a")
    assert s.num_mols == (0 if mode == "w" else 3)


# ---------------------------------------------------------------- append

def test_append_groups_records_by_popcount_and_extends_bins(db):
    """Popcounts 3, 7, 3 then 5, 7: bins, their records word by word, and the table's rows."""
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.append_fingerprints([("m4", fp_with_popcount(5), "CCCC"), ("m5", fp_with_popcount(7, seed=1), "N")])
    assert s.num_mols == 5
    del s
    texts = {"m1": fp_with_popcount(3), "m2": fp_with_popcount(7), "m3": fp_with_popcount(3, seed=1),
             "m4": fp_with_popcount(5), "m5": fp_with_popcount(7, seed=1)}
    with h5py.File(db, "r") as f:
        pca = f["popCountArray"]
        assert pca.dtype == np.dtype("<i4") and pca.chunks is None and pca.maxshape == (3,)
        assert list(pca[()]) == [3, 5, 7]
        assert sorted(f["popCountBins"]) == ["popCountBin_3", "popCountBin_5", "popCountBin_7"]
        bins = {}
        for n in [3, 5, 7]:
            ds = f[f"popCountBins/popCountBin_{n}/cfpData"]
            # a bin's chunk holds the records of the append that created it (at most 1000 records), so a small
            # bin reserves no more than it holds: bin 3 was made with 2 records, bins 5 and 7 with 1
            assert ds.dtype == np.dtype("<u8") and ds.chunks == ({3: 38, 5: 19, 7: 19}[n],)
            assert ds.maxshape == (None,) and ds.compression is None
            bins[n] = ds[()]
        assert {n: len(v) for n, v in bins.items()} == {3: 38, 5: 19, 7: 38}
        rows = f["MoleculeDataTable"][()]
    # Rows in sorted order per append; equal popcounts keep their input order (m1 before m3).
    assert [(r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"]), r["SMILES"].decode()) for r in rows] == [
        ("m1", 3, 0, "C"), ("m3", 3, 19, "CCC"), ("m2", 7, 0, "CC"), ("m4", 5, 0, "CCCC"), ("m5", 7, 19, "N")]
    for r in rows:
        mol_id, n, at = r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"])
        assert list(bins[n][at:at + 19]) == reference_record(mol_id, texts[mol_id], 2, 16), mol_id


def test_molecule_table_layout(db):
    with h5py.File(db, "r") as f:
        t = f["MoleculeDataTable"]
        assert t.dtype.itemsize == 1104
        assert t.dtype.names == ("ID", "popcount", "fpIndex", "SMILES")
        assert [t.dtype.fields[n][1] for n in t.dtype.names] == [0, 64, 72, 80]
        assert [t.dtype.fields[n][0] for n in t.dtype.names] == [
            np.dtype("S64"), np.dtype("<i4"), np.dtype("<u8"), np.dtype("S1024")]
        assert t.chunks == (1000,) and t.maxshape == (None,) and t.compression == "gzip"
        assert t.attrs["CLASS"] == b"TABLE" and t.attrs["TITLE"] == b"MoleculeDataTable"


@pytest.mark.parametrize("bad, message", [
    (("m" * 16, fp_with_popcount(2), "C"), "'m{16}' has 16 bytes, more than the 15"),
    (("ok", "1" * 1025, "C"), "1025 characters, more than the 1024"),
    (("ok", "0" * 10 + "2" + "0" * 10, "C"), "'2' at position 10"),
    (("ok", "01 1", "C"), "' ' at position 2"),
    (("a\0b", fp_with_popcount(2), "C"), r"fingerprints\[2\]: molecule ID has a NUL character at byte 1"),
    (("ok", fp_with_popcount(2), "C\0C"), "SMILES of molecule .ok. has a NUL character at byte 1"),
])
def test_bad_triple_anywhere_in_the_list_writes_nothing(db, bad, message):
    before = snapshot(db)
    s = kestrelLib.FingerprintStore(db, mode="a")
    good = [("g1", fp_with_popcount(9), "O"), ("g2", fp_with_popcount(3), "O")]
    with pytest.raises(ValueError, match=message):
        s.append_fingerprints(good + [bad])
    assert s.num_mols == 3
    s.append_fingerprints([])  # the store stays usable
    del s
    assert snapshot(db) == before


@pytest.mark.parametrize("max_chars, length, ok", [(100, 63, True), (100, 64, False), (63, 63, True),
                                                   (0, 0, True), (0, 1, False)])
def test_id_length_limit_is_the_smaller_of_the_declared_and_63(tmp_path, max_chars, length, ok):
    path = str(tmp_path / "ids.h5")
    s = kestrelLib.FingerprintStore(path, max_chars, "w")
    mol_id = "x" * length
    if not ok:
        with pytest.raises(ValueError, match="more than the"):
            s.append_fingerprints([(mol_id, fp_with_popcount(4), "C")])
        assert s.num_mols == 0
        return
    s.append_fingerprints([(mol_id, fp_with_popcount(4), "C")])
    del s
    with h5py.File(path, "r") as f:
        assert f["MoleculeDataTable"][0]["ID"].decode() == mol_id
        offset = int(f.attrs["molIdOffset"])
        record = f["popCountBins/popCountBin_4/cfpData"][()]
        assert list(record) == reference_record(mol_id, fp_with_popcount(4), offset, 16)


def test_short_fingerprint_fills_the_leading_words(tmp_path):
    path = str(tmp_path / "short.h5")
    s = kestrelLib.FingerprintStore(path, mode="w")
    text = "1" * 64 + "101"  # one full word, then a 3-character chunk read as the number 5
    s.append_fingerprints([("s", text, "C")])
    del s
    with h5py.File(path, "r") as f:
        record = f["popCountBins/popCountBin_66/cfpData"][()]
        assert list(record[2:5]) == [2**64 - 1, 5, 0] and record[18] == 66


def test_smiles_of_1024_characters_is_stored_empty_with_a_warning(tmp_path, capfd):
    path = str(tmp_path / "smiles.h5")
    s = kestrelLib.FingerprintStore(path, mode="w")
    capfd.readouterr()
    s.append_fingerprints([("fits", fp_with_popcount(2), "C" * 1023), ("long", fp_with_popcount(2), "C" * 1024)])
    err = capfd.readouterr().err
    assert "'long'" in err and "stored empty" in err and "'fits'" not in err
    assert err.count("\n") == 1
    del s
    with h5py.File(path, "r") as f:
        smiles = {r["ID"].decode(): r["SMILES"].decode() for r in f["MoleculeDataTable"][()]}
    assert smiles == {"fits": "C" * 1023, "long": ""}


def test_empty_append_warns_and_leaves_the_file_unchanged(tmp_path, capfd):
    path = str(tmp_path / "empty.h5")
    s = kestrelLib.FingerprintStore(path, mode="w")
    capfd.readouterr()
    s.append_fingerprints([])
    assert capfd.readouterr().err == "Warning: No fingerprints to append!\n"
    del s
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []


@pytest.mark.parametrize("mode", ["r", "x"])
def test_append_through_a_read_only_store_fails_and_changes_nothing(db, mode):
    before = snapshot(db)
    s = kestrelLib.FingerprintStore(db, mode=mode)
    with pytest.raises(RuntimeError):
        s.append_fingerprints([("n", fp_with_popcount(3), "C"), ("o", fp_with_popcount(11), "C")])
    assert s.num_mols == 3
    del s
    assert snapshot(db) == before


def test_repeated_ids_and_many_bins_across_appends(tmp_path):
    """Every record lands at its row's fpIndex, over several appends, many bins and a repeated ID."""
    path = str(tmp_path / "many.h5")
    rng = random.Random(7)
    s = kestrelLib.FingerprintStore(path, 9, "w", 128)
    expected = []
    for batch in range(4):
        triples = []
        for i in range(50):
            text = "".join(rng.choice("01") for _ in range(rng.randint(0, 128)))
            mol_id = "dup" if i == 0 else f"b{batch}-{i}"
            triples.append((mol_id, text, f"S{batch}{i}"))
        s.append_fingerprints(triples)
        expected += triples
    assert s.num_mols == 200
    del s
    texts = {}
    for mol_id, text, smiles in expected:
        texts.setdefault(mol_id, []).append(text)
    with h5py.File(path, "r") as f:
        rows = f["MoleculeDataTable"][()]
        pcs = sorted({t.count("1") for _, t, _ in expected})
        assert list(f["popCountArray"][()]) == pcs
        for n in pcs:
            words = f[f"popCountBins/popCountBin_{n}/cfpData"][()]
            assert len(words) == 5 * sum(1 for r in rows if r["popcount"] == n)
        dup_records = []
        for r in rows:
            mol_id, n, at = r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"])
            rec = list(f[f"popCountBins/popCountBin_{n}/cfpData"][at:at + 5])
            if mol_id == "dup":
                dup_records.append(rec)
            else:
                assert rec == reference_record(mol_id, texts[mol_id][0], 2, 2), mol_id
        assert sorted(dup_records) == sorted(reference_record("dup", t, 2, 2) for t in texts["dup"])


def test_large_append_onto_a_table_not_ending_on_a_chunk_boundary(db):
    """Rows reach the table in pieces aligned to its 1000-row chunks: 3 existing rows, then 12,500 more
    (pieces of 9,997 and 2,503 rows). Every row must still point at its own record."""
    n = 12_500
    rng = random.Random(3)
    triples = [(f"r{i}", format(rng.getrandbits(64), "064b"), f"S{i}") for i in range(n)]
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.append_fingerprints([(m, t + "0" * 960, smi) for m, t, smi in triples])
    assert s.num_mols == n + 3
    del s
    order = sorted(range(n), key=lambda i: (triples[i][1].count("1"), i))  # stable by popcount
    with h5py.File(db, "r") as f:
        rows = f["MoleculeDataTable"][3:]
        assert [r.decode() for r in rows["ID"]] == [triples[i][0] for i in order]
        assert [r.decode() for r in rows["SMILES"]] == [triples[i][2] for i in order]
        bins = {int(p): f[f"popCountBins/popCountBin_{p}/cfpData"][()] for p in f["popCountArray"][()]}
    for row, i in zip(rows, order):
        n_bits = int(row["popcount"])
        assert n_bits == triples[i][1].count("1")
        at = int(row["fpIndex"])
        record = bins[n_bits][at:at + 19]
        assert record[2] == int(triples[i][1], 2) and record[18] == n_bits, triples[i][0]
        assert bytes(record[:2].tobytes()).rstrip(b"\0").decode() == triples[i][0]


@pytest.mark.parametrize("first_mode", ["r", "a"])
def test_closing_one_store_leaves_another_on_the_same_file_working(db, first_mode):
    """Two stores on one file (two search engines do this): the library counts open objects per file, so
    closing the first must not close the second one's handles."""
    first = kestrelLib.FingerprintStore(db, mode=first_mode)
    second = kestrelLib.FingerprintStore(db, mode="r")
    first.close()
    assert second.magic_number_exists()
    assert second.get_smiles_for_id("m3") == "CCC"
    second.close()
    s = kestrelLib.FingerprintStore(db, mode="w")  # both released: the file can be truncated
    assert s.num_mols == 0


def test_whole_chunks_of_the_table_are_standard_zlib_streams(tmp_path):
    """Whole 1000-row chunks of "MoleculeDataTable" are stored without the library's compressor. Each stored
    chunk must be a zlib stream that Python's zlib inflates to exactly the rows h5py reads, for rows whose
    texts fill their fields (63-byte IDs, 1023-character SMILES, bytes above 127, empty SMILES); the Table
    API (our lookups, an update rewriting a row) must read and rewrite those chunks."""
    rng = random.Random(5)
    n = 2600
    def smiles(i):
        return ["", "C" * 1023, "c1ccccc1" * (i % 50), "N#Cé" * 3][i % 4]
    def mol_id(i):
        return ("x" * 56 + f"{i:07d}") if i % 3 == 0 else f"ü{i}"
    triples = [(mol_id(i), format(rng.getrandbits(64), "064b") + "0" * 960, smiles(i)) for i in range(n)]
    path = tmp_path / "db.h5"
    s = kestrelLib.FingerprintStore(str(path), mode="w", mol_id_max_chars=63)
    s.append_fingerprints(triples[:1000])  # one whole chunk into a new table
    s.append_fingerprints(triples[1000:])  # a whole chunk, then 600 rows through the Table API
    s.update_fingerprints([(triples[1500][0], "1" * 70 + "0" * 954, "CCO")])  # to another bin: row rewritten
    assert s.get_smiles_for_id(triples[1200][0]) == triples[1200][2]
    assert s.get_smiles_for_id(triples[1500][0]) == "CCO"
    s.close()
    expected = {m: smi for m, _, smi in triples}
    expected[triples[1500][0]] = "CCO"
    with h5py.File(path, "r") as f:
        t = f["MoleculeDataTable"]
        assert t.shape == (n,) and t.chunks == (1000,) and t.compression == "gzip"
        rows = t[()]
        for k in range(3):
            mask, raw = t.id.read_direct_chunk((k * 1000,))
            assert mask == 0
            data, chunk = zlib.decompress(raw), rows[k * 1000:(k + 1) * 1000]
            assert len(data) == 1104 * 1000 and data[:chunk.nbytes] == chunk.tobytes()
    assert {r["ID"].decode(): r["SMILES"].decode() for r in rows} == expected
