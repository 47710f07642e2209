"""kestrelLib.read_molecules: rows of the molecule table in table order with the fingerprints of the records they
point at, checked against h5py's reading of the same file (an independent reader of the format)."""
import shutil

import h5py
import numpy as np
import pytest

import kestrelLib

BITS = 128


def bits_text(bits):
    return "".join("1" if b else "0" for b in bits)


def h5py_molecules(path):
    """(ids, smiles, popcounts, words) of every table row, decoded here from the file's objects."""
    with h5py.File(path, "r") as f:
        cfp, off, words = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"]), int(f.attrs["fpSize"])
        rows = f["MoleculeDataTable"][()]
        fps = np.zeros((len(rows), words), np.uint64)
        for i, r in enumerate(rows):
            data = f[f"popCountBins/popCountBin_{int(r['popcount'])}/cfpData"][()]
            start = int(r["fpIndex"])
            fps[i] = data[start + off:start + off + words]
        return ([i.decode() for i in rows["ID"]], [s.decode() for s in rows["SMILES"]],
                rows["popcount"].astype(np.int32), fps)


@pytest.fixture(scope="module")
def updated_store(tmp_path_factory):
    """25 molecules over several bins; then an update moves some to other bins (vacating their records), rewrites
    one in place with a new SMILES and adds two, so rows and records no longer run in the same order."""
    rng = np.random.default_rng(3)
    path = tmp_path_factory.mktemp("rows") / "db.h5"
    fps = [rng.random(BITS) < rng.uniform(0.05, 0.4) for _ in range(25)]
    s = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS)
    s.append_fingerprints([(f"m{i}", bits_text(fp), f"C{i}") for i, fp in enumerate(fps)])
    s.perform_clustering_write()
    s.close()
    s = kestrelLib.FingerprintStore(str(path), mode="a", fpSize=BITS)
    moved = [(f"m{i}", bits_text(rng.random(BITS) < 0.3), f"N{i}") for i in (2, 7, 11)]
    s.update_fingerprints(moved + [("m4", bits_text(fps[4]), "O4"), ("new1", bits_text(fps[0]), "P"),
                                   ("new2", bits_text(rng.random(BITS) < 0.2), "Q")])
    s.close()
    return str(path)


@pytest.mark.parametrize("start, count", [(0, 10**6), (0, 1), (5, 7), (20, 100), (26, 5), (27, 5), (1000, 3), (3, 0)])
def test_rows_and_records_match_an_independent_reader(updated_store, start, count):
    ids, smiles, pops, words = h5py_molecules(updated_store)
    assert len(ids) == 27
    s = kestrelLib.FingerprintStore(updated_store, mode="r")
    try:
        got_ids, got_smiles, got_pops, got_words = kestrelLib.read_molecules(s, start, count)
    finally:
        s.close()
    end = min(start + count, len(ids))
    assert got_ids == ids[start:end]
    assert got_smiles == smiles[start:end]
    assert got_pops.dtype == np.int32 and got_pops.tolist() == pops[start:end].tolist()
    assert got_words.dtype == np.uint64 and got_words.shape == (max(0, end - start), BITS // 64)
    assert np.array_equal(got_words, words[start:end])
    # the popcount of each row is that of its fingerprint
    assert [sum(bin(int(w)).count("1") for w in row) for row in got_words] == got_pops.tolist()


def test_refusals(updated_store, tmp_path):
    s = kestrelLib.FingerprintStore(updated_store, mode="r")
    with pytest.raises(ValueError, match="0 or more"):
        kestrelLib.read_molecules(s, -1, 3)
    with pytest.raises(ValueError, match="0 or more"):
        kestrelLib.read_molecules(s, 0, -3)
    s.close()
    with pytest.raises(RuntimeError, match="closed"):
        kestrelLib.read_molecules(s, 0, 3)

    # A row pointing at another molecule's record (same bin) is damage, named by its row.
    path = tmp_path / "damaged.h5"
    shutil.copyfile(updated_store, path)
    with h5py.File(path, "r+") as f:
        rows = f["MoleculeDataTable"][()]
        pops = rows["popcount"]
        a, b = next((i, j) for i in range(len(rows)) for j in range(i + 1, len(rows)) if pops[i] == pops[j])
        row = rows[b]
        row["fpIndex"] = rows[a]["fpIndex"]
        f["MoleculeDataTable"][b] = row
    s = kestrelLib.FingerprintStore(str(path), mode="r")
    try:
        with pytest.raises(RuntimeError, match=f"row {b} .*points at the record of another molecule"):
            kestrelLib.read_molecules(s, 0, 100)
        assert kestrelLib.read_molecules(s, 0, b)[0] == h5py_molecules(updated_store)[0][:b]  # rows before it
    finally:
        s.close()


def test_rows_whose_records_lie_far_apart_in_one_bin(tmp_path):
    """m1 moves out of its bin and back, so its record goes to the end of the bin: rows 0 and 1 then point at
    the bin's first and last records, with the other records of the bin between them."""
    rng = np.random.default_rng(8)

    def fp(pop):
        bits = np.zeros(BITS, dtype=bool)
        bits[rng.choice(BITS, pop, replace=False)] = True
        return bits_text(bits)

    path = str(tmp_path / "db.h5")
    s = kestrelLib.FingerprintStore(path, mode="w", fpSize=BITS)
    s.append_fingerprints([(f"m{i}", fp(20), f"C{i}") for i in range(40)])
    s.update_fingerprints([("m1", fp(30), "N")])
    s.update_fingerprints([("m1", fp(20), "O")])
    s.close()
    ids, smiles, pops, words = h5py_molecules(path)
    with h5py.File(path, "r") as f:
        assert f["MoleculeDataTable"][1]["fpIndex"] == 40 * int(f.attrs["CFPSize"])  # the layout this test needs
    s = kestrelLib.FingerprintStore(path, mode="r")
    try:
        for start, count in [(0, 2), (0, 40), (1, 1)]:
            got = kestrelLib.read_molecules(s, start, count)
            assert got[0] == ids[start:start + count] and got[1] == smiles[start:start + count]
            assert np.array_equal(got[3], words[start:start + count])
    finally:
        s.close()
