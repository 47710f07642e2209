"""Crash safety of the store file: every call that changes the file completes or leaves it as it was.

The journaling driver takes fault switches from the environment (read when a store call begins):
KESTREL_FAULT_KILL_AFTER_WRITE=k kills the process right after the call's k-th durable step (a write to the
file or its journal, a truncation, a sync, a removal or rename), KESTREL_FAULT_ENOSPC_AT_WRITE=k fails that
step with ENOSPC. The matrices run k over every step of each call; states are compared as h5py reads them.
KESTREL_FAULT_POWER_CUT=drop|prefix|garble makes the kill a power cut: before it, the driver undoes what the
page cache would lose (every write since the file's last fsync, all but a prefix of them, or it garbles the
last one), so a missing or misplaced sync shows as a lost or third state.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import kestrelLib
from conftest import child_env as shared_child_env  # noqa: E402

BITS = 64


def fp(*bits):
    """A 64-bit fingerprint text with the given bit positions set."""
    return "".join("1" if i in bits else "0" for i in range(BITS))


# Few popcounts (bins 4 and 6, then 7) keep each call's step count small, so the matrices run every step.
BASE = [(f"m{i}", fp(*range(i % 5, i % 5 + (4 if i % 2 else 6))), f"C{i}") for i in range(12)]
APPEND = [(f"n{i}", fp(*range(10 + i, 10 + i + (4, 6, 7)[i % 3])), f"N{i}") for i in range(6)]
UPDATE = [("m1", fp(40, 41, 42, 43, 44, 45, 46), "U1"), ("m2", fp(1, 2, 3, 4, 50, 51), "U2"),
          ("z0", fp(5, 6, 7, 8), "Z0")]

# Each call as the child runs it on a store `s` opened in mode "a" (or on the path, for mode "w").
CALLS = {
    "append": "s.append_fingerprints(APPEND)",
    "update": "s.update_fingerprints(UPDATE)",
    # Writes into the older part are held in memory and spilled past a size; 1 byte spills at every write.
    "update_spilling": "s.update_fingerprints(UPDATE)",
    # Empties bin 4 (the odd m's) and takes one molecule out of bin 6; zz is not stored.
    "delete": "s.delete_molecules(['m1', 'm3', 'm5', 'm7', 'm9', 'm11', 'm2', 'zz'])",
    "perform_clustering": "s.perform_clustering_write()",
    "redo_clustering": "s.redo_clustering_write(0.5)",
    "set_info": "s.set_info('x' * 300)",
    "close": "s.close()",
    "create_w": "t = kestrelLib.FingerprintStore(path, mode='w', fpSize=64)",  # kept open: no close
}


# Both storage forms of the records: the default chunks and the compact (deflated) ones, whose chunks are
# rewritten whole, and moved in the file, by every write into them.
STORAGE = ["default", "compact"]


def make_base(path, clustered=True, storage="default"):
    s = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS, mol_id_max_chars=7)
    kestrelLib._set_compact(s, storage == "compact")
    s.append_fingerprints(BASE)
    if clustered:
        s.perform_clustering_write()
    s.close()


def _value(v):
    if isinstance(v, np.ndarray):
        return (v.dtype.str, v.shape, v.tobytes())
    return repr(v)


def snapshot(path):
    """Every object, attribute and dataset value of the file, as h5py reads it. The store identity is random
    for every created file, so only its presence counts."""
    out = {}
    with h5py.File(path, "r") as f:
        out["/"] = {k: _value(v) for k, v in f.attrs.items()}
        if "storeId" in out["/"]:
            out["/"]["storeId"] = "present"

        def visit(name, obj):
            attrs = {k: _value(v) for k, v in obj.attrs.items()}
            if isinstance(obj, h5py.Dataset):
                out[name] = (str(obj.dtype), obj.shape, obj.compression, obj[()].tobytes(), attrs)
            else:
                out[name] = ("group", attrs)

        f.visititems(visit)
    return out


def recover(path):
    """Opens the file as a reader would (rolling back a hot journal) and checks that no journal is left."""
    kestrelLib.FingerprintStore(str(path), mode="r").close()
    assert not os.path.exists(str(path) + "-journal")


def base_for(call, tmp_path, storage="default"):
    base = tmp_path / "base.h5"
    make_base(base, clustered=call != "perform_clustering", storage=storage)
    return base


def assert_storage(path, storage):
    """Every fingerprint record dataset of the file is in the form the file was made in."""
    with h5py.File(path, "r") as f:
        forms = {name: f["popCountBins"][name].compression for name in _record_datasets(f)}
    assert forms and set(forms.values()) == {"gzip" if storage == "compact" else None}, forms


def _record_datasets(f):
    names = []
    f["popCountBins"].visititems(lambda name, obj: names.append(name) if isinstance(obj, h5py.Dataset) and
                                 name.rsplit("/", 1)[-1] in ("cfpData", "clusterFP", "fpArrayInCluster") else None)
    return names


def child_env(**extra):
    """A child's environment (see conftest) without this run's journal settings: a test sets the ones a child
    is to use."""
    return shared_child_env(**{"KESTREL_JOURNAL": None, "KESTREL_JOURNAL_SPILL_BYTES": None, **extra})


# The child: counts the call's steps on one copy (and exits without closing: what a returned call wrote must
# already be in the file), then for k = 1..n forks a process that runs the call on a fresh copy and is killed
# after step k.
MATRIX_CHILD = textwrap.dedent(r"""
    import json, os, shutil, sys
    import kestrelLib
    base, work, call, code = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    ns = json.loads(sys.argv[6])
    power_cut = sys.argv[7]
    APPEND = [tuple(t) for t in ns["APPEND"]]
    UPDATE = [tuple(t) for t in ns["UPDATE"]]

    def run(path, k):
        shutil.copy(base, path)
        pid = os.fork()
        if pid == 0:
            try:
                if call.endswith("_spilling"):
                    os.environ["KESTREL_JOURNAL_SPILL_BYTES"] = "1"
                s = None if call == "create_w" else kestrelLib.FingerprintStore(path, mode="a")
                before = kestrelLib._durable_steps()
                if k:
                    os.environ["KESTREL_FAULT_KILL_AFTER_WRITE"] = str(k)
                    if power_cut != "none":
                        os.environ["KESTREL_FAULT_POWER_CUT"] = power_cut
                exec(code)
                with open(path + ".steps", "w") as out:
                    out.write(str(kestrelLib._durable_steps() - before))
                os._exit(0)
            except BaseException as e:
                sys.stderr.write(repr(e) + "\n")
                os._exit(3)
        return os.waitpid(pid, 0)[1]

    status = run(os.path.join(work, "0.h5"), 0)
    assert status == 0, status
    n = int(open(os.path.join(work, "0.h5.steps")).read())
    statuses = [run(os.path.join(work, f"{k}.h5"), k) for k in range(1, n + 1)]
    print(json.dumps({"n": n, "statuses": statuses}))
