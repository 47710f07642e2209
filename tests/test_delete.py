"""Deleting molecules: what remains is checked with h5py (table, ID index, bins) and every search kind is checked
against a brute force over the fingerprints h5py reads from the file after the delete. The kill matrix of the
store call runs with the other writes in test_crash_safety.py; here the `kestrel delete` command is killed in a
real process."""
import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest

import kestrel
import kestrelLib
from conftest import child_env

BITS = 512
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MOSES = os.path.join(ROOT, "tests", "data", "moses_300.smi")


def _bits_with_popcount(rng, n):
    row = np.zeros(BITS, bool)
    row[rng.choice(BITS, n, replace=False)] = True
    return row


def _store(path, rng):
    """~1500 molecules near a few centres in two appends, an update that moved one molecule to another bin
    (a record vacated before any delete), an empty fingerprint (bin 0) and two molecules alone in their bins
    (popcounts 150 and 151, far from the others)."""
    centres = rng.random((40, BITS)) < 0.08
    fps = centres[rng.integers(0, 40, 1500)] ^ (rng.random((1500, BITS)) < 0.02)
    fps[11] = False
    fps[12] = _bits_with_popcount(rng, 150)
    fps[13] = _bits_with_popcount(rng, 151)
    ids = [f"a{i}" for i in range(1500)]
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS, mol_id_max_chars=12)
    kestrelLib.append_packed(store, ids[:900], np.packbits(fps[:900], axis=1))
    moved = fps[20].copy()
    moved[np.flatnonzero(~moved)[:5]] = True
    kestrelLib.update_packed(store, ["a20"], np.packbits(moved[None, :], axis=1))
    kestrelLib.append_packed(store, ids[900:], np.packbits(fps[900:], axis=1))
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    path = tmp_path_factory.mktemp("delete") / "base.h5"
    _store(path, np.random.default_rng(24))
    return path


@pytest.fixture
def db_path(made, tmp_path):
    path = tmp_path / "db.h5"
    shutil.copy(made, path)
    return path


