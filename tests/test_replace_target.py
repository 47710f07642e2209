"""Replacing a database with `kestrel build -o`: only with --force, never over its own source, never while a
store of any process (a server, a reader, a running add) has the file open, never leaving the replaced file's
journal beside the new one, and never leaving a builder's temporary files behind, whether it failed, was
terminated or was killed. Everything runs as real `kestrel` processes; files are read back with h5py."""
import errno
import fcntl
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import h5py
import httpx
import pytest

import kestrel
import kestrelLib
from conftest import child_env  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
FIXTURE = ROOT / "tests" / "data" / "moses_300.smi"
FIXTURE_MOLS = 300
SMALL = ["CCO a1", "c1ccccc1 a2", "CC(=O)O a3"]


env = child_env


def run(*args, **kw):
    return subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                          env=env(), timeout=300, **kw)


def start(*args):
    return subprocess.Popen([sys.executable, "-m", "kestrel", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env())


def ids_of(path):
    with h5py.File(path, "r") as f:
        return {bytes(r).rstrip(b"\0").decode() for r in f["MoleculeDataTable"]["ID"]}


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".building-" in n)


def busy(path):
    """Whether a writer holds the file's exclusive lock (a shared lock is refused)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def wait_until(cond, what, proc=None, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"{what}: the process ended first ({proc.returncode}): {proc.stderr.read()}")
        time.sleep(0.05)
    raise AssertionError(f"{what}: not within {timeout} s")


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "db.h5"
    r = run("build", FIXTURE, "-o", path, "-q", "-j", "1")
    assert r.returncode == 0, r.stderr
    (tmp_path / "small.smi").write_text("\n".join(SMALL) + "\n")
    return path


BUSY = "another process (or this one) has {} open for reading or writing"


def test_existing_targets_need_force_and_the_source_is_never_a_target(db, tmp_path):
    small = tmp_path / "small.smi"
    source_bytes = small.read_bytes()
    os.symlink(small, tmp_path / "link.smi")
    os.link(small, tmp_path / "hard.smi")
    before = db.read_bytes()
    for args, message in [
        (["build", small, "-o", db], f"{db} already exists; pass overwrite=True (--force on the command line)"),
        (["build", small, "-o", small, "--force"], "is the source file"),
        (["build", tmp_path / "link.smi", "-o", small, "--force"], "is the source file"),
        (["build", small, "-o", tmp_path / "link.smi", "--force"], "is the source file"),
        (["build", tmp_path / "hard.smi", "-o", small, "--force"], "is the source file"),
    ]:
        r = run(*args, "-q")
        lines = r.stderr.strip().splitlines()
        assert r.returncode == 1 and len(lines) == 1 and lines[0].startswith("kestrel: error: "), (args, r.stderr)
        assert message in lines[0], (args, lines[0])
    assert small.read_bytes() == source_bytes and db.read_bytes() == before
    assert leftovers(tmp_path) == []

    # --force replaces the file; through a link, the file the link names (the link stays).
    os.symlink(db, tmp_path / "db-link.h5")
    r = run("build", small, "-o", tmp_path / "db-link.h5", "--force", "-q")
    assert r.returncode == 0, r.stderr
    assert os.path.islink(tmp_path / "db-link.h5")
    assert ids_of(db) == {"a1", "a2", "a3"}
    assert leftovers(tmp_path) == []


def test_this_process_cannot_replace_a_database_it_has_open(db, tmp_path):
    # A disk-mode database reads the file for as long as it is open, so it holds it; a memory-mode one lets go
    # once loaded (a rebuild under it is then allowed, and seen by its refresh).
    small = tmp_path / "small.smi"
    with kestrel.open(db, mode="disk", verbose=False):
        with pytest.raises(kestrel.DatabaseBusyError, match=BUSY.format(db).replace("(", r"\(").replace(")", r"\)")):
            kestrel.build(small, db, overwrite=True, jobs=1, progress=False, verbose=False, timeout=0)
        with pytest.raises(FileExistsError, match="already exists"):
            kestrel.build(small, db, jobs=1, progress=False, verbose=False)
    assert len(ids_of(db)) == FIXTURE_MOLS and leftovers(tmp_path) == []
    kestrel.build(small, db, overwrite=True, jobs=1, progress=False, verbose=False)
    assert ids_of(db) == {"a1", "a2", "a3"}


HOLDER = textwrap.dedent(r"""
    import sys, kestrelLib
    s = kestrelLib.FingerprintStore(sys.argv[1], mode=sys.argv[2])
    print("ready", flush=True)
    sys.stdin.readline()
    s.close()
