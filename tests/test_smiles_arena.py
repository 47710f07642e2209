"""SMILES given with search hits, in memory mode (kept in memory, loaded with the fingerprints) and disk mode
(read from the file): every answer is checked against h5py's reading of "MoleculeDataTable"."""
import fcntl
import json
import os
import subprocess
import sys
import threading
import time

import h5py
import numpy as np
import pytest

import kestrel
import kestrelLib
from kestrelLib import FingerprintStore
from kestrel._database import busy_timeout
from conftest import child_env  # noqa: E402

BITS = 256
MAX_ID = 63
# More rows than one read slice of the memory load (about 15 chunks of 1,000 rows), so slices meet, and than
# the memory load codes on one thread (16,384), so the halves coded on two meet.
N = 16_500
LONG_SMILES = "C" * 1023


def table_smiles(path):
    """ID -> SMILES as h5py reads the table (a later row of the same ID wins, as the store's ID map does)."""
    with h5py.File(path, "r") as f:
        rows = f["MoleculeDataTable"][()]
    return {bytes(r["ID"]).decode(): bytes(r["SMILES"]).decode() for r in rows}


def molecules(n, seed=3):
    rng = np.random.default_rng(seed)
    bits = rng.random((n, BITS)) < 0.15
    ids = [f"m{i}" for i in range(n)]
    ids[7] = "X" * MAX_ID                  # IDs of the maximum length
    ids[n - 2] = "Y" * (MAX_ID - 1) + "Z"
    smiles = [f"C{'C' * (i % 50)}O{i}" for i in range(n)]
    smiles[9] = LONG_SMILES                # the longest SMILES a row holds
    smiles[n - 1] = "N" * 1023
    smiles[10] = ""                        # a molecule stored without SMILES
    # bytes >= 0x80 and byte values few SMILES use (the in-memory coding escapes the rare ones), and a
    # non-ASCII character used over and over
    smiles[11] = "C\x01N\x1fO~"
    smiles[12] = "CΩ😀é[nH]"
    smiles[13] = "é" * 511
    return ids, bits, smiles


def write_store(path, ids, bits, smiles):
    store = FingerprintStore(str(path), mol_id_max_chars=MAX_ID, mode="w", fpSize=BITS)
    kestrelLib.append_packed(store, ids, np.packbits(bits, axis=1), smiles)
    store.perform_clustering_write()
    store.close()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    path = tmp_path_factory.mktemp("arena") / "s.h5"
    ids, bits, smiles = molecules(N)
    write_store(path, ids, bits, smiles)
    return path, ids, bits


def queries(bits, rng, members=4, perturbed=4, outside=2):
    """Members, members with 10% of their bits flipped, and random fingerprints: packed uint8 rows."""
    rows = rng.choice(len(bits), members + perturbed, replace=False)
    q = bits[rows].copy()
    flip = rng.random((perturbed, BITS)) < 0.10
    q[members:] ^= flip
    q = np.vstack([q, rng.random((outside, BITS)) < 0.15])
    return np.packbits(q, axis=1)


def check_hits(res, plain, truth):
    """`res` (with SMILES) has the hits of `plain` (without) and each hit's SMILES is the table's."""
    assert list(res["id"]) == list(plain["id"])
    np.testing.assert_array_equal(res["score"], plain["score"])
    assert [str(s) for s in res["smiles"]] == [truth[str(i)] for i in res["id"]]


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold,k", [(0.0, 10), (0.13, None), (0.0, None)])
def test_hits_carry_the_tables_smiles_single_and_batch(built, mode, threshold, k):
    path, ids, bits = built
    truth = table_smiles(path)
    qs = queries(bits, np.random.default_rng(11))
    with kestrel.open(path, mode=mode, verbose=False) as db:
        many = db.search_many(qs, threshold=threshold, k=k, with_smiles=True)
        many_plain = db.search_many(qs, threshold=threshold, k=k)
        assert len(many) == len(qs)
        for q, res, plain in zip(qs, many, many_plain):
            single = db.search(q, threshold=threshold, k=k, with_smiles=True)
            check_hits(single, db.search(q, threshold=threshold, k=k), truth)
            check_hits(res, plain, truth)
        if threshold == 0.0 and k is None:  # every molecule is a hit: the whole table is compared
            assert {str(i) for i in many[0]["id"]} == set(ids)
        else:
            assert sum(len(r) for r in many) > len(qs)


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_smiles_for_answers_stored_ids_and_empty_for_unknown_ones(built, mode):
    path, ids, _ = built
    truth = table_smiles(path)
    unknown = ["", "m", "m1x", "M1", "X" * (MAX_ID - 1), "X" * (MAX_ID + 1), "m1 ", "nope"]
    asked = [ids[0], *unknown, ids[11], ids[12], ids[13], ids[7], ids[9], ids[10], ids[N - 1], ids[N - 2], ids[0]]
    with kestrel.open(path, mode=mode, verbose=False) as db:
        got = db.smiles_for(asked)
    assert got == [truth.get(i, "") for i in asked]
    assert got[1:1 + len(unknown)] == [""] * len(unknown)
    assert got[-5] == LONG_SMILES and got[-3] == "N" * 1023 and got[-4] == ""