def file_state(path):
    """What h5py reads: (IDs in table order, fingerprints as bool rows, the ID index as a dict, the popcount
    list, {popcount: bin records}, {popcount: records in clusters})."""
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"][()]
        index = f["MolIdIndexTable"][()] if "MolIdIndexTable" in f else None
        off, words, cfp = (int(f.attrs[a]) for a in ("molIdOffset", "fpSize", "CFPSize"))
        pops = [int(p) for p in f["popCountArray"][()]]
        bins, clustered = {}, {}
        for p in pops:
            g = f["popCountBins"][f"popCountBin_{p}"]
            bins[p] = g["cfpData"][()].reshape(-1, cfp)
            if "clusters" in g and "fpArrayInCluster" in g["clusters"]:
                clustered[p] = g["clusters"]["fpArrayInCluster"][()].reshape(-1, cfp)
    ids = [r["ID"].decode() for r in table]
    recs = np.array([bins[int(r["popcount"])][int(r["fpIndex"]) // cfp] for r in table]).reshape(-1, cfp)
    # every row points at the record of its own ID
    assert [rec[:off].tobytes().split(b"\0")[0].decode() for rec in recs] == ids
    # bit j of a fingerprint is bit 63 - j % 64 of word j / 64: big-endian words unpack in bit order
    fps = np.unpackbits(recs[:, off:off + words].astype(">u8").view(np.uint8), axis=1).astype(bool)
    idx = None if index is None else {r["ID"].decode(): int(r["index"]) for r in index}
    return ids, fps, idx, pops, bins, clustered, off


def brute(fps, query):
    """Tanimoto scores of `query` against every row, as the engine rounds them (0/0 = 0)."""
    common = (fps & query).sum(axis=1).astype(np.float32)
    union = (fps | query).sum(axis=1).astype(np.float32)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(union > 0, common / union, np.float32(0)).astype(np.float32)


def hits_of(result):
    return {str(i): float(s) for i, s in zip(result["id"], result["score"])}


def expected_hits(ids, fps, query, t):
    s = brute(fps, query)
    return {ids[j]: float(s[j]) for j in np.flatnonzero(s >= np.float32(t))}


def assert_same_hits(got, want):
    assert set(got) == set(want)
    assert all(abs(got[i] - want[i]) < 1e-6 for i in want)


def test_delete_then_every_search_kind_agrees_with_brute_force(db_path):
    ids0, fps0, _, pops0, _, _, _ = file_state(db_path)
    # a12: alone in bin 150; a11: bin 0; a20: moved by the update. (Rows are not in ID order.)
    gone = [i for i in ids0[3::7] if i not in ("a12", "a13", "a11", "a20")] + ["a12", "a11", "a20"]
    asked = gone[:5] + ["nope", "a0x", "nope"] + gone[5:] + gone[:3]
    with kestrel.open(db_path, verbose=False) as db:
        assert db.delete(asked) == ["nope", "a0x"]
        assert len(db) == len(ids0) - len(set(gone))
        assert db.smiles_for(gone[:3]) == ["", "", ""]

    ids, fps, index, pops, bins, clustered, off = file_state(db_path)
    # table order of the rows that remain; the ID index maps each of them to its new row
    assert ids == [i for i in ids0 if i not in set(gone)]
    assert index == {i: r for r, i in enumerate(ids)}
    # no record anywhere still carries a deleted ID, and the clusters hold exactly the live records
    stored_ids = {rec[:off].tobytes().split(b"\0")[0].decode() for recs in bins.values() for rec in recs}
    assert stored_ids & set(gone) == {"a20"}  # the record the update vacated before (searches skip it)
    assert sum(len(c) for c in clustered.values()) == len(ids) - (fps.sum(axis=1) == 0).sum()
    # the emptied bin stays listed, with cleared records and no member left
    assert pops == pops0 and not bins[150].any() and len(clustered.get(150, [])) == 0

    rng = np.random.default_rng(5)
    queries = [fps0[ids0.index(i)] for i in gone[:4] + ["a13", "a12"]] + [fps[k] for k in rng.integers(0, len(ids), 4)]
    for mode in ("memory", "disk"):
        with kestrel.open(db_path, mode=mode, verbose=False) as db:
            for t in (1.0, 0.6, 0.3):
                for q in queries:
                    assert_same_hits(hits_of(db.search(q, t)), expected_hits(ids, fps, q, t))
                many = db.search_many(queries, t)
                for q, r in zip(queries, many):
                    assert_same_hits(hits_of(r), expected_hits(ids, fps, q, t))
            for q in queries:
                top = db.top_k(q, 15)
                assert np.allclose(np.sort(top["score"])[::-1], np.sort(brute(fps, q))[::-1][:15], atol=1e-6)
                assert not set(top["id"]) & set(gone)
            # the molecule alone in bin 150 is gone: its own fingerprint finds nothing at 1.0
            assert len(db.search(fps0[ids0.index("a12")], 1.0)) == 0
            assert list(db.search(fps0[ids0.index("a13")], 1.0)["id"]) == ["a13"]
            m = db.neighbours(0.55)
            s = np.stack([brute(fps, q) for q in fps])
            want = s >= np.float32(0.55)
            np.fill_diagonal(want, False)
            got = np.zeros_like(want)
            got[np.repeat(np.arange(m.shape[0]), np.diff(m.indptr)), m.indices] = True
            assert m.shape == (len(ids), len(ids)) and (got == want).all()


def test_delete_everything_leaves_a_database_that_opens_empty_and_takes_molecules_again(db_path):
    ids0, fps0, *_ = file_state(db_path)
    with kestrel.open(db_path, verbose=False) as db:
        assert db.delete(ids0) == []
        assert len(db) == 0
    ids, fps, index, pops, bins, clustered, off = file_state(db_path)
    # no live record is left (fingerprint and popcount words zero) and no ID index
    assert ids == [] and index is None and all(not b[:, off:].any() for b in bins.values())
    assert all(len(c) == 0 for c in clustered.values())
    for mode in ("memory", "disk"):
        with kestrel.open(db_path, mode=mode, verbose=False) as db:
            assert len(db) == 0 and dict(db.info())["molecules"] == "0"
            assert len(db.search(fps0[1], 0.0)) == 0 and len(db.top_k(fps0[1], 5)) == 0
            assert [len(r) for r in db.search_many(fps0[:3], 0.0)] == [0, 0, 0]
            assert db.neighbours(0.0).shape == (0, 0)
            assert db.delete(["a1"]) == ["a1"]
    # the emptied store takes molecules again, under old IDs too
    store = kestrelLib.FingerprintStore(str(db_path), mode="a")
    kestrelLib.append_packed(store, ["a1", "new"], np.packbits(fps0[[1, 2]], axis=1))
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()
    with kestrel.open(db_path, mode="disk", verbose=False) as db:
        assert list(db.search(fps0[1], 1.0)["id"]) == ["a1"] and len(db) == 2


def snapshot(path):
    out = {}
    with h5py.File(path, "r") as f:
        out["/"] = {k: repr(v) for k, v in f.attrs.items()}
        f.visititems(lambda name, obj: out.__setitem__(
            name, obj[()].tobytes() if isinstance(obj, h5py.Dataset) else dict(obj.attrs)))
    return out


def test_calls_that_delete_nothing_leave_the_file_untouched(db_path):
    before = snapshot(db_path)
    with kestrel.open(db_path, verbose=False) as db:
        assert db.delete([]) == []
        odd = "a1\udcff"  # an undecodable byte of a command line: never a stored ID
        assert db.delete(["nope", "x" * 200, "", odd, "nope"]) == ["nope", "x" * 200, "", odd]
        assert db.delete("nope") == ["nope"]  # one ID on its own
        for bad in (5, [b"a1"], ["a1", None], b"a1"):
            with pytest.raises(TypeError):
                db.delete(bad)
    assert snapshot(db_path) == before
    store = kestrelLib.FingerprintStore(str(db_path), mode="r")
    with pytest.raises(RuntimeError, match="reading only"):
        store.delete_molecules(["a1"])
    store.close()
    with pytest.raises(RuntimeError, match="closed"):
        store.delete_molecules(["a1"])
    assert snapshot(db_path) == before


def test_delete_waits_for_another_process_and_keeps_the_database_usable(db_path):
    """A reader in another process: the delete waits `timeout` for it, then refuses with the file unchanged and
    the database still open; once the reader is gone the same call deletes."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, kestrelLib; s = kestrelLib.FingerprintStore(sys.argv[1], mode='r'); "
         "print('ready', flush=True); sys.stdin.readline(); s.close()", str(db_path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert holder.stdout.readline() == "ready\n"
        before = snapshot(db_path)
        with kestrel.open(db_path, verbose=False) as db:
            with pytest.raises(RuntimeError, match="another process has it open"):
                db.delete(["a1"], timeout=0)
            assert snapshot(db_path) == before
            ids, fps = file_state(db_path)[:2]
            assert len(db) == 1500 and "a5" in set(db.search(fps[ids.index("a5")], 1.0)["id"])
            holder.communicate("\n", timeout=60)
            assert db.delete(["a1"], timeout=0) == [] and len(db) == 1499
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


@pytest.mark.parametrize("compact", [False, True], ids=["default", "compact"])
def test_delete_across_many_table_slices(tmp_path, compact):
    """A table of 40,500 rows (the rows move up slice by slice, whole chunks written directly or, in a compact
    file, through the library): rows deleted at its start, in every slice, at slice and chunk edges and at its
    end."""
    rng = np.random.default_rng(3)
    n = 40_500
    fps = rng.random((n, 64)) < 0.3
    ids = [f"m{i}" for i in range(n)]
    path = tmp_path / "big.h5"
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=64)
    kestrelLib._set_compact(store, compact)
    kestrelLib.append_packed(store, ids, np.packbits(fps, axis=1))
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()
    ids, fps, *_ = file_state(path)  # table order
    gone_rows = sorted({0, 1, 999, 1000, 15_999, 16_000, 16_001, 31_999, 32_000, n - 1} |
                       set(rng.choice(n, 300, replace=False).tolist()))
    gone = [ids[r] for r in gone_rows]
    store = kestrelLib.FingerprintStore(str(path), mode="a")
    assert store.delete_molecules(gone[::-1]) == []
    store.close()
    left, left_fps, index, *_ = file_state(path)
    with h5py.File(path, "r") as f:
        assert f["MoleculeDataTable"].compression == "gzip" and f["MoleculeDataTable"].chunks == (1000,)
    keep = np.ones(n, bool)
    keep[gone_rows] = False
    assert left == [ids[r] for r in np.flatnonzero(keep)]
    assert (left_fps == fps[keep]).all()
    assert index == {i: r for r, i in enumerate(left)}
    with kestrel.open(path, mode="disk", verbose=False) as db:
        for r in (0, 2, 16_000, 16_002, n - 2):
            q = fps[r]
            assert_same_hits(hits_of(db.search(q, 0.8)), expected_hits(left, left_fps, q, 0.8))


def run_cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env or child_env())


@pytest.fixture(scope="module")
def moses_db(tmp_path_factory):
    path = tmp_path_factory.mktemp("moses") / "moses.h5"
    kestrel.build(MOSES, path, progress=False, verbose=False)
    return path


def test_cli_delete(moses_db, tmp_path):
    db = tmp_path / "m.h5"
    shutil.copy(moses_db, db)
    ids0 = file_state(db)[0]
    id_file = tmp_path / "ids.txt"
    id_file.write_text(f"{ids0[5]}\n\n  {ids0[6]}  \r\nnot-there\n{ids0[0]}\n")

    out = run_cli("delete", db, ids0[0], ids0[1], "nope", "--ids", id_file, "-q")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "deleted 4, unknown 2\n"
    assert "kestrel: unknown ID: nope\n" in out.stderr and "kestrel: unknown ID: not-there\n" in out.stderr
    assert file_state(db)[0] == [i for i in ids0 if i not in {ids0[0], ids0[1], ids0[5], ids0[6]}]
    info = run_cli("info", db)
    assert info.returncode == 0 and f"molecules             {len(ids0) - 4:,}" in info.stdout

    before = snapshot(db)
    long_line = tmp_path / "long.txt"
    long_line.write_text(f"{ids0[9]}\n" + "x" * 100_000 + "\n")
    usage = [(("delete", db), 2, "give the IDs"),
             (("delete", db, "--ids", long_line), 1, "line 2: an ID longer than"),
             (("delete", db, ids0[9], "y" * 80), 1, "ID argument 2 is longer"),
             (("delete", db, "--ids", tmp_path / "missing.txt"), 1, "missing.txt"),
             (("delete", tmp_path / "no.h5", "a"), 1, "no.h5")]
    for args, status, message in usage:
        out = run_cli(*args)
        assert out.returncode == status and message in out.stderr, (args, out.stderr)
        assert len(out.stderr.strip().splitlines()) == 1, out.stderr
    assert snapshot(db) == before


def test_cli_delete_killed_leaves_the_file_before_or_after(moses_db, tmp_path):
    """`kestrel delete` killed right after durable steps spread over its store call (the process kills
    itself at step k of the call, as from outside), then the file is recovered and read: all of the deleted
    molecules or none of them, and every molecule left is found by its own fingerprint at 1.0."""
    ids0, fps0, *_ = file_state(moses_db)
    gone = ids0[::9]
    work = tmp_path / "count.h5"
    shutil.copy(moses_db, work)
    store = kestrelLib.FingerprintStore(str(work), mode="a")
    before = kestrelLib._durable_steps()
    store.delete_molecules(gone)
    steps = kestrelLib._durable_steps() - before
    store.close()
    assert steps > 10
    states = {"before": 0, "after": 0}
    for k in sorted({1, 2, steps // 4, steps // 2, 3 * steps // 4, steps - 1, steps}):
        path = tmp_path / f"k{k}.h5"
        shutil.copy(moses_db, path)
        out = run_cli("delete", path, *gone, "-q", env=child_env(KESTREL_FAULT_KILL_AFTER_WRITE=str(k)))
        assert out.returncode == -9, (k, out.returncode, out.stderr[-2000:])
        kestrelLib.FingerprintStore(str(path), mode="r").close()  # recovers, as any opener does
        assert not os.path.exists(str(path) + "-journal")
        ids, fps, index, *_ = file_state(path)
        state = "before" if ids == ids0 else "after" if ids == [i for i in ids0 if i not in set(gone)] else None
        assert state is not None, f"kill after step {k} of {steps}: a third state"
        states[state] += 1
        for mode in ("memory", "disk"):
            with kestrel.open(path, mode=mode, verbose=False) as db:
                assert len(db) == len(ids)
                for j in range(0, len(ids), 23):
                    assert ids[j] in set(db.search(fps[j], 1.0)["id"])
    assert states["before"] > 0 and states["after"] > 0, states
