"""Opening and closing a database file: the system's reasons for a refused open reach Python as the matching
OSError with the path, a NUL in a name is refused (the system would open the name cut at the NUL: another
file), close() releases the file whatever the store did, and a clustering run that fails leaves the store's
threshold as it was."""
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import kestrelLib
from conftest import child_env

BITS = 256


def fp(rng, density=0.1):
    return (np.asarray(rng.random(BITS) < density, dtype=np.uint8) + 48).tobytes().decode()


@pytest.fixture
def db(tmp_path):
    rng = np.random.default_rng(8)
    path = str(tmp_path / "db.h5")
    s = kestrelLib.FingerprintStore(path, mode="w", fpSize=BITS, cluster_threshold=0.3)
    s.append_fingerprints([(f"m{i}", fp(rng), f"C{i}") for i in range(300)])
    s.perform_clustering_write()
    s.close()
    return path


@pytest.mark.parametrize("mode", ["r", "a", "w"])
def test_nul_in_the_filename_is_refused_and_touches_no_file(tmp_path, mode):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    with pytest.raises(ValueError, match="filename contains a NUL character"):
        kestrelLib.FingerprintStore(str(victim) + "\0.h5", mode=mode)
    with pytest.raises(ValueError, match="filename contains a NUL character"):
        kestrelLib.FPSearchEngineBase(str(victim) + "\0.h5", "memory")
    assert victim.read_bytes() == b"precious"


@pytest.mark.parametrize("mode", ["r", "a"])
def test_missing_file_is_file_not_found_with_the_path(tmp_path, mode):
    path = str(tmp_path / "absent.h5")
    with pytest.raises(kestrelLib.FileNotFoundError) as info:
        kestrelLib.FingerprintStore(path, mode=mode)
    assert isinstance(info.value, FileNotFoundError) and info.value.filename == path
    assert not os.path.exists(path)


def test_new_file_in_a_missing_folder_is_file_not_found(tmp_path):
    path = str(tmp_path / "no" / "such" / "folder.h5")
    with pytest.raises(FileNotFoundError) as info:
        kestrelLib.FingerprintStore(path, mode="w")
    assert info.value.filename == path


@pytest.mark.parametrize("mode", ["r", "a", "w"])
def test_folder_is_a_directory_error(tmp_path, mode):
    with pytest.raises(IsADirectoryError) as info:
        kestrelLib.FingerprintStore(str(tmp_path), mode=mode)
    assert info.value.filename == str(tmp_path)
    if mode == "r":
        with pytest.raises(IsADirectoryError):
            kestrelLib.FPSearchEngineBase(str(tmp_path), "memory")


def test_fifo_or_device_is_refused_without_waiting(tmp_path):
    """Opening a FIFO blocks until a writer comes; a store refuses it (and a device) at once. In a child process
    with a time limit, so that a store that does wait fails the test rather than hanging the suite."""
    fifo = str(tmp_path / "fifo.h5")
    os.mkfifo(fifo)
    script = (
        "import sys, kestrelLib\n"
        "for path, mode in [(sys.argv[1], 'r'), (sys.argv[1], 'a'), (sys.argv[1], 'w'), ('/dev/null', 'r')]:\n"
        "    for make in (lambda: kestrelLib.FingerprintStore(path, mode=mode),\n"
        "                 lambda: kestrelLib.FPSearchEngineBase(path, 'memory')):\n"
        "        try:\n"
        "            make()\n"
        "        except OSError as e:\n"
        "            assert e.filename == path and 'not a regular file' in str(e), e\n"
        "        else:\n"
        "            raise SystemExit('opened ' + path)\n"
        "print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", script, fifo], env=child_env(), capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "refused", out.stderr


def unwritable_file(tmp_path, db):
    """A file this process may read but not write: a read-only copy for an ordinary user; for root, who may
    write any file, a sysfs file the kernel refuses to open for writing (skipped where there is none)."""
    if os.geteuid() != 0:
        os.chmod(db, 0o444)
        return db
    for candidate in ["/sys/kernel/notes", "/sys/kernel/vmcoreinfo"]:
        try:
            os.close(os.open(candidate, os.O_RDWR))
        except PermissionError:
            return candidate
        except OSError:
            continue
    pytest.skip("running as root and no file refuses a writer here")


def test_permission_refused_is_permission_error_with_the_path(tmp_path, db):
    path = unwritable_file(tmp_path, db)
    with pytest.raises(PermissionError) as info:
        kestrelLib.FingerprintStore(path, mode="a")
    assert info.value.filename == path
    if os.geteuid() != 0:  # the read-only copy still opens for reading
        s = kestrelLib.FingerprintStore(path, mode="r")
        assert s.num_mols == 300
        s.close()


def test_close_releases_the_file_after_every_kind_of_use(db):
    """The library refuses to truncate a file that is still open: "w" after close() succeeds only when no
    handle of any group or dataset outlived the store or the engine."""
    queries = [fp(np.random.default_rng(i)) for i in range(3)]
    for mode in ["memory", "disk"]:
        e = kestrelLib.FPSearchEngineBase(db, mode)
        e._search(queries[0], 0.2, 10)
        e._batch_search(queries, 0.2, 10)
        e.close()
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.update_fingerprints([("m1", queries[0], "CCO"), ("new", queries[1], "N")])
    assert s.get_smiles_for_id("m1") == "CCO"
    s.redo_clustering_write(0.4)
    s.close()
    s = kestrelLib.FingerprintStore(db, mode="r")
    s.load_data_in_memory(False)
    s.close()
    s = kestrelLib.FingerprintStore(db, mode="w", fpSize=BITS)
    assert s.num_mols == 0
    s.close()


def test_failed_redo_leaves_the_threshold_as_it_was(db):
    with h5py.File(db, "r+") as f:
        name = "popCountBins/popCountBin_%d/cfpData" % f["popCountArray"][-1]
        f[name].resize((f[name].shape[0] - 1,))  # not a whole number of records any more
    s = kestrelLib.FingerprintStore(db, mode="a")
    with pytest.raises(RuntimeError, match="not a whole number of"):
        s.redo_clustering_write(0.6)
    assert s.inner_clustering_threshold == pytest.approx(0.3)
    s.close()  # the failed call was undone and closed the store; closing again is harmless
    s = kestrelLib.FingerprintStore(db, mode="r")
    assert s.inner_clustering_threshold == pytest.approx(0.3) and s.get_smiles_for_id("m5") == "C5"
    s.close()
    with h5py.File(db, "r") as f:
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.3)
        assert f.attrs["innerClusteringThreshold"].dtype == np.float32


def test_threshold_attributes_are_stored_as_float32(db):
    s = kestrelLib.FingerprintStore(db, mode="a")
    s.redo_clustering_write(0.55)
    s.close()
    with h5py.File(db, "r") as f:
        values = [f.attrs["innerClusteringThreshold"]]
        values += [g.attrs["innerClusteringThreshold"] for g in f["popCountBins"].values()]
    assert all(v.dtype == np.float32 and v == np.float32(0.55) for v in values)