""")


POWER_CUTS = ["none", "drop", "prefix", "garble"]


# A new file (create_w) has no records yet: its form is the default's.
STORAGE_CALLS = [(storage, call) for storage in STORAGE for call in CALLS
                 if storage == "default" or call != "create_w"]


@pytest.mark.parametrize("power_cut", POWER_CUTS)
@pytest.mark.parametrize("storage, call", STORAGE_CALLS)
def test_kill_after_every_write_leaves_the_state_before_or_after_the_call(tmp_path, storage, call, power_cut):
    base = base_for(call, tmp_path, storage)
    work = tmp_path / "work"
    work.mkdir()
    ns = json.dumps({"APPEND": APPEND, "UPDATE": UPDATE})
    proc = subprocess.run([sys.executable, "-c", MATRIX_CHILD, "-", str(base), str(work), call, CALLS[call], ns,
                           power_cut],
                          capture_output=True, text=True, timeout=300, env=child_env())
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    n = result["n"]
    assert n > 0

    before = snapshot(base)
    recover(work / "0.h5")
    after = snapshot(work / "0.h5")
    if call != "close":
        assert after != before  # the call changes the file, so the two states tell apart
    matched = {"before": 0, "after": 0}  # close changes no content: its states count as "before"
    for k, status in enumerate(result["statuses"], start=1):
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9, f"step {k} of {n}: not killed ({status})"
        path = work / f"{k}.h5"
        recover(path)
        state = snapshot(path)
        assert state in (before, after), f"{call} ({power_cut}): kill after step {k} of {n} left a third state"
        matched["before" if state == before else "after"] += 1
    assert matched["before"] > 0 or call == "close"
    # Still a working store: a further append through our own reader and writer.
    s = kestrelLib.FingerprintStore(str(work / f"{n}.h5"), mode="a")
    s.append_fingerprints([("late", fp(0, 1, 2, 3), "L")])
    s.close()
    if call != "create_w":
        assert_storage(work / f"{n}.h5", storage)
    print(f"\nkill matrix {storage} {call} ({power_cut}): {n} kill points, {matched['before']} before, "
          f"{matched['after']} after, 0 lost")


def _calls_in_process():
    return [c for c in CALLS if c != "create_w"]


@pytest.mark.parametrize("storage", STORAGE)
@pytest.mark.parametrize("call", _calls_in_process())
def test_failed_write_at_every_step_rolls_back_and_closes_the_store(tmp_path, call, storage, monkeypatch):
    """A write that fails (ENOSPC at step k) makes the call raise; the file is as it was before the call, and
    the store is closed, so that neither close() nor interpreter exit can write its stale state."""
    base = base_for(call, tmp_path, storage)
    before = snapshot(base)
    path = str(tmp_path / "db.h5")

    def run(k):
        shutil.copy(base, path)
        if call.endswith("_spilling"):
            monkeypatch.setenv("KESTREL_JOURNAL_SPILL_BYTES", "1")
        s = kestrelLib.FingerprintStore(path, mode="a")
        monkeypatch.delenv("KESTREL_JOURNAL_SPILL_BYTES", raising=False)
        if k:
            monkeypatch.setenv("KESTREL_FAULT_ENOSPC_AT_WRITE", str(k))
        start = kestrelLib._durable_steps()
        try:
            exec(CALLS[call], {"s": s, "APPEND": APPEND, "UPDATE": UPDATE})
            error = None
        except RuntimeError as e:
            error = str(e)
        finally:
            monkeypatch.delenv("KESTREL_FAULT_ENOSPC_AT_WRITE", raising=False)
        steps = kestrelLib._durable_steps() - start
        if error is not None:
            with pytest.raises(RuntimeError, match="closed"):
                s.get_smiles_for_id("m1")
        s.close()
        s.close()
        return error, steps

    error, n = run(0)
    assert error is None
    after = snapshot(path)
    assert_storage(path, storage)
    raised = 0
    for k in range(1, n + 1):
        error, _ = run(k)
        assert not os.path.exists(path + "-journal")
        state = snapshot(path)
        if error is not None:
            raised += 1
            if call != "close":
                assert "No space left on device" in error and "undone" in error, error
            assert state == before, f"{call}: ENOSPC at step {k} of {n} raised but changed the file"
        else:
            # Only a step after the journal's removal (the folder sync) may fail without failing the call.
            assert state == after, f"{call}: ENOSPC at step {k} of {n} returned without the call's effect"
    assert raised >= n - 2 or call == "close"


PARALLEL_ENOSPC_CHILD = textwrap.dedent(r"""
    import json, os, shutil, sys, kestrelLib
    base, work = sys.argv[1], sys.argv[2]
    errors, n, k = [], None, 0
    while n is None or k <= n:
        path = os.path.join(work, f"{k}.h5")
        shutil.copy(base, path)
        s = kestrelLib.FingerprintStore(path, mode="a", cluster_parallel=True)
        if k:
            os.environ["KESTREL_FAULT_ENOSPC_AT_WRITE"] = str(k)
        start = kestrelLib._durable_steps()
        try:
            s.perform_clustering_write()
            errors.append(None)
        except RuntimeError as e:
            errors.append(str(e))
        os.environ.pop("KESTREL_FAULT_ENOSPC_AT_WRITE", None)
        if n is None:
            n = kestrelLib._durable_steps() - start
        s.close()
        k += 1
    print(json.dumps({"n": n, "errors": errors}))
