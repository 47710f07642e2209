"""A database that changes while it is read: the commit counter every write bumps, `Database.refresh()`, a
memory-mode database that lets go of its file once loaded, and the busy timeout of readers and writers."""
import fcntl
import os
import subprocess
import sys
import textwrap
import threading

import h5py
import pytest

import kestrelLib

kestrel = pytest.importorskip("kestrel")
from conftest import child_env  # noqa: E402


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "moses_300.smi")



def _good_molecules():
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    with open(DATA) as f:
        rows = [line.split() for line in f.read().splitlines()[1:]]
    return [(r[1], r[0]) for r in rows if len(r) == 2 and Chem.MolFromSmiles(r[0]) is not None]


GOOD = _good_molecules()


def molecules(start, stop):
    """(ID, SMILES) of the good molecules of the test data, start to stop."""
    return GOOD[start:stop]


def count_of(path):
    """commitCount as h5py reads it (0 when absent)."""
    with h5py.File(path, "r") as f:
        return int(f.attrs.get("commitCount", 0))


def ids_of(path):
    with h5py.File(path, "r") as f:
        return {bytes(r).rstrip(b"\0").decode() for r in f["MoleculeDataTable"]["ID"]}


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "db.h5")
    kestrel.build(molecules(0, 30), p, bits=1024, jobs=1, progress=False, verbose=False)
    return p


def open_files_of_this_process():
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return out


# ---- the commit counter ----

def _append(p):
    s = kestrelLib.FingerprintStore(p, mode="a")
    s.append_fingerprints([("extra", "1" * 64 + "0" * 960, "C")])
    s.close()


def _set_info(p):
    s = kestrelLib.FingerprintStore(p, mode="a")
    s.set_info("changed")
    s.close()


def _recluster(p):
    s = kestrelLib.FingerprintStore(p, mode="a")
    s.redo_clustering_write(0.3)
    s.close()


def _update(p):
    s = kestrelLib.FingerprintStore(p, mode="a")
    s.update_fingerprints([(molecules(0, 1)[0][0], "1" * 100 + "0" * 924, "CC")])
    s.close()


def _add(p):
    with kestrel.open(p, mode="disk", verbose=False) as db:
        db.add(molecules(30, 33), progress=False)


@pytest.mark.parametrize("write", [_append, _set_info, _recluster, _update, _add])
def test_every_write_bumps_the_commit_counter(path, write):
    before = count_of(path)
    assert before >= 1  # a built file has committed at least once
    with h5py.File(path, "r") as f:
        assert f.attrs["commitCount"].dtype == "uint64"
    write(path)
    assert count_of(path) > before
    assert kestrelLib._file_stamp(path)[2] == count_of(path)


def test_reading_leaves_the_counter_and_an_older_file_reads_as_zero(path):
    before = count_of(path)
    for mode in ("memory", "disk"):
        with kestrel.open(path, mode=mode, verbose=False) as db:
            db.search(molecules(0, 1)[0][1], threshold=0.5)
    kestrelLib.FingerprintStore(path, mode="r").close()
    assert count_of(path) == before
    # A file written before stores counted has no attribute: it reads as 0, and its first write makes it 1.
    with h5py.File(path, "r+") as f:
        del f.attrs["commitCount"]
    assert kestrelLib._file_stamp(path)[2] == 0
    _set_info(path)
    assert count_of(path) == 1


# ---- letting go of the file ----