def block_rows():
    """IDs meeting each form of the in-memory ID coding, in table order: all molecules have one popcount, so
    the rows keep the order given. IDs are coded in blocks of 16 rows against the block's first ID."""
    blocks = [
        # digit suffixes of 1, 2, 3, 7 and 11 digits (short form) and 12 (long form); the block's first ID again
        # (its later row answers), an ID that is all prefix, non-digit suffixes, nothing shared
        ["MOSES_1234567", "MOSES_1234568", "MOSES_9", "MOSES_12", "MOSES_123", "MOSES_12345678901",
         "MOSES_123456789012", "MOSES_1234567", "MOSES_", "MOSES_12a", "mOSES_1", "7654321"],
        # shared prefixes of 15, 16 and 40 bytes with digit and other suffixes; IDs of the maximum length
        ["P" * 40 + "0", "P" * 15 + "12", "P" * 16 + "3", "P" * 40 + "4" * 11, "P" * 40 + "4" * 12,
         "P" * 40 + "x", "P" * MAX_ID, "P" * (MAX_ID - 1) + "5"],
        # the maximum length as the block's first ID; one byte different at its end, at its start
        ["X" * MAX_ID, "X" * (MAX_ID - 1) + "Y", "Y" + "X" * (MAX_ID - 1), "X" * 30],
        # bytes >= 0x80
        ["molé_1", "molé_2", "分子_3", "é", "molé_" + "9" * 11, "molé_é"],
    ]
    ids = []
    for b, block in enumerate(blocks):
        ids += block + [f"F{b}_{i}" for i in range(16 - len(block))]
    ids += [f"T{i}" for i in range(5)]  # a last block of 5 rows
    src = os.path.join(os.path.dirname(__file__), "data", "moses_300.smi")
    with open(src) as f:
        real = [line.split()[0] for line in f if line.strip()][1:]
    smiles = [real[i % len(real)] for i in range(len(ids))]
    smiles[3], smiles[16], smiles[-1] = "", LONG_SMILES, "CΩ😀é"
    rng = np.random.default_rng(4)
    bits = np.zeros((len(ids), BITS), bool)
    for row in bits:
        row[rng.choice(BITS, 20, replace=False)] = True
    return ids, bits, smiles


def test_memory_mode_gives_back_every_id_and_smiles_exactly(tmp_path):
    ids, bits, smiles = block_rows()
    path = tmp_path / "b.h5"
    write_store(path, ids, bits, smiles)
    with h5py.File(path, "r") as f:
        assert [bytes(i).decode() for i in f["MoleculeDataTable"]["ID"]] == ids  # the blocks are as planned
    truth = table_smiles(path)
    assert truth["MOSES_1234567"] == smiles[7] != smiles[0]
    unknown = ["MOSES_12345678", "MOSES_1234567 ", "MOSES_0", "P" * 16, "P" * 40 + "4" * 10, "X" * (MAX_ID + 1),
               "molé_3", "F0_0 "]
    with kestrel.open(path, mode="memory", verbose=False) as db:
        assert db.smiles_for(ids + unknown) == [truth[i] for i in ids] + [""] * len(unknown)
        hits = db.search(np.packbits(bits[0]), threshold=0.0, with_smiles=True)
    # every row is a hit: each row's ID, and the SMILES answered for it
    assert sorted(str(i) for i in hits["id"]) == sorted(ids)
    assert [str(s) for s in hits["smiles"]] == [truth[str(i)] for i in hits["id"]]


