"""`kestrel add` and `kestrel update` in real processes: an update stores the new SMILES even when the
fingerprint stays the same, and an add killed from outside (SIGKILL: at counted durable steps of each store
call, and at timed moments) leaves every added molecule either absent or findable by its own fingerprint at
1.0. The file is read with h5py; the searches run in this process on the recovered file."""
import shutil
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

import kestrelLib
from test_package import MOLS
from conftest import child_env  # noqa: E402

UNLIMITED = 2**31 - 1


env = child_env


def cli(*args, **extra):
    return [sys.executable, "-m", "kestrel", *map(str, args)], env(**extra)


def run(*args, **extra):
    cmd, e = cli(*args, **extra)
    return subprocess.run(cmd, capture_output=True, text=True, env=e, timeout=300)


def table(path):
    with h5py.File(path, "r") as f:
        t = f["MoleculeDataTable"][:]
    return {r["ID"].decode(): r for r in t}


def build_base(d, *options):
    src = d / "base.smi"
    src.write_text("".join(f"{smi} {mol_id}\n" for mol_id, smi in MOLS[:150]) +
                   "C[C@H](N)O chiral-1\nC[C@@H](F)Cl chiral-2\n")
    db = d / "base.h5"
    r = run("build", src, "-o", db, "--jobs", "1", "--quiet", *options)
    assert r.returncode == 0, r.stderr
    return db


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    return build_base(tmp_path_factory.mktemp("addcli"))


@pytest.fixture(scope="module")
def compact_base(tmp_path_factory):
    """The same database in the compact form (deflated fingerprint records)."""
    return build_base(tmp_path_factory.mktemp("addcli_compact"), "--compact")


def record_compression(db):
    """The compression of every fingerprint record dataset of the file, as h5py reports it."""
    out = set()
    with h5py.File(db, "r") as f:
        f["popCountBins"].visititems(lambda name, obj: out.add(obj.compression) if isinstance(obj, h5py.Dataset)
                                     and name.rsplit("/", 1)[-1] != "clusterIDs" else None)
    return out


def test_update_of_a_stereo_centre_stores_the_new_smiles(base, tmp_path):
    db = tmp_path / "db.h5"
    shutil.copy(base, db)
    before = table(db)
    upd = tmp_path / "upd.smi"
    upd.write_text("C[C@@H](N)O chiral-1\nC[C@H](F)Cl chiral-2\n")  # both centres inverted: same Morgan bits
    r = run("update", db, upd, "--quiet", "--jobs", "1")
    assert r.returncode == 0 and "2 updated" in r.stderr, r.stderr
    after = table(db)
    for mol_id, smiles in (("chiral-1", "C[C@@H](N)O"), ("chiral-2", "C[C@H](F)Cl")):
        assert after[mol_id]["SMILES"].decode() == smiles
        # same fingerprint: the row keeps its bin and its record
        assert (after[mol_id]["popcount"], after[mol_id]["fpIndex"]) == (before[mol_id]["popcount"],
                                                                           before[mol_id]["fpIndex"])
    assert {k: v["SMILES"] for k, v in after.items() if not k.startswith("chiral")} == {
        k: v["SMILES"] for k, v in before.items() if not k.startswith("chiral")}
    r = run("search", db, "C[C@@H](N)O", "-t", "1")
    assert r.returncode == 0, r.stderr
    hits = [line.split("\t") for line in r.stdout.splitlines()[1:]]
    assert [(q, i, float(s), smi) for q, i, s, smi in hits] == [("C[C@@H](N)O", "chiral-1", 1.0, "C[C@@H](N)O")]


# --------------------------------------------------------------------------------------- killed adds

