"""Updating stored molecules: in-place rewrites, moves between popcount bins, vacated records, re-clustering
of the touched bins, repeated IDs and bad input. The file is read back with h5py, never only through
kestrelLib."""
import h5py
import numpy as np
import pytest

import kestrelLib

BITS = 128  # two fingerprint words keep the records small: molIdOffset 2 + 2 + popcount word = 5 words
ID_WORDS = 2
FP_WORDS = BITS // 64
CFP = ID_WORDS + FP_WORDS + 1
STALE = 0.75  # a threshold no store here uses: a bin that still carries it was not clustered again


def fp(*bits):
    """A fingerprint text of BITS characters with the given positions set."""
    chars = ["0"] * BITS
    for b in bits:
        chars[b] = "1"
    return "".join(chars)


def record(mol_id, text):
    """The compact record of (mol_id, text), built from the format's definition."""
    id_bytes = mol_id.encode().ljust(ID_WORDS * 8, b"\0")
    words = list(np.frombuffer(id_bytes, dtype="<u8"))
    words += [int(text[64 * k:64 * k + 64], 2) for k in range(FP_WORDS)]
    words.append(text.count("1"))
    return np.array(words, dtype=np.uint64)


FP_A3 = fp(0, 1, 2)  # popcount 3
FP_B3 = fp(10, 70, 127)  # popcount 3
FP_C3 = fp(5, 6, 100)  # popcount 3, another pattern
FP_D5 = fp(0, 1, 2, 3, 4)  # popcount 5
FP_E5 = fp(60, 61, 62, 63, 64)  # popcount 5
FP_F7 = fp(*range(20, 27))  # popcount 7
FP_G9 = fp(*range(30, 39))  # popcount 9 (no stored molecule has it)

INITIAL = [("m1", FP_A3, "CCO"), ("m2", FP_B3, "CCN"), ("m3", FP_D5, "c1ccccc1"), ("m4", FP_F7, "O")]


def open_store(path, mode="a"):
    return kestrelLib.FingerprintStore(str(path), mode=mode)


STORAGE = ["default", "compact"]


def new_store(path, storage):
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    kestrelLib._set_compact(store, storage == "compact")
    return store


def record_dataset_forms(path):
    """Path -> True when deflated, of every fingerprint record dataset of the file."""
    out = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset) and name.rsplit("/", 1)[-1] in ("cfpData", "clusterFP",
                                                                               "fpArrayInCluster"):
                out[name] = obj.compression == "gzip"
        f["popCountBins"].visititems(visit)
    return out


@pytest.fixture(params=STORAGE)
def db(tmp_path, request):
    """A clustered file with bins 3 (m1, m2), 5 (m3) and 7 (m4); every bin's threshold attribute is then
    set to STALE with h5py so that a re-clustered bin is recognised by its attribute. Made in either storage
    form; whatever a test writes into it must keep that form for every record dataset."""
    path = tmp_path / "db.h5"
    store = new_store(path, request.param)
    store.append_fingerprints(INITIAL)
    store.perform_clustering_write()
    store.close()
    with h5py.File(path, "r+") as f:
        for name in f["popCountBins"]:
            f["popCountBins"][name].attrs.modify("innerClusteringThreshold", np.float32(STALE))
    yield path
    forms = record_dataset_forms(path)
    assert forms and set(forms.values()) == {request.param == "compact"}, forms


def snapshot(path):
    """Everything an update may write, read with h5py."""
    with h5py.File(path, "r") as f:
        bins = {name: f["popCountBins"][name]["cfpData"][:].copy() for name in f["popCountBins"]
                if "cfpData" in f["popCountBins"][name]}
        return {
            "bins": bins,
            "table": f["MoleculeDataTable"][:].copy(),
            "popCountArray": f["popCountArray"][:].tolist(),
        }


def assert_same(a, b):
    assert a["popCountArray"] == b["popCountArray"]
    assert a["bins"].keys() == b["bins"].keys()
    for name in a["bins"]:
        np.testing.assert_array_equal(a["bins"][name], b["bins"][name], err_msg=name)
    np.testing.assert_array_equal(a["table"], b["table"])


def rows(path):
    """ID -> (popcount, fpIndex, SMILES) of every row."""
    with h5py.File(path, "r") as f:
        t = f["MoleculeDataTable"][:]
    return {r["ID"].decode(): (int(r["popcount"]), int(r["fpIndex"]), r["SMILES"].decode()) for r in t}


