"""kestrelLib's module functions for the package: numpy fingerprints in append/update/search, the bulk SMILES
look-up and the output sink. Each numpy path is checked against the '0'/'1' text path it replaces, the file
contents through h5py."""
import random
import threading

import h5py
import numpy as np
import pytest

import kestrelLib
from kestrelLib import FingerprintStore, FPSearchEngineBase

BITS = 256


def make(n, seed=7, bits=BITS):
    rng = np.random.default_rng(seed)
    bits_arr = (rng.random((n, bits)) < 0.2).astype(np.uint8)
    # boundary rows: empty, full, only the first and only the last bit
    bits_arr[0] = 0
    bits_arr[1] = 1
    bits_arr[2] = 0
    bits_arr[2, 0] = 1
    bits_arr[3] = 0
    bits_arr[3, -1] = 1
    texts = ["".join("1" if b else "0" for b in row) for row in bits_arr]
    ids = [f"m{i}" for i in range(n)]
    smiles = [f"C{'C' * (i % 7)}O" for i in range(n)]
    return ids, bits_arr, texts, smiles


def words_of(bits_arr):
    """Record layout: bit j is bit 63 - j % 64 of word j // 64."""
    packed = np.packbits(bits_arr, axis=1)
    return packed.view(">u8").astype(np.uint64)


def file_words(path):
    with h5py.File(path, "r") as f:
        return {name: f["popCountBins"][name]["cfpData"][()] for name in f["popCountBins"]}, \
            f["MoleculeDataTable"][()]


@pytest.mark.parametrize("layout", ["packed", "words"])
def test_append_and_update_from_numpy_write_what_the_text_path_writes(tmp_path, layout):
    ids, bits_arr, texts, smiles = make(300)
    arr = np.packbits(bits_arr, axis=1) if layout == "packed" else words_of(bits_arr)
    a, b = tmp_path / "text.h5", tmp_path / "numpy.h5"
    for path in (a, b):
        store = FingerprintStore(str(path), mode="w", fpSize=BITS)
        if path == a:
            store.append_fingerprints(list(zip(ids, texts, smiles)))
            store.update_fingerprints([(ids[5], texts[9], "N"), ("new", texts[4], "O")])
        else:
            kestrelLib.append_packed(store, ids, arr, smiles)
            kestrelLib.update_packed(store, [ids[5], "new"], arr[[9, 4]], ["N", "O"])
        store.close()
    bins_a, rows_a = file_words(a)
    bins_b, rows_b = file_words(b)
    assert bins_a.keys() == bins_b.keys() and len(bins_a) > 10
    for name in bins_a:
        np.testing.assert_array_equal(bins_a[name], bins_b[name])
    np.testing.assert_array_equal(rows_a, rows_b)
    # a fingerprint's words in the file are the words given (row 2: only the first bit, row 3: only the last)
    if layout == "words":
        assert arr[2, 0] == 1 << 63 and arr[3, -1] == 1