""")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (A memory-mode server holds no lock once loaded: a rebuild under it goes through, and a watching server moves
# to the new file.)
@pytest.mark.parametrize("holder", ["kestrel serve", "reader", "writer"])
def test_a_rebuild_is_refused_while_any_store_has_the_file(db, tmp_path, holder):
    before = os.stat(db).st_ino, ids_of(db)
    if holder == "kestrel serve":
        port = _free_port()
        proc = subprocess.Popen([sys.executable, "-m", "kestrel", "serve", str(db), "--port", str(port),
                                 "--mode", "disk"],
                                env=env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        url = f"http://127.0.0.1:{port}/api/info"

        def answers():
            try:
                return httpx.get(url, timeout=2).status_code == 200
            except httpx.TransportError:
                return False
        wait_until(answers, "the server answers", proc)
    else:
        proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(db), "r" if holder == "reader" else "a"],
                                env=env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        assert proc.stdout.readline().strip() == "ready"
    try:
        r = run("build", tmp_path / "small.smi", "-o", db, "--force", "-q")
        assert r.returncode == 1
        assert r.stderr.strip() == f"kestrel: error: cannot replace {db}: " + BUSY.format(db) + \
            "; close it (stop the server, wait for the add or update) and try again"
        assert os.stat(db).st_ino == before[0] and leftovers(tmp_path) == []
        if holder == "kestrel serve":
            assert httpx.get(url, timeout=30).json()["molecules"] == FIXTURE_MOLS
    finally:
        if holder == "kestrel serve":
            proc.terminate()
        else:
            proc.stdin.write("\n")
            proc.stdin.flush()
        proc.communicate(timeout=60)
    assert (os.stat(db).st_ino, ids_of(db)) == before
    r = run("build", tmp_path / "small.smi", "-o", db, "--force", "-q")
    assert r.returncode == 0, r.stderr
    assert ids_of(db) == {"a1", "a2", "a3"}


def _fifo_writer(path, proc, timeout=120):
    """The writing end of the FIFO `proc` reads, once it opened its end (fails if `proc` ends first)."""
    end = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            if proc.poll() is not None:
                raise AssertionError(f"the process ended ({proc.returncode}) before reading: {proc.stderr.read()}")
            if time.monotonic() > end:
                raise AssertionError(f"the process did not open {path} within {timeout} s")
            time.sleep(0.05)
            continue
        os.set_blocking(fd, True)
        return os.fdopen(fd, "w")


ADDED = [f"{'C' * (1 + k % 12)}{'N' * (1 + k // 12)} x{k}" for k in range(120)]


def test_a_build_during_a_running_add_fails_and_the_add_keeps_every_row(db, tmp_path):
    fifo = tmp_path / "more.smi"
    os.mkfifo(fifo)
    add = start("add", db, fifo, "-q", "-j", "1")
    with _fifo_writer(fifo, add) as w:
        w.write("\n".join(ADDED[:60]) + "\n")
        w.flush()
        wait_until(lambda: busy(db), "the add holds the writer lock", add)
        r = run("build", FIXTURE, "-o", db, "--force", "-q", "-j", "1")
        assert r.returncode == 1 and BUSY.format(db) in r.stderr, r.stderr
        w.write("\n".join(ADDED[60:]) + "\n")
    out, err = add.communicate(timeout=300)
    assert add.returncode == 0, err
    assert "120 read, 120 added" in err
    stored = ids_of(db)
    assert len(stored) == FIXTURE_MOLS + 120 and {f"x{k}" for k in range(120)} <= stored
    with kestrel.open(db, verbose=False) as d:    # the added rows are findable, not only present
        hits = d.search(ADDED[7].split()[0], threshold=1.0)
        assert "x7" in set(hits["id"])
    assert leftovers(tmp_path) == []


def test_terminated_and_killed_builds_leave_nothing_a_later_build_keeps(db, tmp_path):
    before = db.read_bytes()
    fifo = tmp_path / "in.smi"
    os.mkfifo(fifo)
    # SIGTERM: the build removes its own files and leaves the target as it was.
    build = start("build", fifo, "-o", db, "--force", "-q", "-j", "2")
    with _fifo_writer(fifo, build) as w:
        w.write("\n".join(ADDED[:50]) + "\n")
        w.flush()
        wait_until(lambda: leftovers(tmp_path), "the build writes its temporary file", build)
        build.send_signal(signal.SIGTERM)
        _, err = build.communicate(timeout=120)
    assert build.returncode == 143 and err.strip().endswith("kestrel: terminated"), err
    assert leftovers(tmp_path) == [] and db.read_bytes() == before

    # SIGKILL: nothing can clean up; the next build removes a dead builder's files, never a live one's.
    build = start("build", fifo, "-o", db, "--force", "-q", "-j", "1")
    with _fifo_writer(fifo, build) as w:
        w.write("\n".join(ADDED[:50]) + "\n")
        w.flush()
        wait_until(lambda: leftovers(tmp_path), "the build writes its temporary file", build)
        build.kill()
        build.communicate(timeout=120)
    dead = leftovers(tmp_path)
    assert dead and all(n.startswith(f".db.h5.building-{build.pid}") for n in dead)
    live = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    try:
        planted = [f".db.h5.building-{live.pid}", f".db.h5.building-{live.pid}-journal"]
        for name in planted:
            (tmp_path / name).write_bytes(b"a live builder's file")
        assert db.read_bytes() == before
        r = run("build", tmp_path / "small.smi", "-o", db, "--force", "-q")
        assert r.returncode == 0, r.stderr
        assert leftovers(tmp_path) == sorted(planted)
        assert ids_of(db) == {"a1", "a2", "a3"}
    finally:
        live.communicate(b"", timeout=60)


HOT_JOURNAL_CHILD = textwrap.dedent(r"""
    import sys, kestrelLib
    s = kestrelLib.FingerprintStore(sys.argv[1], mode="a")
    s.set_info("x" * 300)
    s.close()