def records_of(path, popcount):
    with h5py.File(path, "r") as f:
        return f[f"popCountBins/popCountBin_{popcount}/cfpData"][:].reshape(-1, CFP)


def reclustered(path):
    """The popcounts whose bin was clustered again since the fixture marked them stale: its attribute was
    rewritten, or (a bin left with vacated records only) its old "clusters" group was dropped."""
    with h5py.File(path, "r") as f:
        bins = f["popCountBins"]
        return {int(name.split("_")[1]) for name in bins
                if bins[name].attrs.get("innerClusteringThreshold") != np.float32(STALE)
                or "clusters" not in bins[name]}


def clustered_members(path, popcount):
    with h5py.File(path, "r") as f:
        return f[f"popCountBins/popCountBin_{popcount}/clusters/fpArrayInCluster"][:].reshape(-1, CFP)


def update(path, triples):
    store = open_store(path)
    try:
        store.update_fingerprints(triples)
        return store.get_smiles_for_id(triples[-1][0]) if triples else None
    finally:
        store.close()


@pytest.mark.parametrize("smiles", ["CCO", "C[C@H](N)O"])
def test_identical_fingerprint_rewrites_only_a_changed_smiles_and_reclusters_its_bin(db, capfd, smiles):
    """The same fingerprint again: the records stay as they are; the row's SMILES becomes the new one when it
    differs (a corrected stereo centre keeps the fingerprint), and nothing at all is written when it does not."""
    before = snapshot(db)
    assert update(db, [("m1", FP_A3, smiles)]) == smiles
    after = snapshot(db)
    expected = before["table"].copy()
    expected["SMILES"][expected["ID"] == b"m1"] = smiles.encode()
    np.testing.assert_array_equal(after["table"], expected)
    before["table"] = after["table"]
    assert_same(before, after)
    assert reclustered(db) == {3}
    out = capfd.readouterr().out
    assert "Performing inner clustering ..." in out and "inner clustering done" in out