@pytest.mark.parametrize("before, n", [(0, 5), (3, 25_003), (1000, 30_000)])
def test_every_row_of_a_large_append_points_at_its_own_record(tmp_path, before, n):
    """Rows reach the table in pieces of up to 10,000 (the first ending on a 1000-row chunk boundary) made
    while the bins are written: three and more pieces reuse their buffers. Each row read back with h5py must
    carry its own ID, SMILES and popcount and point at its own record."""
    ids, bits_arr, _, smiles = make(before + n, seed=11)
    arr = np.packbits(bits_arr, axis=1)
    path = tmp_path / "big.h5"
    store = FingerprintStore(str(path), mode="w", fpSize=BITS)
    if before:
        kestrelLib.append_packed(store, ids[:before], arr[:before], smiles[:before])
    kestrelLib.append_packed(store, ids[before:], arr[before:], smiles[before:])
    assert store.num_mols == before + n
    store.close()
    pops = bits_arr.sum(axis=1)
    words = words_of(bits_arr)
    order = sorted(range(before, before + n), key=lambda i: (pops[i], i))  # stable by popcount
    with h5py.File(path, "r") as f:
        rows = f["MoleculeDataTable"][before:]
        bins = {int(p): f[f"popCountBins/popCountBin_{p}/cfpData"][()] for p in f["popCountArray"][()]}
    assert [r.decode() for r in rows["ID"]] == [ids[i] for i in order]
    assert [r.decode() for r in rows["SMILES"]] == [smiles[i] for i in order]
    np.testing.assert_array_equal(rows["popcount"], pops[order])
    cfp = 2 + BITS // 64 + 1
    seen = set()
    for row, i in zip(rows, order):
        p, at = int(row["popcount"]), int(row["fpIndex"])
        assert at % cfp == 0 and (p, at) not in seen
        seen.add((p, at))
        record = bins[p][at:at + cfp]
        np.testing.assert_array_equal(record[2:2 + BITS // 64], words[i])
        assert record[-1] == p and record[:2].tobytes().rstrip(b"\0").decode() == ids[i]


def test_search_from_numpy_equals_search_from_text(tmp_path):
    ids, bits_arr, texts, smiles = make(400)
    path = tmp_path / "s.h5"
    store = FingerprintStore(str(path), mode="w", fpSize=BITS)
    store.append_fingerprints(list(zip(ids, texts, smiles)))
    store.perform_clustering_write()
    store.close()
    engine = FPSearchEngineBase(str(path))
    _, qbits, qtexts, _ = make(6, seed=99)
    packed, words = np.packbits(qbits, axis=1), words_of(qbits)
    for i in range(6):
        want = engine._search(qtexts[i], 0.3, 50)
        assert kestrelLib.search_packed(engine, packed[i], 0.3, 50) == want
        assert kestrelLib.search_packed(engine, words[i], 0.3, 50) == want
    want = engine._batch_search(qtexts, 0.25, 20)
    assert kestrelLib.batch_search_packed(engine, packed, 0.25, 20) == want
    assert kestrelLib.batch_search_packed(engine, words, 0.25, 20) == want
    # a non-contiguous view is read correctly
    assert kestrelLib.search_packed(engine, np.packbits(qbits, axis=1)[::-1][5], 0.3, 50) == engine._search(
        qtexts[0], 0.3, 50)
    engine.close()
    with pytest.raises(ValueError, match="closed"):
        kestrelLib.search_packed(engine, packed[0], 0.3, 5)


def test_numpy_arguments_are_checked(tmp_path):
    store = FingerprintStore(str(tmp_path / "e.h5"), mode="w", fpSize=BITS)
    ids = ["a", "b"]
    good = np.zeros((2, BITS // 8), np.uint8)
    cases = [
        (np.zeros((2, BITS // 8), np.int8), TypeError, "dtype int8"),
        (np.zeros((2, 16), np.uint8), ValueError, "rows of 16 bytes; this database's 256-bit fingerprints take 32"),
        (np.zeros((2, 3), np.uint64), ValueError, "rows of 3 words"),
        (np.zeros(BITS // 8, np.uint8), ValueError, "2-dimensional"),
        (np.zeros((3, BITS // 8), np.uint8), ValueError, "3 rows for 2 IDs"),
        (np.zeros((2, BITS // 64), ">u8"), TypeError, "dtype >u8"),
        ([[0] * 32] * 2, TypeError, "expected a numpy array"),
    ]
    for arr, exc, text in cases:
        with pytest.raises(exc, match=text.replace("(", r"\(")):
            kestrelLib.append_packed(store, ids, arr)
    with pytest.raises(ValueError, match="1 SMILES for 2 IDs"):
        kestrelLib.append_packed(store, ids, good, ["C"])
    assert store.num_mols == 0
    store.close()


def test_smiles_for_many_ids_in_one_call(tmp_path, capfd):
    ids, _, texts, smiles = make(50)
    path = tmp_path / "m.h5"
    store = FingerprintStore(str(path), mode="w", fpSize=BITS)
    store.append_fingerprints(list(zip(ids, texts, smiles)))
    store.close()
    store = FingerprintStore(str(path), mode="r")
    capfd.readouterr()
    asked = ["m3", "nope", "m49", "m3", "", "m0"]
    assert kestrelLib.get_smiles_for_ids(store, asked) == [smiles[3], None, smiles[49], smiles[3], None, smiles[0]]
    assert kestrelLib.get_smiles_for_ids(store, []) == []
    assert "not found" not in capfd.readouterr().err
    store.close()
    with pytest.raises(Exception, match="closed"):
        kestrelLib.get_smiles_for_ids(store, ["m1"])


def test_output_sink_receives_every_line_and_none_restores_printing(tmp_path, capfd):
    ids, _, texts, smiles = make(40)
    lines = []
    kestrelLib.set_output_sink(lambda stream, line: lines.append((stream, line)))
    try:
        store = FingerprintStore(str(tmp_path / "o.h5"), mode="w", fpSize=BITS)
        store.append_fingerprints([])
        store.append_fingerprints(list(zip(ids, texts, smiles)))
        # clustering releases the interpreter lock: its lines are queued, then delivered
        store.perform_clustering_write()
        kestrelLib.flush_output()
        store.close()
    finally:
        kestrelLib.set_output_sink(None)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
    assert lines[0] == ("stderr", "Warning: No fingerprints to append!")
    assert lines[1] == ("stdout", "Performing inner clustering ...")
    popcount_lines = [l for s, l in lines if l.startswith("PopCount: ")]
    assert len(popcount_lines) > 5 and all(s == "stdout" for s, l in lines[1:])
    assert lines[-1][1].startswith(" ... inner clustering done. Time taken: ")
    store = FingerprintStore(str(tmp_path / "o.h5"), mode="a")
    store.append_fingerprints([])
    store.close()
    assert capfd.readouterr().err == "Warning: No fingerprints to append!\n"
    with pytest.raises(TypeError, match="callable"):
        kestrelLib.set_output_sink(42)


def test_lines_from_a_thread_without_the_interpreter_lock_are_delivered_by_flush_output(tmp_path):
    """The package moves its progress bar from the lines a clustering thread emits, polling flush_output."""
    ids, _, texts, smiles = make(3000, bits=1024)
    store = FingerprintStore(str(tmp_path / "t.h5"), mode="w", fpSize=1024)
    store.append_fingerprints(list(zip(ids, texts, smiles)))
    seen = []
    kestrelLib.set_output_sink(lambda stream, line: seen.append(line))
    try:
        worker = threading.Thread(target=store.perform_clustering_write)
        worker.start()
        while worker.is_alive():
            worker.join(0.01)
            kestrelLib.flush_output()
        kestrelLib.flush_output()
    finally:
        kestrelLib.set_output_sink(None)
    store.close()
    assert seen[0] == "Performing inner clustering ..." and seen[-1].startswith(" ... inner clustering done")
    assert sum(l.startswith("PopCount: ") for l in seen) > 20