""")


def _hot_journal(db, tmp_path):
    """A journal left beside `db` by a writer killed inside its transaction."""
    for k in range(1, 10):
        e = env()
        e["KESTREL_FAULT_KILL_AFTER_WRITE"] = str(k)
        subprocess.run([sys.executable, "-c", HOT_JOURNAL_CHILD, str(db)], env=e, capture_output=True, timeout=120)
        if os.path.exists(f"{db}-journal"):
            return None
    pytest.fail("no kill point left a journal")


def _linked_journal(db, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("not a journal\n" * 100)
    os.symlink(victim, f"{db}-journal")
    return victim


@pytest.mark.parametrize("make", [_hot_journal, _linked_journal], ids=["hot journal", "planted link"])
def test_the_replaced_files_journal_never_reaches_the_new_database(db, tmp_path, make):
    victim = make(db, tmp_path)
    victim_bytes = victim.read_bytes() if victim else None
    assert os.path.lexists(f"{db}-journal")
    r = run("build", tmp_path / "small.smi", "-o", db, "--force", "-q")
    assert r.returncode == 0, r.stderr
    assert not os.path.lexists(f"{db}-journal")
    assert ids_of(db) == {"a1", "a2", "a3"}
    # a writer's open would apply a journal still there: the new database opens as it was built
    s = kestrelLib.FingerprintStore(str(db), mode="a")
    assert s.num_mols == 3 and s.get_smiles_for_id("a2") == "c1ccccc1"
    s.close()
    if victim:
        assert victim.read_bytes() == victim_bytes


def test_a_rebuild_killed_at_any_moment_leaves_the_old_or_the_new_database(db, tmp_path):
    """SIGKILL from outside at spread moments of `kestrel build --force` over an existing database: the path
    always holds one whole database, the old or the new, with no journal beside it; the next build removes the
    killed builders' files."""
    old = ids_of(db)
    new = {"a1", "a2", "a3"}
    seen = set()
    for delay in (0.2, 0.5, 0.8, 1.1, 1.4, 1.7, 2.0, 2.5, 3.0, 4.0):
        build = start("build", tmp_path / "small.smi", "-o", db, "--force", "-q", "-j", "1")
        time.sleep(delay)
        build.kill()
        build.communicate(timeout=60)
        state = ids_of(db)
        assert state in (old, new), (delay, state)
        seen.add("new" if state == new else "old")
        assert not os.path.lexists(f"{db}-journal")
        s = kestrelLib.FingerprintStore(str(db), mode="r")
        assert s.num_mols == len(state)
        s.close()
        if state == new:  # start again from the old database
            r = run("build", FIXTURE, "-o", db, "--force", "-q", "-j", "1")
            assert r.returncode == 0, r.stderr
            old = ids_of(db)
    print(f"\nkilled rebuilds left: {sorted(seen)}")
    r = run("build", tmp_path / "small.smi", "-o", db, "--force", "-q")
    assert r.returncode == 0, r.stderr
    assert ids_of(db) == new and leftovers(tmp_path) == []