def test_same_popcount_change_is_rewritten_in_place(db):
    before = rows(db)
    smiles = update(db, [("m1", FP_C3, "NEW")])
    assert smiles == "NEW"  # the row keeps its place and its record, and takes the new SMILES
    assert rows(db) == {**before, "m1": before["m1"][:2] + ("NEW",)}
    recs = records_of(db, 3)
    assert len(recs) == 2
    np.testing.assert_array_equal(recs[before["m1"][1] // CFP], record("m1", FP_C3))
    np.testing.assert_array_equal(recs[before["m2"][1] // CFP], record("m2", FP_B3))
    assert reclustered(db) == {3}
    # the new fingerprint is what clustering now holds for bin 3
    members = {tuple(r) for r in clustered_members(db, 3)}
    assert tuple(record("m1", FP_C3)) in members and tuple(record("m1", FP_A3)) not in members


def test_move_vacates_old_record_appends_to_new_bin_and_replaces_row(db):
    store = open_store(db)
    store.build_mol_id_index_table()
    store.close()
    before = rows(db)
    old_index = before["m1"][1]
    bin5_before = records_of(db, 5)

    smiles = update(db, [("m1", FP_E5, "NEW")])

    assert smiles == "NEW"
    after = rows(db)
    assert after["m1"] == (5, len(bin5_before) * CFP, "NEW")
    assert {k: v for k, v in after.items() if k != "m1"} == {k: v for k, v in before.items() if k != "m1"}
    vacated = records_of(db, 3)[old_index // CFP]
    np.testing.assert_array_equal(vacated[:ID_WORDS], record("m1", FP_A3)[:ID_WORDS])
    assert not vacated[ID_WORDS:].any()
    bin5 = records_of(db, 5)
    np.testing.assert_array_equal(bin5[:-1], bin5_before)
    np.testing.assert_array_equal(bin5[-1], record("m1", FP_E5))
    assert reclustered(db) == {3, 5}
    # clustering skips the vacated record: bin 3 keeps only m2, bin 5 holds m3 and m1
    np.testing.assert_array_equal(clustered_members(db, 3), [record("m2", FP_B3)])
    assert len(clustered_members(db, 5)) == 2
    with h5py.File(db, "r") as f:
        assert "MolIdIndexTable" not in f  # the stored index is stale once a row has been replaced
        assert f["MoleculeDataTable"].shape[0] == len(INITIAL)


def test_move_to_new_popcount_creates_and_lists_the_bin(db):
    update(db, [("m3", FP_G9, "CCCl")])
    with h5py.File(db, "r") as f:
        assert f["popCountArray"][:].tolist() == [3, 5, 7, 9]
        data = f["popCountBins/popCountBin_9/cfpData"]
        assert data.dtype == np.uint64 and data.maxshape == (None,)
    np.testing.assert_array_equal(records_of(db, 9), [record("m3", FP_G9)])
    assert rows(db)["m3"] == (9, 0, "CCCl")
    assert reclustered(db) == {5, 9}
    store = open_store(db, "r")
    assert store.get_smiles_for_id("m3") == "CCCl"
    assert store.num_mols == len(INITIAL)
    store.close()


def test_moves_and_new_molecules_in_one_update(db, capfd):
    """Several moves whose table rows come in another order than their popcounts (m4 is the last row but
    the lowest new popcount), moves into one bin landing in one block, a new ID appended as by an append and
    reported as not found; every touched popcount is re-clustered."""
    update(db, [("m1", FP_D5, "A"), ("new1", FP_G9, "B"), ("m2", FP_E5, "C"), ("m4", FP_C3, "D")])
    after = rows(db)
    assert after["m4"] == (3, 2 * CFP, "D")
    assert after["new1"] == (9, 0, "B")
    assert (after["m1"][0], after["m1"][2], after["m2"][0], after["m2"][2]) == (5, "A", 5, "C")
    assert sorted([after["m1"][1], after["m2"][1]]) == [CFP, 2 * CFP]
    for mol_id, text in (("m1", FP_D5), ("m2", FP_E5), ("m4", FP_C3), ("new1", FP_G9), ("m3", FP_D5)):
        popcount, index, _ = after[mol_id]
        np.testing.assert_array_equal(records_of(db, popcount)[index // CFP], record(mol_id, text), err_msg=mol_id)
    assert not records_of(db, 3)[:2, ID_WORDS:].any()  # m1 and m2 vacated
    assert not records_of(db, 7)[:, ID_WORDS:].any()  # m4 vacated
    assert reclustered(db) == {3, 5, 7, 9}
    err = capfd.readouterr().err
    assert "Molecule id 'new1' not found in molecule data table\n" in err


def test_all_zero_fingerprint_reads_as_absent_and_is_appended_again(db):
    store = open_store(db)
    store.append_fingerprints([("z", fp(), "Z0")])
    store.update_fingerprints([("z", FP_A3, "Z3")])
    assert store.num_mols == len(INITIAL) + 2
    assert store.get_smiles_for_id("z") == "Z3"  # the later row wins
    store.close()
    np.testing.assert_array_equal(records_of(db, 0), [record("z", fp())])  # untouched
    np.testing.assert_array_equal(records_of(db, 3)[-1], record("z", FP_A3))


@pytest.mark.parametrize("triples, expected", [
    # a stored molecule moved twice: resolved as they stand, the second entry would append a second record
    # and leave the first one orphaned in bin 5
    ([("m1", FP_E5, "first"), ("m1", FP_F7, "second")], {"m1": (7, CFP, "second")}),
    # a new ID given twice is appended once
    ([("new", FP_B3, "x"), ("new", FP_G9, "y")], {"new": (9, 0, "y")}),
    # same fingerprint, another SMILES: the last SMILES is stored
    ([("m3", FP_G9, "one"), ("m3", FP_G9, "two")], {"m3": (9, 0, "two")}),
    # the first and the last entry agree, the middle one differs
    ([("m4", FP_G9, "a"), ("m4", FP_D5, "b"), ("m4", FP_G9, "a")], {"m4": (9, 0, "a")}),
])
def test_repeated_id_last_entry_wins(db, triples, expected):
    before = rows(db)
    bins_before = {p: records_of(db, p) for p in (3, 5, 7)}
    update(db, triples)
    after = rows(db)
    with h5py.File(db, "r") as f:
        assert f["MoleculeDataTable"].shape[0] == len(set(before) | set(expected))
        assert f["popCountArray"][:].tolist() == sorted({3, 5, 7} | {v[0] for v in expected.values()})
    for mol_id, row in expected.items():
        assert after[mol_id] == row
        id_words = record(mol_id, FP_A3)[:ID_WORDS]
        live = [r for p in (3, 5, 7, 9) if p in bins_before or p == row[0]
                for r in records_of(db, p) if (r[:ID_WORDS] == id_words).all() and r[-1] != 0]
        assert len(live) == 1
    for p, recs in bins_before.items():  # a bin grows only by the records of kept entries moving into it
        arriving = [k for k, v in expected.items() if v[0] == p and before.get(k, (None,))[0] != p]
        assert len(records_of(db, p)) == len(recs) + len(arriving)


@pytest.mark.parametrize("bad, message", [
    (("m2", FP_B3[:-1] + "2", "CCN"), "'m2'"),  # not a base-2 text
    (("m2", FP_B3 + "0", "CCN"), r"fingerprints\[1\]"),  # longer than the record holds
    (("x" * 16, FP_B3, "CCN"), r"fingerprints\[1\]"),  # longer than mol_id_max_chars
    (("m1", "01a" + FP_A3[3:], "CCO"), "'m1'"),  # an entry that a later one with the same ID replaces
])
def test_bad_input_raises_before_anything_is_written(db, bad, message):
    before = snapshot(db)
    with pytest.raises(ValueError, match=message):
        update(db, [("m3", FP_G9, "moved"), bad, ("m1", FP_E5, "moved too")])
    assert_same(before, snapshot(db))
    assert reclustered(db) == set()


def _set_fp_index(mol_id, value):
    def change(f):
        table = f["MoleculeDataTable"]
        t = table[:]
        t["fpIndex"][t["ID"] == mol_id.encode()] = value
        table[...] = t
    return change


@pytest.mark.parametrize("break_file, message", [
    (_set_fp_index("m4", 1000 * CFP), r"'m4'.*popCountBin_7/cfpData"),
    (lambda f: f.__delitem__("popCountBins/popCountBin_7/cfpData"), r"'m4'.*popCountBin_7/cfpData"),
    (lambda f: f.__delitem__("popCountBins/popCountBin_7"), r"popCountBin_7!"),  # refused at opening
    (_set_fp_index("m2", 0), r"'m[12]' and 'm[12]' point at the same record of popCountBins/popCountBin_3"),
], ids=["row outside its records", "bin without records", "bin missing", "two rows, one record"])
def test_broken_file_fails_before_anything_is_written(db, break_file, message):
    """Rows that point at no record, or two rows at one record: the update says so instead of skipping a
    molecule silently or letting two overwrite each other, and nothing of the list is half done."""
    with h5py.File(db, "r+") as f:
        break_file(f)
    before = snapshot(db)
    with pytest.raises(RuntimeError, match="(?s)" + message + ".*Please rebuild the file!"):
        update(db, [("m3", FP_G9, "moved"), ("m1", FP_E5, "moved"), ("m2", FP_C3, "x"), ("m4", FP_G9, "moved")])
    assert_same(before, snapshot(db))


def test_row_off_a_record_boundary_is_refused(db):
    """A row inside its bin but between two records: rewriting "its" record would overwrite the ID words of
    the records around it. The free space a moved molecule leaves behind makes such a row fit the bin without
    sharing a record with another row."""
    update(db, [("m2", FP_D5, "moved away")])  # bin 3 now: m1 at word 0, a vacated record at CFP
    with h5py.File(db, "r+") as f:
        _set_fp_index("m1", 1)(f)
    before = snapshot(db)
    with pytest.raises(RuntimeError, match=r"(?s)'m1' points at word 1 of popCountBins/popCountBin_3/cfpData.*"
                                           r"in records of %d.*Please rebuild the file!" % CFP):
        update(db, [("m1", FP_C3, "rewritten")])
    assert_same(before, snapshot(db))


def test_empty_update_writes_nothing_and_runs_clustering(db, capfd):
    before = snapshot(db)
    update(db, [])
    assert_same(before, snapshot(db))
    assert reclustered(db) == set()
    out = capfd.readouterr().out
    assert "Performing inner clustering ...\n" in out and "inner clustering done" in out


def test_read_only_store(db, capfd):
    store = open_store(db, "r")
    store.update_fingerprints([("m1", FP_A3, "CCO")])  # nothing to write
    assert "Inner clustering not allowed!\n" in capfd.readouterr().out
    before = snapshot(db)
    with pytest.raises(RuntimeError):
        store.update_fingerprints([("m1", FP_E5, "NEW")])
    store.close()
    assert_same(before, snapshot(db))


def test_update_and_lookup_on_closed_store_raise(db):
    store = open_store(db)
    store.close()
    for call in (lambda: store.update_fingerprints([("m1", FP_E5, "x")]), lambda: store.get_smiles_for_id("m1")):
        with pytest.raises(RuntimeError, match="closed"):
            call()


@pytest.mark.parametrize("storage", STORAGE)
def test_many_updates_across_table_chunks(tmp_path, rng, storage):
    """2,500 rows span three 1000-row chunks of the table; 300 updates in random order (moves, in-place
    rewrites, unchanged) must leave every row pointing at its own current record."""
    path = tmp_path / "many.h5"
    texts = {f"x{i}": fp(*rng.sample(range(BITS), rng.randint(1, 40))) for i in range(2500)}
    store = new_store(path, storage)
    store.append_fingerprints([(k, v, "S" + k) for k, v in texts.items()])
    store.close()
    chosen = rng.sample(sorted(texts), 300)
    triples = []
    for n, mol_id in enumerate(chosen):
        if n % 3 == 0:  # move: a new random popcount
            text = fp(*rng.sample(range(BITS), rng.randint(1, 40)))
        elif n % 3 == 1:  # same popcount, other bits
            text = fp(*rng.sample(range(BITS), texts[mol_id].count("1")))
        else:  # unchanged
            text = texts[mol_id]
        triples.append((mol_id, text, "T" + mol_id))
    with h5py.File(path, "r") as f:
        ids_before = f["MoleculeDataTable"]["ID"][:]
    rows_before = rows(path)
    store = open_store(path)
    store.update_fingerprints(triples)
    # the ID index kept through the update still finds every molecule's current row
    looked_up = {mol_id: store.get_smiles_for_id(mol_id) for mol_id in chosen}
    store.close()
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["MoleculeDataTable"]["ID"][:], ids_before)  # rows keep their place
    expected_smiles = {}
    for mol_id, text, smiles in triples:
        expected_smiles[mol_id] = smiles  # moved, rewritten in place or unchanged: the new SMILES is stored
        texts[mol_id] = text
    assert looked_up == {mol_id: expected_smiles[mol_id] for mol_id in chosen}
    after = rows(path)
    assert len(after) == 2500
    with h5py.File(path, "r") as f:
        bins = {int(k.split("_")[1]): f["popCountBins"][k]["cfpData"][:].reshape(-1, CFP) for k in f["popCountBins"]}
    for mol_id, (popcount, index, smiles) in after.items():
        assert popcount == texts[mol_id].count("1"), mol_id
        np.testing.assert_array_equal(bins[popcount][index // CFP], record(mol_id, texts[mol_id]), err_msg=mol_id)
        assert smiles == expected_smiles.get(mol_id, "S" + mol_id), mol_id
    live = sum(int((b[:, -1] != 0).sum()) for b in bins.values())
    assert live == 2500  # every moved molecule left exactly one vacated record behind
    for mol_id, (popcount, index, _) in rows_before.items():
        if after[mol_id][0] != popcount:  # moved: its old record is vacated and still carries its ID
            vacated = bins[popcount][index // CFP]
            np.testing.assert_array_equal(vacated[:ID_WORDS], record(mol_id, fp())[:ID_WORDS], err_msg=mol_id)
            assert not vacated[ID_WORDS:].any(), mol_id
    assert set(record_dataset_forms(path).values()) == {storage == "compact"}


def test_update_of_a_new_file_appends_and_clusters(tmp_path, capfd):
    path = tmp_path / "fresh.h5"
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    assert store.get_smiles_for_id("m1") == ""
    store.update_fingerprints([("m1", FP_A3, "CCO"), ("m2", FP_D5, "CCN")])
    assert (store.num_mols, store.get_smiles_for_id("m1")) == (2, "CCO")
    store.close()
    assert rows(path) == {"m1": (3, 0, "CCO"), "m2": (5, 0, "CCN")}
    with h5py.File(path, "r") as f:
        assert f["popCountArray"][:].tolist() == [3, 5]
        for p in (3, 5):
            assert f[f"popCountBins/popCountBin_{p}"].attrs["innerClusteringThreshold"] == np.float32(0.15)
    assert "Molecule id 'm2' not found in molecule data table\n" in capfd.readouterr().err