def test_a_loaded_memory_database_keeps_no_lock_and_no_open_file(path):
    real = os.path.realpath(path)
    with kestrel.open(path, verbose=False) as db:
        assert real not in open_files_of_this_process()
        fd = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # no store holds a lock on it
        finally:
            os.close(fd)
        # searches go on from memory; what still needs the file says so
        hits = db.search(molecules(3, 4)[0][1], threshold=1.0)
        assert molecules(3, 4)[0][0] in hits["id"]
        store = db.engine.fp_store
        for call in (lambda: store.get_smiles_for_id(molecules(3, 4)[0][0]), lambda: store.set_info("x"),
                     lambda: store.magic_number_exists(), lambda: store.build_mol_id_index_table()):
            with pytest.raises(RuntimeError, match="the store is closed"):
                call()
        assert store.fp_bits_size == 1024 and store.num_mols == 30 and len(db) == 30
        kestrelLib._release_file(db.engine)  # a second time: nothing left to let go of
    with kestrel.open(path, mode="disk", verbose=False) as db:
        assert real in open_files_of_this_process()
        with pytest.raises(ValueError, match="disk-mode"):
            kestrelLib._release_file(db.engine)
        engine = db.engine
    with pytest.raises(RuntimeError, match="closed"):
        kestrelLib._release_file(engine)


def test_a_writer_commits_while_a_memory_database_is_open(path):
    with kestrel.open(path, verbose=False) as db:
        result = subprocess.run([sys.executable, "-m", "kestrel", "add", path, _smi(path, molecules(30, 32)),
                                 "--wait", "0", "-q"], env=child_env(), capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert len(db) == 30  # still the database as loaded
        assert db.refresh() is True
        assert len(db) == 32
        assert db.refresh() is False


def _smi(path, mols):
    name = path + f".add{len(mols)}-{mols[0][0]}.smi"
    with open(name, "w") as f:
        f.writelines(f"{smiles} {mol_id}\n" for mol_id, smiles in mols)
    return name


# ---- refresh ----

@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_refresh_is_false_until_the_file_changes(path, mode):
    with kestrel.open(path, mode=mode, verbose=False) as db:
        assert db.changed() is False
        assert [db.refresh() for _ in range(3)] == [False] * 3
        before = db.engine
        assert db.refresh() is False and db.engine is before


@pytest.mark.parametrize("change", ["commit", "rebuild"])
def test_refresh_reloads_a_committed_or_rebuilt_file(path, change):
    with kestrel.open(path, verbose=False) as db:
        old = db.engine
        if change == "commit":
            _add(path)
            expected = ids_of(path)
            assert len(expected) == 33
        else:
            kestrel.build(molecules(100, 110), path, bits=1024, jobs=1, progress=False, verbose=False,
                          overwrite=True, timeout=0)
            expected = {m for m, _ in molecules(100, 110)}
        assert db.changed() is True and db.changed() is True  # asking does not load the new state
        assert db.refresh() is True
        assert db.changed() is False
        assert db.engine is not old
        # every stored molecule is found as itself (brute force: each one's own fingerprint scores 1)
        hits = db.search_many([s for m, s in molecules(0, 33) + molecules(100, 110)], threshold=0.0)
        found = {i for h in hits for i in h["id"]}
        assert found == expected and len(db) == len(expected)
        assert db.refresh() is False


def test_a_search_under_way_finishes_on_the_old_engine(path):
    """The old engine stays usable by whoever holds it, and is freed when the last holder lets go."""
    with kestrel.open(path, verbose=False) as db:
        held = db.engine
        _set_info(path)
        assert db.refresh() is True
        hits = kestrelLib.search_packed(held, db.fingerprint_of(molecules(5, 6)[0][1]), 1.0, 5)
        assert molecules(5, 6)[0][0] in [h[0] for h in hits]


def test_a_hot_journal_left_by_a_killed_writer_is_rolled_back_by_refresh(path):
    """A writer killed inside its transaction leaves a hot journal: the check rolls it back first and finds
    the file as it was committed, so nothing changed."""
    with kestrel.open(path, verbose=False) as db:
        before = count_of(path)
        code = textwrap.dedent("""
            import sys, kestrelLib
            s = kestrelLib.FingerprintStore(sys.argv[1], mode="a")
            s.append_fingerprints([("ghost", "1" * 64 + "0" * 960, "C")])
        """)
        r = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                           env=child_env(KESTREL_FAULT_KILL_AFTER_WRITE="8", KESTREL_JOURNAL_SPILL_BYTES="1"))
        assert r.returncode != 0
        assert os.path.exists(path + "-journal")
        assert db.refresh() is False
        assert not os.path.exists(path + "-journal")
        assert count_of(path) == before and "ghost" not in ids_of(path)