def test_memory_mode_answers_smiles_without_the_file(built):
    path, ids, bits = built
    truth = table_smiles(path)
    with kestrel.open(path, mode="memory", verbose=False) as db:
        info = kestrelLib._smiles_arena_info(db.engine)
        # at least the 4-byte index entry of each row, and less than the texts stored plain
        plain = sum(len(i) + len(s) for i, s in truth.items())
        assert info["rows"] == N and 4 * N < info["bytes"] < plain
        q = np.packbits(bits[[5, 9]], axis=1)
        before = [db.search(x, threshold=0.2, with_smiles=True) for x in q]
        # what the engine does once it has loaded: its file is closed; SMILES still come from memory
        db.engine.fp_store.close()
        asked = [ids[3], ids[9], "nope"]
        assert db.smiles_for(asked) == [truth[ids[3]], LONG_SMILES, ""]
        after = [db.search(x, threshold=0.2, with_smiles=True) for x in q]
        for a, b in zip(before, after):
            check_hits(a, b, truth)
        assert [len(r) for r in db.search_many(q, threshold=0.2, with_smiles=True)] == [len(r) for r in before]
    with kestrel.open(path, mode="disk", verbose=False) as db:
        assert kestrelLib._smiles_arena_info(db.engine) is None


def test_reopen_after_update_gives_the_new_smiles(tmp_path):
    n = 2_500
    ids, bits, smiles = molecules(n, seed=5)
    path = tmp_path / "u.h5"
    write_store(path, ids, bits, smiles)
    changed = [ids[1], ids[7], ids[9], "new-" + "q" * 50]
    new_smiles = ["CCN", "O" * 1023, "c1ccccc1", "C#N"]
    new_bits = np.packbits(bits[[2, 3, 4, 5]], axis=1)
    for mode in ("memory", "disk"):
        with kestrel.open(path, mode=mode, verbose=False) as db:
            assert db.smiles_for(changed) == [smiles[1], smiles[7], smiles[9], ""]
    store = FingerprintStore(str(path), mode="a")
    kestrelLib.update_packed(store, changed, new_bits, new_smiles)
    store.close()
    truth = table_smiles(path)
    assert [truth[i] for i in changed] == new_smiles
    for mode in ("memory", "disk"):
        with kestrel.open(path, mode=mode, verbose=False) as db:
            assert db.smiles_for(changed) == new_smiles
            for q in new_bits:  # the updated molecules are found with their new SMILES
                res = db.search(q, threshold=1.0, with_smiles=True)
                assert len(res) >= 1
                assert [str(s) for s in res["smiles"]] == [truth[str(i)] for i in res["id"]]
            res = db.search_many(new_bits, threshold=0.0, k=len(db), with_smiles=True)[0]
            assert {str(i): str(s) for i, s in zip(res["id"], res["smiles"])} == truth


def test_package_update_reopens_with_the_new_smiles(tmp_path):
    src = os.path.join(os.path.dirname(__file__), "data", "moses_300.smi")
    path = tmp_path / "p.h5"
    kestrel.build(src, path, bits=1024, verbose=False)
    truth = table_smiles(path)
    some = sorted(truth)[:3]
    with kestrel.open(path, verbose=False) as db:
        assert db.smiles_for(some) == [truth[i] for i in some]
        db.update([(some[0], "CCOC(=O)c1ccccc1"), (some[1], "N#Cc1ccncc1")])
        truth = table_smiles(path)
        assert truth[some[0]] == "CCOC(=O)c1ccccc1"
        assert db.smiles_for(some) == [truth[i] for i in some]
        res = db.search("CCOC(=O)c1ccccc1", threshold=1.0, with_smiles=True)
        assert some[0] in set(res["id"])
        assert [str(s) for s in res["smiles"]] == [truth[str(i)] for i in res["id"]]


