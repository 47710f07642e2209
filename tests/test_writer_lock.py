"""The writer lock across processes: it is held until the library really closes the file, and it is always
on the file the path names (never on an old inode that a rebuild renamed a new file over)."""
import os
import signal
import subprocess
import sys
import textwrap

import h5py
import pytest

import kestrelLib
from test_crash_safety import child_env, fp, make_base


def read(path):
    with open(path, "rb") as f:
        return f.read()


def ids_in(path):
    with h5py.File(path, "r") as f:
        return {bytes(r).rstrip(b"\0").decode() for r in f["MoleculeDataTable"]["ID"]}


# A writer and a reader of one process share the library's open file; the writer closes first.
WRITER_THEN_READER = textwrap.dedent(r"""
    import sys, kestrelLib
    path = sys.argv[1]
    w = kestrelLib.FingerprintStore(path, mode="a")
    w.append_fingerprints([("late", "1111" + "0" * 60, "L")])
    r = kestrelLib.FingerprintStore(path, mode="r")
    w.close()
    print("writer closed", flush=True)
    sys.stdin.readline()
    r.close()
    print("reader closed", flush=True)
    sys.stdin.readline()
""")


@pytest.mark.parametrize("ending", ["reader_closes", "killed_before_the_reader_closes"])
def test_the_writer_lock_lasts_until_the_file_is_really_closed(tmp_path, ending):
    """The library makes its last writes to the shared file when the reader closes it: until then no other
    process may read or write the file."""
    path = str(tmp_path / "db.h5")
    make_base(path)
    with subprocess.Popen([sys.executable, "-c", WRITER_THEN_READER, path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True, env=child_env()) as child:
        _writer_then_reader(child, path, ending)


def _writer_then_reader(child, path, ending):
    try:
        assert child.stdout.readline().strip() == "writer closed"
        for mode in ("r", "a"):
            with pytest.raises(RuntimeError, match="another process"):
                kestrelLib.FingerprintStore(path, mode=mode)
        if ending == "reader_closes":
            child.stdin.write("\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "reader closed"
        else:
            os.kill(child.pid, signal.SIGKILL)
            child.wait(timeout=60)
        # Now free: every write is in the file and nothing is left to roll back.
        r = kestrelLib.FingerprintStore(path, mode="r")
        assert r.get_smiles_for_id("late") == "L"
        r.close()
        assert not os.path.exists(path + "-journal")
        assert "late" in ids_in(path)
    finally:
        if child.poll() is None:
            child.communicate("\n\n", timeout=60)


REPLACED_WRITER = textwrap.dedent(r"""
    import sys, kestrelLib
    s = kestrelLib.FingerprintStore(sys.argv[1], mode="a")
    print("opened", flush=True)
    sys.stdin.readline()
    s.append_fingerprints([("late", "1111" + "0" * 60, "L")])
    s.close()
    print("added", flush=True)
""")


def test_a_writer_never_writes_into_a_file_replaced_before_its_lock(tmp_path):
    """A rebuild renames a new file over the path after the writer opened the old one but before it locked it:
    the writer locks the new file (no other writer gets it meanwhile) and writes it, and the old inode is left
    as it was."""
    path = str(tmp_path / "db.h5")
    make_base(path)
    old = str(tmp_path / "old_inode.h5")
    os.link(path, old)  # keeps the old inode reachable
    old_bytes = read(old)
    env = child_env(KESTREL_FAULT_LOCK_PAUSE_MS="1500")
    with subprocess.Popen([sys.executable, "-c", REPLACED_WRITER, path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) as child:
        out, err = _replace_while_paused(child, path, tmp_path)
    assert child.returncode == 0, err
    assert out.strip() == "added"
    assert ids_in(path) == {"new0", "late"}
    assert read(old) == old_bytes


def _replace_while_paused(child, path, tmp_path):
    try:
        assert "pausing before locking" in child.stderr.readline()
        fresh = str(tmp_path / "fresh.h5")
        s = kestrelLib.FingerprintStore(fresh, mode="w", fpSize=64, mol_id_max_chars=7)
        s.append_fingerprints([("new0", fp(0, 1, 2, 3, 4), "N")])
        s.close()
        os.replace(fresh, path)
        assert child.stdout.readline().strip() == "opened"
        with pytest.raises(RuntimeError, match="another process"):
            kestrelLib.FingerprintStore(path, mode="a")
        return child.communicate("\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