""")


def test_failed_write_during_parallel_clustering_rolls_back(tmp_path):
    """Clustering three bins on a pool of two threads, a write of the calling thread that fails (ENOSPC at
    each step k in turn) stops the pool and raises; the file is as it was before the call, and the process
    goes on (its workers joined) to the next k."""
    base = tmp_path / "base.h5"
    make_base(base, clustered=False)
    s = kestrelLib.FingerprintStore(str(base), mode="a")
    s.append_fingerprints(APPEND)  # bins 4, 6 and 7
    s.close()
    work = tmp_path / "work"
    work.mkdir()
    proc = subprocess.run([sys.executable, "-c", PARALLEL_ENOSPC_CHILD, str(base), str(work)],
                          capture_output=True, text=True, timeout=300, env=child_env(OMP_NUM_THREADS="2"))
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    n, errors = result["n"], result["errors"]
    assert n > 0 and errors[0] is None and len(errors) == n + 1
    before, after = snapshot(base), snapshot(work / "0.h5")
    assert after != before
    raised = 0
    for k in range(1, n + 1):
        state = snapshot(work / f"{k}.h5")
        if errors[k] is not None:
            raised += 1
            assert "No space left on device" in errors[k], errors[k]
            assert state == before, f"ENOSPC at step {k} of {n} raised but changed the file"
        else:
            assert state == after, f"ENOSPC at step {k} of {n} returned without the call's effect"
    assert raised >= n - 2


LOCK_HOLDER = textwrap.dedent(r"""
    import sys, kestrelLib
    s = kestrelLib.FingerprintStore(sys.argv[1], mode=sys.argv[2])
    print("ready", flush=True)
    sys.stdin.readline()
    s.close()