# ---- the busy timeout ----

HOLD_WRITER = textwrap.dedent("""
    import sys, kestrelLib
    s = kestrelLib.FingerprintStore(sys.argv[1], mode="a")
    print("holding", flush=True)
    sys.stdin.readline()
    s.set_info("written while the reader waited")
    s.close()
""")


def test_a_reader_waits_for_a_writer_and_gives_up_after_its_timeout(path):
    with subprocess.Popen([sys.executable, "-c", HOLD_WRITER, path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True, env=child_env()) as writer:
        try:
            assert writer.stdout.readline().strip() == "holding"
            for timeout in (0, 0.3):
                with pytest.raises(RuntimeError, match="another process is writing it; open it again when"):
                    kestrel.open(path, mode="disk", verbose=False, timeout=timeout)
            opened = []
            reader = threading.Thread(
                target=lambda: opened.append(kestrel.open(path, mode="disk", verbose=False, timeout=60)))
            reader.start()
            reader.join(0.5)
            assert reader.is_alive()  # waiting: a reader that does not wait has failed by now
            writer.stdin.write("\n")
            writer.stdin.flush()
            reader.join()
            assert writer.wait(timeout=60) == 0
        finally:
            if writer.poll() is None:
                writer.kill()
    # the reader waited for the writer's commit and reads what it wrote
    assert len(opened) == 1
    with opened[0] as db:
        assert db.engine.fp_store.info == "written while the reader waited"


HOLD_READER = textwrap.dedent("""
    import sys, kestrelLib
    s = kestrelLib.FingerprintStore(sys.argv[1], mode="r")
    print("holding", flush=True)
    sys.stdin.readline()
    s.close()
""")


def test_a_writer_waits_for_a_reader_and_gives_up_after_its_timeout(path):
    source = _smi(path, molecules(40, 42))
    with subprocess.Popen([sys.executable, "-c", HOLD_READER, path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True, env=child_env()) as reader:
        try:
            assert reader.stdout.readline().strip() == "holding"
            refused = subprocess.run([sys.executable, "-m", "kestrel", "add", path, source, "-q", "--wait", "0.3"],
                                     env=child_env(), capture_output=True, text=True)
            assert refused.returncode != 0
            assert "another process has it open" in refused.stderr and "Traceback" not in refused.stderr
            assert len(ids_of(path)) == 30
            errors = []

            def add():
                try:
                    with kestrel.open(path, mode="disk", verbose=False) as db:
                        db.add(source, progress=False, timeout=60)
                except Exception as e:  # reported below
                    errors.append(e)

            writer = threading.Thread(target=add)
            writer.start()
            writer.join(1.0)
            assert writer.is_alive()  # waiting: a writer that does not wait has failed by now
            reader.stdin.write("\n")
            reader.stdin.flush()
            writer.join()
            assert reader.wait(timeout=60) == 0
        finally:
            if reader.poll() is None:
                reader.kill()
    assert errors == []
    assert len(ids_of(path)) == 32


def test_build_waits_for_a_disk_reader_of_the_file_it_replaces(path):
    db = kestrel.open(path, mode="disk", verbose=False)
    with pytest.raises(kestrel.DatabaseBusyError):
        kestrel.build(molecules(50, 52), path, bits=1024, jobs=1, progress=False, verbose=False, overwrite=True,
                      timeout=0.2)
    timer = threading.Timer(0.5, db.close)
    timer.start()
    try:
        kestrel.build(molecules(50, 52), path, bits=1024, jobs=1, progress=False, verbose=False, overwrite=True,
                      timeout=120)
    finally:
        timer.join()
    assert ids_of(path) == {m for m, _ in molecules(50, 52)}


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (float("nan"), ValueError), ("5", TypeError),
                                        (True, TypeError)])
def test_a_timeout_that_is_no_number_of_seconds_is_refused(path, bad, error):
    with pytest.raises(error, match="timeout"):
        kestrel.open(path, timeout=bad)