def test_concurrent_memory_searches_agree_with_the_table(built):
    path, _, bits = built
    truth = table_smiles(path)
    qs = queries(bits, np.random.default_rng(21), members=6, perturbed=6, outside=0)
    errors = []
    with kestrel.open(path, mode="memory", verbose=False) as db:
        expected = [db.search(q, threshold=0.0, k=20) for q in qs]

        def work():
            try:
                for _ in range(5):
                    for q, plain in zip(qs, expected):
                        check_hits(db.search(q, threshold=0.0, k=20, with_smiles=True), plain, truth)
            except Exception as e:  # noqa: BLE001  (reported below)
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_cli_smiles_column_equals_the_table(tmp_path, mode):
    src = os.path.join(os.path.dirname(__file__), "data", "moses_300.smi")
    path = tmp_path / "c.h5"
    kestrel.build(src, path, bits=1024, verbose=False)
    truth = table_smiles(path)
    with open(src) as f:
        query_smiles = [line.split()[0] for line in f if line.strip()][1:6]  # after the header
    env = child_env()
    out = subprocess.run([sys.executable, "-m", "kestrel", "search", str(path), *query_smiles, "-k", "10",
                          "--format", "json", "--mode", mode],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    doc = json.loads(out.stdout)
    hits = [h for entry in doc for h in entry["hits"]]
    assert len(hits) == 50
    assert all(h["smiles"] == truth[h["id"]] for h in hits)


def recompress_table(path, level):
    """Rewrites "MoleculeDataTable" with its own row type, 1,000-row chunks and zlib at `level` (0: stored
    blocks, 1: fixed and dynamic codes, 9: dynamic codes), as another writer of the same layout would."""
    with h5py.File(path, "r+") as f:
        old = f["MoleculeDataTable"]
        rows, tid = old[()], old.id.get_type()
        attrs = dict(old.attrs)
        del f["MoleculeDataTable"]
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((1000,))
        dcpl.set_deflate(level)
        space = h5py.h5s.create_simple((len(rows),), (h5py.h5s.UNLIMITED,))
        dset = h5py.h5d.create(f.id, b"MoleculeDataTable", tid, space, dcpl=dcpl)
        dset.write(h5py.h5s.ALL, h5py.h5s.ALL, rows, mtype=tid)
        new = f["MoleculeDataTable"]
        for k, v in attrs.items():
            new.attrs[k] = v


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("level", [0, 1, 9])
def test_rows_read_from_chunks_of_any_compression_level(tmp_path, level, mode):
    n = 3_300
    ids, bits, smiles = molecules(n, seed=8)
    path = tmp_path / "z.h5"
    write_store(path, ids, bits, smiles)
    recompress_table(path, level)
    truth = table_smiles(path)
    assert [truth[i] for i in ids] == smiles
    # first, last and middle rows of chunks, and rows of the short last chunk
    asked = [ids[i] for i in (0, 999, 1000, 1001, 1999, 2500, 3000, 3299, 7, 9, 10, 3298)]
    with kestrel.open(path, mode=mode, verbose=False) as db:
        assert db.smiles_for(asked) == [truth[i] for i in asked]
        assert db.smiles_for(ids) == smiles
        q = np.packbits(bits[[3000]], axis=1)[0]
        check_hits(db.search(q, threshold=0.1, with_smiles=True), db.search(q, threshold=0.1), truth)


def test_a_damaged_chunk_is_an_error_not_a_wrong_answer(tmp_path):
    n = 2_000
    ids, bits, smiles = molecules(n, seed=9)
    path = tmp_path / "d.h5"
    write_store(path, ids, bits, smiles)
    store = FingerprintStore(str(path), mode="a")
    store.build_mol_id_index_table()  # the stored ID index: a look-up reads only its own rows
    store.close()
    with h5py.File(path, "r+") as f:
        assert len(f["MolIdIndexTable"]) == n
        d = f["MoleculeDataTable"]
        row_ids = [bytes(i).decode() for i in d["ID"]]  # rows are not in the order given
        mask, raw = d.id.read_direct_chunk((1000,))
        raw = bytearray(raw)
        for i in range(40, len(raw), 97):  # damage inside the stream, past its header
            raw[i] ^= 0x5A
        d.id.write_direct_chunk((1000,), bytes(raw), mask)
    with kestrel.open(path, mode="disk", verbose=False) as db:
        for row in (0, 5, 999):  # the intact chunk still answers
            assert db.smiles_for([row_ids[row]]) == [smiles[ids.index(row_ids[row])]]
        for row in (1000, 1500, 1999):
            with pytest.raises(RuntimeError):
                db.smiles_for([row_ids[row]])
    # memory mode loads every row: the damaged chunk stops the open with the library's read error
    with pytest.raises(RuntimeError, match="MoleculeDataTable"):
        kestrel.open(path, mode="memory", verbose=False)


def test_memory_mode_smiles_come_while_another_thread_holds_the_hdf5_lock(built, tmp_path, capfd, monkeypatch):
    """A store being opened holds the process-wide HDF5 lock while it waits (under a busy timeout) for another
    holder's lock on its file; a probe that opens a small store waits for the HDF5 lock meanwhile. Memory-mode
    searches with SMILES and look-ups finish while the probe still waits: they never take that lock.
    The holder is kept there for as long as the test needs: KESTREL_FAULT_LOCK_PAUSE_MS stops it between opening
    its file and locking it (under the HDF5 lock, after its wait for a turn), the test takes an exclusive flock on
    the file in that pause, and the holder then waits for it until the test lets go."""
    path, ids, bits = built
    truth = table_smiles(path)
    gate = str(tmp_path / "gate.h5")
    write_store(gate, ids[:20], bits[:20], ["C"] * 20)
    small = str(tmp_path / "small.h5")
    write_store(small, ids[:20], bits[:20], ["C"] * 20)
    qs = queries(bits, np.random.default_rng(31), members=3, perturbed=3, outside=0)
    errors = []

    def run(fn):
        def body():
            try:
                fn()
            except BaseException as exc:  # noqa: BLE001  (reported below)
                errors.append(exc)
        t = threading.Thread(target=body)
        t.start()
        return t

    def hold():
        with busy_timeout(60):  # bounds the wait should a search take the HDF5 lock after all
            FingerprintStore(gate, mode="r").close()

    with kestrel.open(path, mode="memory", verbose=False) as db:
        expected = [db.search(q, threshold=0.0, k=10) for q in qs]
        capfd.readouterr()
        # the pause only has to outlast this thread's next few calls: reading the message and one flock
        monkeypatch.setenv("KESTREL_FAULT_LOCK_PAUSE_MS", "3000")
        holder = run(hold)
        seen = ""
        while "pausing before locking" not in seen and holder.is_alive():
            time.sleep(0.002)
            seen += capfd.readouterr().err
        probe = None
        blocker = os.open(gate, os.O_RDONLY)  # another open file description: its flock excludes the holder's
        try:
            fcntl.flock(blocker, fcntl.LOCK_EX)
            monkeypatch.delenv("KESTREL_FAULT_LOCK_PAUSE_MS")  # the probe's own open does not pause
            probe = run(lambda: FingerprintStore(small, mode="r").close())
            probe.join(0.5)
            probe_waited = probe.is_alive()
            answers = [db.search(q, threshold=0.0, k=10, with_smiles=True) for q in qs]
            looked_up = db.smiles_for(ids[:50])
            lock_still_held = probe.is_alive() and holder.is_alive()
        finally:
            os.close(blocker)  # lets the holder, then the probe, through
            holder.join()
            if probe is not None:
                probe.join()
    assert errors == []
    assert probe_waited and lock_still_held
    for res, plain in zip(answers, expected):
        check_hits(res, plain, truth)
    assert looked_up == [truth[i] for i in ids[:50]]


def _set_row(field, make):
    """Rewrites one field of a row with its bytes as given (through the file's own type: h5py would end a
    full-length string with a zero byte)."""
    def edit(f, row):
        table = f["MoleculeDataTable"]
        rows = table[()]
        rows[field][row] = make(rows[row])
        table.id.write(h5py.h5s.ALL, h5py.h5s.ALL, rows, mtype=table.id.get_type())
    return edit


@pytest.mark.parametrize("edit, message", [
    (_set_row("popcount", lambda r: 0),
     r"the row of '{id}' has popcount 0, which has no bin in \"popCountArray\" \(row 40\)"),
    (_set_row("popcount", lambda r: r["popcount"] + 1),
     r"the row of '{id}' has popcount \d+, but its record is in popCountBin_\d+ \(row 40\)"),
    (_set_row("SMILES", lambda r: b"C" * 1024), r"the row of '{id}' has no terminating zero in its SMILES field \(row 40\)"),
    (_set_row("fpIndex", lambda r: r["fpIndex"] + 1),
     r"the row of '{id}' has fpIndex \d+, not the start of a record of \d+ words \(row 40\)"),
    (_set_row("ID", lambda r: b"renamed"), r"no row holds ID '{id}' of a record of popCountBin_"),
])
def test_memory_mode_refuses_a_damaged_rows_smiles_and_answers_the_others(tmp_path, edit, message):
    ids, bits, smiles = molecules(300, seed=12)
    path = tmp_path / "r.h5"
    write_store(path, ids, bits, smiles)
    with h5py.File(path, "r+") as f:
        row = 40
        victim = bytes(f["MoleculeDataTable"][row]["ID"]).decode()
        edit(f, row)
    others = [i for i in ids if i != victim][:50]
    truth = table_smiles(path)
    with kestrel.open(path, mode="memory", verbose=False) as db:
        with pytest.raises(RuntimeError, match=message.format(id=victim)):
            db.smiles_for([victim])
        q = np.packbits(bits[ids.index(victim)])
        with pytest.raises(RuntimeError, match=message.format(id=victim)):
            db.search(q, threshold=1.0, with_smiles=True)
        assert victim in set(db.search(q, threshold=1.0)["id"])  # the search itself still answers
        assert db.smiles_for(others) == [truth[i] for i in others]


def _with_empty_fingerprints(path):
    """A small store in which three molecules have no bit set (popCountBin_0), with the fingerprints."""
    ids, bits, smiles = molecules(120, seed=21)
    empty = [3, 50, 119]
    bits[empty] = False
    write_store(path, ids, bits, smiles)
    return ids, bits, [ids[i] for i in empty]


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_molecules_with_an_empty_fingerprint_have_their_smiles(tmp_path, mode):
    path = tmp_path / "e.h5"
    ids, bits, empty_ids = _with_empty_fingerprints(path)
    truth = table_smiles(path)
    with h5py.File(path, "r") as f:
        bin0 = f["popCountBins/popCountBin_0"]
        assert bin0["cfpData"].shape[0] == 3 * f.attrs["CFPSize"] and len(bin0.get("clusters/clusterIDs", [])) == 0
    with kestrel.open(path, mode=mode, verbose=False) as db:
        assert db.smiles_for(empty_ids + ids[:20]) == [truth[i] for i in empty_ids + ids[:20]]
        q = np.packbits(bits[[0, 3]], axis=1)  # a molecule, and an empty fingerprint as the query
        for res in [db.search(x, threshold=0.0, with_smiles=True) for x in q] + \
                db.search_many(q, threshold=0.0, with_smiles=True):
            assert [str(s) for s in res["smiles"]] == [truth[str(i)] for i in res["id"]]


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("edit, message", [
    # another empty molecule's record: its ID words are not this row's
    (lambda f, row, other, cfp: _set_row("fpIndex", lambda r: other["fpIndex"])(f, row),
     r"the row of '{id}' points at a record of popCountBin_0 \(word \d+\) that holds another ID \(row {row}\)"),
    # past the end of the bin's records
    (lambda f, row, other, cfp: _set_row("fpIndex", lambda r: r["fpIndex"] + 10 * cfp)(f, row),
     r"the row of '{id}' has fpIndex \d+, not the start of a record of \d+ words inside \"cfpData\" of popCountBin_0"
     r" \(\d+ words\) \(row {row}\)"),
])
def test_a_damaged_row_of_an_empty_fingerprint_is_refused_in_both_modes(tmp_path, mode, edit, message):
    path = tmp_path / "d.h5"
    ids, _, empty_ids = _with_empty_fingerprints(path)
    with h5py.File(path, "r+") as f:
        table_ids = [bytes(x).decode() for x in f["MoleculeDataTable"]["ID"]]
        row, other = table_ids.index(empty_ids[0]), table_ids.index(empty_ids[1])
        edit(f, row, f["MoleculeDataTable"][other], int(f.attrs["CFPSize"]))
    truth = table_smiles(path)
    with kestrel.open(path, mode=mode, verbose=False) as db:
        with pytest.raises(RuntimeError, match=message.format(id=empty_ids[0], row=row)):
            db.smiles_for([empty_ids[0]])
        others = empty_ids[1:] + [i for i in ids[:6] if i not in empty_ids]
        assert db.smiles_for(others) == [truth[i] for i in others]


def test_memory_mode_names_every_member_when_two_records_share_an_id(tmp_path):
    # The second record of an ID has no arena row of its own, so the members' rows are not in step with
    # them: each member's row is then kept apart, and every hit must still carry its own ID.
    ids, bits, smiles = molecules(300, seed=5)
    ids[200] = ids[20]
    bits[200] = np.roll(bits[20], 3)  # the same popcount: both records in one bin, as a sound file holds them
    path = tmp_path / "d.h5"
    write_store(path, ids, bits, smiles)
    q = np.packbits(bits[20])
    with kestrel.open(path, mode="disk", verbose=False) as db:
        expected = db.search(q, threshold=0.0)
    with kestrel.open(path, mode="memory", verbose=False) as db:
        got = db.search(q, threshold=0.0)
        assert db.smiles_for([ids[20]]) == [table_smiles(path)[ids[20]]]
    assert list(got["id"]) == list(expected["id"]) and list(got["score"]) == list(expected["score"])
    assert sorted(map(str, got["id"])) == sorted(ids)