""")


@pytest.mark.parametrize("locking", [None, "FALSE"])
def test_one_writer_at_a_time_whatever_the_library_locking_says(tmp_path, locking, monkeypatch):
    path = str(tmp_path / "db.h5")
    make_base(path)
    env = child_env()
    if locking:
        env["HDF5_USE_FILE_LOCKING"] = locking
        monkeypatch.setenv("HDF5_USE_FILE_LOCKING", locking)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path, "a"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert holder.stdout.readline().strip() == "ready"
        for mode in ("a", "w", "r"):
            with pytest.raises(RuntimeError, match="another process") as info:
                kestrelLib.FingerprintStore(path, mode=mode)
            assert path in str(info.value)  # the message names the file
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    assert snapshot(path)  # the refused openers changed nothing; mode "w" left no file of its own behind
    assert sorted(os.listdir(tmp_path)) == ["db.h5"]

    # Readers go together; a writer waits for none of them but is refused while one is open.
    reader = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path, "r"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert reader.stdout.readline().strip() == "ready"
        r = kestrelLib.FingerprintStore(path, mode="r")
        assert r.get_smiles_for_id("m3") == "C3"
        r.close()
        with pytest.raises(RuntimeError, match="another process"):
            kestrelLib.FingerprintStore(path, mode="a")
    finally:
        reader.communicate("\n", timeout=60)

    # In one process: a second writer is refused, a reader beside the writer shares its file.
    w = kestrelLib.FingerprintStore(path, mode="a")
    with pytest.raises(RuntimeError, match="another store of this process"):
        kestrelLib.FingerprintStore(path, mode="a")
    w.append_fingerprints([("late", fp(0, 1, 2, 3), "L")])
    r = kestrelLib.FingerprintStore(path, mode="r")
    w.close()
    assert r.get_smiles_for_id("late") == "L"
    r.close()
    kestrelLib.FingerprintStore(path, mode="a").close()  # every lock released


def _can_mount_tmpfs():
    if shutil.which("unshare") is None:
        return "unshare(1) is not installed"
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                            "mount -t tmpfs -o size=64k tmpfs /mnt"],
                           capture_output=True, text=True, env=_no_preload())
    if probe.returncode != 0:
        return "mounting a tmpfs in a user namespace is not permitted here: " + probe.stderr.strip()
    return None


def _no_preload():
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


FULL_DISK_CHILD = textwrap.dedent(r"""
    import json, os, shutil, sys
    import kestrelLib
    folder, out = sys.argv[1], sys.argv[2]
    path = os.path.join(folder, "db.h5")
    fps = lambda start, n: [(f"b{start + i}", "".join("1" if (start + i + j) % 7 < 2 else "0" for j in range(1024)),
                             "C" * 200) for i in range(n)]
    report = {"batches": 0, "errors": [], "reopened": []}
    s = kestrelLib.FingerprintStore(path, mode="w", fpSize=1024)
    stored = 0
    # Appends until the disk is full; every failed call must leave all earlier batches readable.
    for attempt in range(400):
        try:
            s.append_fingerprints(fps(stored, 100))
            stored += 100
            report["batches"] += 1
            continue
        except RuntimeError as e:
            report["errors"].append(str(e))
        s.close()  # closed already by the failure: must not crash
        s = kestrelLib.FingerprintStore(path, mode="a")
        report["reopened"].append(s.num_mols)
        if len(report["errors"]) >= 3:
            break
    # Clustering on the full disk: completes or is undone.
    try:
        s.perform_clustering_write()
        report["clustered"] = True
    except RuntimeError as e:
        report["clustered"] = False
        report["errors"].append(str(e))
        s = kestrelLib.FingerprintStore(path, mode="a")
    report["stored"] = stored
    report["num_mols"] = s.num_mols
    report["smiles_first_last"] = [s.get_smiles_for_id("b0"), s.get_smiles_for_id(f"b{stored - 1}")]
    # One more failing call, then the interpreter exits with the store open.
    try:
        s.append_fingerprints(fps(10**6, 2000))
    except RuntimeError:
        pass
    shutil.copy(path, out)
    with open(out + ".json", "w") as f:
        json.dump(report, f)
