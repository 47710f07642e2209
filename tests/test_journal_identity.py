"""A journal knows its file: a hot journal is applied only to the file it was written for.

Hot journals are made for real: a child process runs a call on the file and is killed after a chosen durable
step (KESTREL_FAULT_KILL_AFTER_WRITE), so the journal carries that file's device, inode and store identity.
The file is then copied, moved, rebuilt or replaced, or the journal cut, garbled or swapped for a link, and
the next opener must either restore the state before the call (h5py reads it) or refuse, naming both files,
without changing a byte of either.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import pytest

import kestrelLib
from test_crash_safety import BASE, child_env, make_base, snapshot

CALL = "s.set_info('x' * 300)"  # rewrites the root group's header: the file's older part changes

KILL_CHILD = textwrap.dedent(r"""
    import os, sys, kestrelLib
    path, k, cwd, umask = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4], 8)
    os.umask(umask)
    s = kestrelLib.FingerprintStore(path, mode="a")
    if cwd:
        os.chdir(cwd)
    before = kestrelLib._durable_steps()
    if k:
        os.environ["KESTREL_FAULT_KILL_AFTER_WRITE"] = str(k)
    s.set_info("x" * 300)
    print(kestrelLib._durable_steps() - before)
    os._exit(0)
""")


def kill_during_call(path, k, cwd="", umask=0o022):
    """Runs the call on `path` in a child killed after step k (k=0: not killed; returns the step count)."""
    proc = subprocess.run([sys.executable, "-c", KILL_CHILD, str(path), str(k), str(cwd), oct(umask)],
                          capture_output=True, text=True, timeout=120, env=child_env())
    if k == 0:
        assert proc.returncode == 0, proc.stderr[-2000:]
        return int(proc.stdout.split()[-1])
    assert proc.returncode == -9, (k, proc.returncode, proc.stderr[-2000:])
    return None


def journal(path):
    return str(path) + "-journal"


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def hot(tmp_path_factory):
    """The base file, its states before and after the call, and two kill steps: `late` leaves the file's
    older part overwritten (only the journal restores it), `synced` leaves a complete, synced journal and the
    older part untouched."""
    d = tmp_path_factory.mktemp("hot")
    base = d / "base.h5"
    make_base(base)
    opened = d / "opened.h5"  # the base as the child leaves it just before the call (opening in mode "a")
    shutil.copy(base, opened)
    subprocess.run([sys.executable, "-c", "import sys, os, kestrelLib; "
                    "s = kestrelLib.FingerprintStore(sys.argv[1], mode='a'); os._exit(0)", str(opened)],
                   check=True, env=child_env())
    ref = read(opened)
    work = d / "scan.h5"
    shutil.copy(base, work)
    n = kill_during_call(work, 0)
    kestrelLib.FingerprintStore(str(work), mode="r").close()
    after = snapshot(work)
    late = synced = None
    for k in range(1, n + 1):
        shutil.copy(base, work)
        kill_during_call(work, k)
        if not os.path.exists(journal(work)):
            continue
        untouched = read(work)[:len(ref)] == ref
        if untouched and os.path.getsize(journal(work)) > 200:
            synced = k
        elif not untouched:
            late = k
        os.remove(journal(work))
    assert late and synced, (late, synced)
    return {"base": base, "before": snapshot(base), "after": after, "late": late, "synced": synced}


def make_hot(hot, path, k=None):
    shutil.copy(hot["base"], path)
    kill_during_call(path, hot["late"] if k is None else k)
    assert os.path.exists(journal(path))
    return path


def assert_refused(path, *, mentions=()):
    """Opening `path` in every mode is refused, naming the file and its journal; neither changes."""
    jpath = journal(path)
    data = read(path)
    jdata = read(jpath) if os.path.isfile(jpath) and not os.path.islink(jpath) else None
    for mode in ("a", "r", "w"):
        with pytest.raises(RuntimeError) as info:
            kestrelLib.FingerprintStore(str(path), mode=mode, fpSize=64)
        text = str(info.value)
        assert str(path) in text and jpath in text and "remove" in text.lower(), text
        for word in mentions:
            assert word in text, text
    assert read(path) == data
    if jdata is not None:
        assert read(jpath) == jdata
    assert sorted(p for p in os.listdir(os.path.dirname(path)) if ".kestrel-new-" in p) == []


def other_store(path):
    s = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=64, mol_id_max_chars=7)
    s.append_fingerprints(BASE[:5])
    s.close()


def test_a_journal_moved_with_its_file_still_restores_it(hot, tmp_path):
    db = make_hot(hot, tmp_path / "db.h5")
    moved = tmp_path / "moved.h5"
    os.rename(db, moved)
    os.rename(journal(db), journal(moved))
    kestrelLib.FingerprintStore(str(moved), mode="r").close()
    assert not os.path.exists(journal(moved))
    assert snapshot(moved) == hot["before"]


@pytest.mark.parametrize("case", ["foreign", "copy", "rebuilt", "file_moved_away", "restored_backup"])
def test_a_journal_is_never_applied_to_another_file(hot, tmp_path, case):
    db = make_hot(hot, tmp_path / "db.h5")
    target = db
    if case == "foreign":  # another database's journal put beside it
        target = tmp_path / "other.h5"
        other_store(target)
        shutil.copy(journal(db), journal(target))
    elif case == "copy":  # `cp db.h5 db2.h5` with its journal: the same store, another inode
        target = tmp_path / "db2.h5"
        shutil.copy(db, target)
        shutil.copy(journal(db), journal(target))
    elif case == "rebuilt":  # a new database renamed over the path, the killed writer's journal left there
        fresh = tmp_path / "fresh.h5"
        make_base(fresh)
        os.replace(fresh, db)
    elif case == "file_moved_away":  # the file renamed away, a copy of it put back in its place
        os.rename(db, tmp_path / "away.h5")
        shutil.copy(tmp_path / "away.h5", db)
    elif case == "restored_backup":  # an earlier copy of the same store copied over the file in place
        backup = tmp_path / "backup.h5"
        s = kestrelLib.FingerprintStore(str(backup), mode="w", fpSize=64, mol_id_max_chars=7)
        s.append_fingerprints(BASE[:6])
        s.close()
        shutil.copy(backup, tmp_path / "backup_kept.h5")
        s = kestrelLib.FingerprintStore(str(backup), mode="a")
        s.append_fingerprints(BASE[6:])
        s.perform_clustering_write()
        s.close()
        db = target = backup
        kill_during_call(db, hot["late"])
        assert os.path.exists(journal(db))
        inode = os.stat(db).st_ino
        shutil.copyfile(tmp_path / "backup_kept.h5", db)
        assert os.stat(db).st_ino == inode
    state = read(target)
    assert_refused(str(target), mentions=("belongs to another file",))
    with h5py.File(target, "r") as f:  # untouched, readable
        assert "magic-number" in f.attrs
    assert read(target) == state
    if case in ("foreign", "copy"):  # the journal's own file still recovers with it
        kestrelLib.FingerprintStore(str(db), mode="r").close()
        assert snapshot(db) == hot["before"]
    # Once the stale journal is removed, as the message says, the file opens as it is.
    os.remove(journal(target))
    s = kestrelLib.FingerprintStore(str(target), mode="a")
    s.close()


def test_a_link_or_a_stranger_at_the_journal_path_is_never_written_through(hot, tmp_path):
    db = tmp_path / "db.h5"
    shutil.copy(hot["base"], db)
    innocent = tmp_path / "innocent.txt"
    innocent.write_text("an innocent file\n" * 100)
    text = read(innocent)
    os.symlink(innocent, journal(db))
    assert_refused(str(db), mentions=("symbolic link",))
    assert read(innocent) == text and os.readlink(journal(db)) == str(innocent)

    # A link planted while a writer has the file open: its next write refuses to create the journal there,
    # the call is undone and nothing is written through the link.
    os.remove(journal(db))
    s = kestrelLib.FingerprintStore(str(db), mode="a")
    os.symlink(innocent, journal(db))
    with pytest.raises(RuntimeError) as info:
        s.set_info("y" * 300)
    assert journal(db) in str(info.value) and "undone" in str(info.value)
    s.close()
    assert read(innocent) == text and os.path.islink(journal(db))
    os.remove(journal(db))
    assert snapshot(db) == hot["before"]

    # A folder there is no journal either.
    os.mkdir(journal(db))
    assert_refused(str(db), mentions=("not a regular file",))
    assert os.listdir(journal(db)) == []


def test_a_journal_of_the_earlier_format_is_not_applied(hot, tmp_path):
    db = make_hot(hot, tmp_path / "db.h5")
    data = bytearray(read(journal(db)))
    data[:8] = b"KSTRLJN1"
    with open(journal(db), "wb") as f:
        f.write(data)
    assert_refused(str(db), mentions=("earlier version",))


@pytest.mark.parametrize("cut", ["empty", "inside_header", "header_only", "inside_first_record", "last_byte"])
def test_a_journal_cut_short_by_a_crash_restores_the_state_before(hot, tmp_path, cut):
    """A crash cuts a journal short only in its unsynced tail, whose ranges the file has not been overwritten
    in yet: whatever whole records are left are applied, a cut header is no journal."""
    db = make_hot(hot, tmp_path / "db.h5", hot["synced"])
    size = os.path.getsize(journal(db))
    length = {"empty": 0, "inside_header": 40, "header_only": 88, "inside_first_record": 100,
              "last_byte": size - 1}[cut]
    os.truncate(journal(db), length)
    kestrelLib.FingerprintStore(str(db), mode="r").close()
    assert not os.path.exists(journal(db))
    assert snapshot(db) == hot["before"]


@pytest.mark.parametrize("case", ["torn_header_alone", "torn_last_record", "damaged_header"])
def test_a_garbled_journal_is_either_a_torn_tail_or_refused(hot, tmp_path, case):
    k = {"torn_header_alone": 1, "torn_last_record": hot["synced"], "damaged_header": hot["late"]}[case]
    db = make_hot(hot, tmp_path / "db.h5", k)
    data = bytearray(read(journal(db)))
    at = len(data) - 1 if case == "torn_last_record" else 30  # 30: inside the recorded inode
    if case == "torn_header_alone":
        assert len(data) == 88  # the kill came right after the header's write: nothing relied on it
    data[at] ^= 0xFF
    with open(journal(db), "wb") as f:
        f.write(data)
    if case == "damaged_header":  # a complete journal whose header does not check: the file stays as it is
        assert_refused(str(db), mentions=("damaged",))
        return
    kestrelLib.FingerprintStore(str(db), mode="r").close()
    assert not os.path.exists(journal(db))
    assert snapshot(db) == hot["before"]


def test_the_journal_lives_beside_the_real_file_whatever_the_folder_or_link(hot, tmp_path):
    """Opened by a relative name through a link, the folder changed, then killed: the journal is beside the real
    file, and opening it by any name restores it."""
    real = tmp_path / "real"
    links = tmp_path / "links"
    elsewhere = tmp_path / "elsewhere"
    for d in (real, links, elsewhere):
        d.mkdir()
    db = real / "db.h5"
    shutil.copy(hot["base"], db)
    os.symlink(os.path.join("..", "real", "db.h5"), links / "link.h5")
    proc = subprocess.run([sys.executable, "-c", KILL_CHILD, "link.h5", str(hot["late"]), str(elsewhere), "0o022"],
                          cwd=links, capture_output=True, text=True, timeout=120, env=child_env())
    assert proc.returncode == -9, proc.stderr[-2000:]
    assert os.path.exists(journal(db))
    assert sorted(os.listdir(links)) == ["link.h5"] and os.listdir(elsewhere) == []
    kestrelLib.FingerprintStore(str(links / "link.h5"), mode="r").close()
    assert not os.path.exists(journal(db))
    assert snapshot(db) == hot["before"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664])
def test_the_journal_gets_the_file_permission_bits(hot, tmp_path, mode):
    db = tmp_path / "db.h5"
    shutil.copy(hot["base"], db)
    os.chmod(db, mode)
    kill_during_call(db, hot["late"], umask=0o077)  # the umask must not narrow it, nor 0644 widen it
    st = os.stat(journal(db))
    assert st.st_mode & 0o777 == mode
    assert (st.st_uid, st.st_gid) == (os.stat(db).st_uid, os.stat(db).st_gid)
    kestrelLib.FingerprintStore(str(db), mode="r").close()
    assert snapshot(db) == hot["before"]


def test_an_older_file_gets_its_identity_inside_its_first_write(hot, tmp_path):
    """A file without "storeId" is journalled with an empty identity; a kill rolls back to the file without
    one, and the first write that completes adds one."""
    old = tmp_path / "old.h5"
    shutil.copy(hot["base"], old)
    with h5py.File(old, "a") as f:
        del f.attrs["storeId"]
    state = snapshot(old)
    db = tmp_path / "db.h5"
    shutil.copy(old, db)
    n = kill_during_call(db, 0)
    with h5py.File(db, "r") as f:
        store_id = f.attrs["storeId"]
        store_id = store_id.decode() if isinstance(store_id, bytes) else store_id
    assert len(store_id) == 32 and set(store_id) <= set("0123456789abcdef")
    for k in range(n, 0, -1):  # the last kill that leaves a hot journal
        shutil.copy(old, db)
        kill_during_call(db, k)
        if os.path.exists(journal(db)):
            break
    assert os.path.exists(journal(db))
    kestrelLib.FingerprintStore(str(db), mode="r").close()
    assert not os.path.exists(journal(db))
    assert snapshot(db) == state