def write_file(path, command):
    """The input of `kestrel add` or `kestrel update` and what the whole call stores: {ID: SMILES}. add: new
    IDs, the first 60 fixture molecules again (their bins exist and are clustered) and chains that make bins
    of their own. update: 60 stored molecules take the structures of others (moves and in-place rewrites),
    and the chains are new."""
    if command == "add":
        lines = [f"{smi} again-{mol_id}\n" for mol_id, smi in MOLS[:60]]
    else:
        lines = [f"{MOLS[i + 60][1]} {MOLS[i][0]}\n" for i in range(60)]
    lines += [f"{'C' * n}{'O' * (n % 4)}N new-chain-{n}\n" for n in range(3, 40)]
    path.write_text("".join(lines))
    return dict(reversed(line.split()) for line in lines)


def check_all_or_nothing(db, base_ids, added_ids, written=None):
    """Every molecule with a row is found by its own stored fingerprint at 1.0, in memory and disk mode;
    no search answers an ID without a row. Returns the IDs of `written` ({ID: SMILES}, default: the added
    IDs) stored as written, and whether some bin holds records that no cluster holds."""
    kestrelLib.FingerprintStore(str(db), mode="a").close()  # rolls a hot journal back, as any open does
    with h5py.File(db, "r") as f:
        cfp, off = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"])
        rows = f["MoleculeDataTable"][:]
        bins = {int(n.split("_")[1]): b["cfpData"][:].reshape(-1, cfp) for n, b in f["popCountBins"].items()}
        pending = any(
            int((bins[int(n.split("_")[1])][:, -1] != 0).sum()) !=
            (b["clusters/fpArrayInCluster"].size // cfp if "clusters/fpArrayInCluster" in b else 0)
            for n, b in f["popCountBins"].items())
    ids = [r["ID"].decode() for r in rows]
    assert base_ids <= set(ids), "a molecule of the database before the add was lost"
    assert set(ids) <= base_ids | added_ids
    texts = []
    for r in rows:
        rec = bins[int(r["popcount"])][int(r["fpIndex"]) // cfp]
        texts.append("".join(format(int(w), "064b") for w in rec[off:cfp - 1]))  # text position 0: top bit
    for mode in ("memory", "disk"):
        engine = kestrelLib.FPSearchEngineBase(str(db), mode)
        try:
            answers = engine._batch_search(texts, 1.0, UNLIMITED)
        finally:
            engine.close()
        for mol_id, hits in zip(ids, answers):
            found = {h for h, _ in hits}
            assert mol_id in found, f"{mol_id} is stored but not found by its own fingerprint ({mode})"
            assert found <= set(ids)
    if written is None:
        return set(ids) & added_ids, pending
    smiles = {r["ID"].decode(): r["SMILES"].decode() for r in rows}
    return {i for i, smi in written.items() if smiles.get(i) == smi}, pending


@pytest.mark.parametrize("storage", ["default", "compact"])
@pytest.mark.parametrize("command", ["add", "update"])
def test_killed_at_counted_steps_is_all_or_nothing(request, tmp_path, command, storage):
    base = request.getfixturevalue("base" if storage == "default" else "compact_base")
    written = write_file(tmp_path / "in.smi", command)
    base_ids = set(table(base))
    added = set(written) - base_ids
    k, outcomes = 1, []
    while True:
        db = tmp_path / f"k{k}.h5"
        shutil.copy(base, db)
        # with progress shown, the "clustering" bar appears once the rows are in and the clustering starts
        r = run(command, db, tmp_path / "in.smi", "--jobs", "1", KESTREL_FAULT_KILL_AFTER_WRITE=str(k))
        assert r.returncode in (0, -signal.SIGKILL), r.stderr
        present, pending = check_all_or_nothing(db, base_ids, added, written)
        assert present in (set(), set(written)), f"kill at step {k}: {len(present)} of {len(written)} written"
        outcomes.append((k, r.returncode, len(present), pending, "clustering:" in r.stderr))
        if r.returncode == 0:
            assert present == set(written) and not pending
            # the new bins and the re-clustered ones are in the file's form
            assert record_compression(db) == {"gzip" if storage == "compact" else None}
            break
        db.unlink()
        k = max(k + 1, int(k * 1.4))
    killed = [o for o in outcomes if o[1] != 0]
    # kills before the clustering and several during it
    assert any(not o[4] for o in killed) and sum(o[4] for o in killed) >= 3, outcomes


def test_add_killed_at_timed_moments_is_all_or_nothing(base, tmp_path):
    added = set(write_file(tmp_path / "add.smi", "add"))
    base_ids = set(table(base))
    db = tmp_path / "full.h5"
    shutil.copy(base, db)
    started = time.monotonic()
    r = run("add", db, tmp_path / "add.smi", "--quiet", "--jobs", "1")
    whole = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    for fraction in (0.4, 0.6, 0.75, 0.85, 0.92, 0.97):
        db = tmp_path / f"t{fraction}.h5"
        shutil.copy(base, db)
        cmd, e = cli("add", db, tmp_path / "add.smi", "--quiet", "--jobs", "1")
        proc = subprocess.Popen(cmd, env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(whole * fraction)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
        present, _ = check_all_or_nothing(db, base_ids, added)
        assert present in (set(), added), f"killed after {fraction:.0%}: {len(present)} of {len(added)} added"


# ------------------------------------------------------------------- the transaction an add runs in

def snapshot(path):
    out = {}
    with h5py.File(path, "r") as f:
        f.visititems(lambda name, obj: out.__setitem__(name, obj[()].tobytes())
                     if isinstance(obj, h5py.Dataset) else None)
        for name, g in [("/", f)] + [(n, f["popCountBins"][n]) for n in f["popCountBins"]]:
            out[name + "@"] = sorted((k, np.asarray(v).tobytes()) for k, v in g.attrs.items())
    return out


@pytest.mark.parametrize("outcome", ["commit", "rollback"])
def test_write_span_commits_or_undoes_every_call_inside(tmp_path, outcome):
    """The calls between _begin_write and _end_write land together: a failure inside (here an append
    refused after an append that wrote) and _end_write(commit=False) leave the file as before and close the
    store; _end_write(commit=True) keeps the rows and their clustering."""
    path = tmp_path / "db.h5"
    texts = ["".join("1" if (i * 7 + j * 3) % (11 + i % 5) == 0 else "0" for j in range(256)) for i in range(40)]
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=256)
    store.append_fingerprints([(f"a{i}", t, "C") for i, t in enumerate(texts[:20])])
    store.perform_clustering_write()
    store.close()
    before = snapshot(path)
    store = kestrelLib.FingerprintStore(str(path), mode="a")
    kestrelLib._begin_write(store, "test")
    with pytest.raises(RuntimeError, match="already running"):
        kestrelLib._begin_write(store, "test")
    store.append_fingerprints([(f"b{i}", t, "N") for i, t in enumerate(texts[20:])])
    if outcome == "rollback":
        with pytest.raises(ValueError):
            store.append_fingerprints([("bad", "01x", "C")])
        kestrelLib._end_write(store, False, "test")
        with pytest.raises(Exception, match="closed"):
            store.append_fingerprints([("c", texts[0], "C")])
        assert snapshot(path) == before
        return
    store.perform_clustering_write()
    kestrelLib._end_write(store, True, "test")
    store.close()
    rows = table(path)
    assert set(rows) == {f"a{i}" for i in range(20)} | {f"b{i}" for i in range(20)}
    with h5py.File(path, "r") as f:
        for name, b in f["popCountBins"].items():
            live = int((b["cfpData"][:].reshape(-1, int(f.attrs["CFPSize"]))[:, -1] != 0).sum())
            members = b["clusters/fpArrayInCluster"].size if "clusters/fpArrayInCluster" in b else 0
            assert members == live * int(f.attrs["CFPSize"]), name
            assert "innerClusteringThreshold" in b.attrs