""")


def test_full_disk_loses_nothing_and_never_crashes(tmp_path):
    reason = _can_mount_tmpfs()
    if reason:
        pytest.skip(reason)
    out = tmp_path / "copy.h5"
    folder = tmp_path / "mnt"
    folder.mkdir()
    env = child_env()
    env.pop("LD_PRELOAD", None)
    env["KESTREL_CHILD_PRELOAD"] = os.environ.get("LD_PRELOAD", "")
    script = (f'mount -t tmpfs -o size=3m tmpfs "{folder}" && '
              f'exec env LD_PRELOAD="$KESTREL_CHILD_PRELOAD" "{sys.executable}" -c "$0" "{folder}" "{out}"')
    proc = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, FULL_DISK_CHILD],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads((tmp_path / "copy.h5.json").read_text())
    assert report["batches"] >= 2 and report["errors"], report
    assert all("No space left on device" in e and "undone" in e for e in report["errors"]), report["errors"]
    assert all(n == report["stored"] for n in report["reopened"]), report
    assert report["num_mols"] == report["stored"]
    assert report["smiles_first_last"] == ["C" * 200, "C" * 200]
    with h5py.File(out, "r") as f:  # the copy taken after the last failure, read independently
        assert len(f["MoleculeDataTable"]) == report["stored"]
        ids = {bytes(r).rstrip(b"\0").decode() for r in f["MoleculeDataTable"]["ID"]}
        assert ids == {f"b{i}" for i in range(report["stored"])}
    print(f"\nfull disk: {report['batches']} batches stored, {len(report['errors'])} failed calls, "
          f"clustered={report['clustered']}, 0 lost")
