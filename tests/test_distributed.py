"""Sharded databases: the shard writer (checked with h5py), the manifest's checks, and searches through one Ray
actor per shard compared hit for hit with the same searches on one file holding all the molecules (3,000 real
MOSES molecules). One local Ray (2 CPUs, no dashboard) serves the whole module."""
import faulthandler
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import zlib
from collections import Counter
from pathlib import Path

import h5py
import numpy as np
import pytest

import kestrel
import kestrelLib
from kestrel import distributed as dist

from moses_source import read_moses_smiles

ROOT = Path(__file__).resolve().parent.parent
from conftest import child_env  # noqa: E402

N_MOLS = 3000
BITS = 1024
SANITIZED = os.environ.get("KESTREL_SANITIZED") == "1"
needs_ray = pytest.mark.skipif(SANITIZED, reason="Ray's own binaries cannot run with the ASan runtime preloaded "
                                                 "(LD_PRELOAD of the sanitizer run)")


# ---- data: one file with all the molecules, and the queries users send

@pytest.fixture(scope="module")
def moses():
    """3,000 database molecules and 40 query molecules outside the database, from a fixed sample of MOSES."""
    smiles = read_moses_smiles()
    rng = np.random.default_rng(7)
    rows = rng.choice(len(smiles), size=N_MOLS + 40, replace=False)
    mols = [(f"MOSES_{r}", smiles[r]) for r in rows[:N_MOLS].tolist()]
    queries = [smiles[r] for r in rows[N_MOLS:].tolist()]
    return mols, queries


@pytest.fixture(scope="module")
def single(tmp_path_factory, moses):
    path = tmp_path_factory.mktemp("single") / "all.h5"
    kestrel.build(moses[0], path, bits=BITS, verbose=False, progress=False)
    return path


@pytest.fixture(scope="module")
def sharded(tmp_path_factory, single):
    """The same molecules in 3 shards dealt round-robin, and in 2 shards dealt by ID hash."""
    base = tmp_path_factory.mktemp("shards")
    return {"rr3": dist.shard_database(single, base / "rr3", 3, jobs=2),
            "hash2": dist.shard_database(single, base / "hash2", 2, assign="hash")}


def _table(path):
    """{ID: (SMILES, fingerprint words)} of a database file, read with h5py through each row's record pointer."""
    with h5py.File(path, "r") as f:
        cfp, off, words = (int(f.attrs[a]) for a in ("CFPSize", "molIdOffset", "fpSize"))
        bins = {int(p): f[f"popCountBins/popCountBin_{p}/cfpData"][()].reshape(-1, cfp)
                for p in f["popCountArray"][()]}
        out = {}
        for row in f["MoleculeDataTable"][()]:
            rec = bins[int(row["popcount"])][int(row["fpIndex"]) // cfp]
            out[row["ID"].decode()] = (row["SMILES"].decode(), tuple(rec[off:off + words].tolist()))
        return out


ATTRS = ("fp_params", "info", "molIdMaxLength", "fpSize", "CFPSize", "molIdOffset", "CFPPopCountIndex",
         "innerClusteringThreshold", "magic-number")


# ---- the shard writer

@pytest.mark.parametrize("name,count", [("rr3", 3), ("hash2", 2)])
def test_shards_hold_every_molecule_once_with_the_source_attributes(single, sharded, name, count):
    source = _table(single)
    man = dist.load_manifest(sharded[name])
    assert len(man.shards) == count and man.num_mols == N_MOLS
    with h5py.File(single, "r") as f:
        want = {a: f.attrs[a] for a in ATTRS}
    seen = {}
    for i, entry in enumerate(man.shards):
        with h5py.File(entry.full_path, "r") as f:
            assert {a: f.attrs[a] for a in ATTRS} == want
            assert entry.store_id == f.attrs["storeId"]     # the manifest knows each shard's own file
            assert "clusters" in f["popCountBins"][f"popCountBin_{f['popCountArray'][0]}"]   # clustered
        part = _table(entry.full_path)
        assert len(part) == entry.num_mols
        assert not set(part) & set(seen)
        seen.update(part)
        if man.assignment == "hash":
            assert all(zlib.crc32(i_.encode()) % count == i for i_ in part)
    assert seen == source                   # same IDs, SMILES and fingerprint words


def test_round_robin_gives_every_shard_the_same_popcount_mix(single, sharded):
    """Dealing by popcount would give each shard its own band of popcounts (and one shard all the work of a
    query); round-robin over the popcount-sorted table gives each the same histogram within a few molecules."""
    man = dist.load_manifest(sharded["rr3"])
    assert sorted(s.num_mols for s in man.shards) == [1000, 1000, 1000]
    hists = []
    for entry in man.shards:
        with h5py.File(entry.full_path, "r") as f:
            hists.append(Counter(f["MoleculeDataTable"]["popcount"].tolist()))
    pops = set().union(*hists)
    spread = max(max(h[p] for h in hists) - min(h[p] for h in hists) for p in pops)
    assert spread <= 3, spread
    means = [sum(p * n for p, n in h.items()) / sum(h.values()) for h in hists]
    assert max(means) - min(means) < 0.5


def test_shard_writer_follows_the_table_past_vacated_records(tmp_path, rng):
    """An update that moves a molecule to another popcount leaves a vacated record in its old bin; the shards
    must hold the molecule once, with its new fingerprint."""
    from conftest import random_fp

    src = tmp_path / "upd.h5"
    fps = {f"m{i}": random_fp(rng, 128) for i in range(20)}
    store = kestrelLib.FingerprintStore(str(src), mode="w", fpSize=128, fp_params="{}", info="x")
    store.append_fingerprints([(k, v, f"C{k}") for k, v in fps.items()])
    fps["m3"] = "1" * 128                     # popcount 128: a bin of its own
    store.update_fingerprints([("m3", fps["m3"], "Cm3-new")])
    store.perform_clustering_write()
    store.close()
    man = dist.load_manifest(dist.shard_database(src, tmp_path / "out", 4))
    merged = {}
    for entry in man.shards:
        merged.update(_table(entry.full_path))
    assert len(merged) == 20 and man.num_mols == 20
    assert merged["m3"] == ("Cm3-new", (2**64 - 1, 2**64 - 1))
    assert merged == _table(src)


def test_shard_writer_refuses_bad_arguments(tmp_path, single, sharded):
    with pytest.raises(ValueError, match="shards must be an integer of at least 1"):
        dist.shard_database(single, tmp_path / "a", 0)
    with pytest.raises(ValueError, match="assign must be one of"):
        dist.shard_database(single, tmp_path / "a", 2, assign="popcount")
    with pytest.raises(FileNotFoundError, match="no database file"):
        dist.shard_database(tmp_path / "missing.h5", tmp_path / "a", 2)
    with pytest.raises(FileExistsError, match="already holds manifest.json"):
        dist.shard_database(single, Path(sharded["rr3"]).parent, 3)


@pytest.mark.parametrize("failing", [1, 2])
def test_a_shard_store_that_fails_to_open_closes_the_ones_opened_before(tmp_path, single, monkeypatch, failing):
    """The shard store opened `failing`-th cannot be created: every shard store opened before it is closed
    again (its writer's lock is free, seen through a second name of the same file), nothing is left in the
    output folder, and the error is the store's own."""
    from kestrel import _replace

    real = kestrelLib.FingerprintStore
    opened = []

    def store(path, *args, mode="r", **kwargs):
        if mode != "w":
            return real(path, *args, mode=mode, **kwargs)
        if len(opened) == failing:
            raise OSError(f"no room for {path}")
        st = real(path, *args, mode=mode, **kwargs)
        alias = tmp_path / f"alias_{len(opened)}.h5"
        os.link(path, alias)     # the temporary name goes when the split fails; the file stays reachable
        opened.append(alias)
        return st

    monkeypatch.setattr(kestrelLib, "FingerprintStore", store)
    out = tmp_path / "out"
    with pytest.raises(OSError, match="no room") as failure:
        dist.shard_database(single, out, 3)
    assert failure.value is not None and len(opened) == failing     # the failure still holds its frames
    for alias in opened:
        _replace.check_free(str(alias))     # DatabaseBusyError while a store still has the file open
    assert sorted(p.name for p in out.iterdir()) == []


def _shard_copy(sharded, tmp_path, name="rr3"):
    folder = tmp_path / name
    shutil.copytree(Path(sharded[name]).parent, folder)
    return folder


# A shard file replaced by another database of the same count (the same molecules sharded again into another
# folder), and one shard copied over another of the same count: both differ only in their store identity.
SWAPS = {
    "another database": lambda folder, other: shutil.copy(other / "shard_001.h5", folder / "shard_001.h5"),
    "another shard": lambda folder, other: shutil.copy(folder / "shard_000.h5", folder / "shard_001.h5"),
}


@pytest.fixture(scope="module")
def resharded(tmp_path_factory, single):
    return Path(dist.shard_database(single, tmp_path_factory.mktemp("again") / "rr3", 3)).parent


@pytest.mark.parametrize("swap", list(SWAPS))
def test_a_swapped_shard_file_is_refused_at_load_naming_the_shard(sharded, resharded, tmp_path, swap):
    folder = _shard_copy(sharded, tmp_path)
    man = dist.load_manifest(folder)
    SWAPS[swap](folder, resharded)
    with h5py.File(folder / "shard_001.h5", "r") as f:
        found = f.attrs["storeId"]
        assert len(f["MoleculeDataTable"]) == man.shards[1].num_mols     # the count alone would not tell
    for i, entry in enumerate(man.shards):
        if i != 1:  # the untouched shards load
            dist.actor._ShardActor(i, entry.full_path, entry.num_mols, "disk", entry.store_id).db.close()
    entry = man.shards[1]
    with pytest.raises(dist.ShardError, match=rf"shard 1 \({entry.full_path}\) is not the file the manifest "
                                              rf"lists: its store identity is {found}, the manifest says "
                                              rf"{entry.store_id}"):
        dist.actor._ShardActor(1, entry.full_path, entry.num_mols, "disk", entry.store_id)


def test_a_manifest_without_store_identities_still_loads(sharded, tmp_path):
    folder = _shard_copy(sharded, tmp_path)
    doc = json.loads((folder / "manifest.json").read_text())
    for entry in doc["shards"]:
        del entry["store_id"]
    (folder / "manifest.json").write_text(json.dumps(doc))
    man = dist.load_manifest(folder)
    assert all(e.store_id is None for e in man.shards)
    dist.actor._ShardActor(0, man.shards[0].full_path, man.shards[0].num_mols, "disk", None).db.close()


def test_resharding_refuses_while_a_shard_is_open_and_keeps_the_old_set(single, sharded, tmp_path):
    folder = _shard_copy(sharded, tmp_path)
    before = {n: (folder / n).read_bytes() for n in os.listdir(folder)}
    reader = kestrelLib.FingerprintStore(str(folder / "shard_002.h5"), mode="r")
    try:
        with pytest.raises(kestrel.DatabaseBusyError, match="another process \\(or this one\\) has .*shard_002.h5 "
                                                            "open for reading or writing"):
            dist.shard_database(single, folder, 3, overwrite=True)
    finally:
        reader.close()
    assert {n: (folder / n).read_bytes() for n in os.listdir(folder)} == before
    dist.shard_database(single, folder, 3, overwrite=True)
    man = dist.load_manifest(folder)
    assert sorted(os.listdir(folder)) == ["manifest.json", "shard_000.h5", "shard_001.h5", "shard_002.h5"]
    for entry in man.shards:
        with h5py.File(entry.full_path, "r") as f:
            assert f.attrs["storeId"] == entry.store_id
    assert {e.store_id for e in man.shards}.isdisjoint(e.store_id for e in dist.load_manifest(sharded["rr3"]).shards)


# ---- the manifest's checks

def _write_manifest(folder, edit):
    folder.mkdir(exist_ok=True)
    for name in ("a.h5", "b.h5"):
        (folder / name).write_bytes(b"")
    doc = {"format": "kestrel-shards", "version": 1, "fingerprint": {"fp_params": "{}", "bits": 1024},
           "mol_id_max_chars": 15, "cluster_threshold": 0.15, "info": "", "assignment": "round-robin",
           "num_mols": 3, "shards": [{"path": "a.h5", "num_mols": 1}, {"path": "b.h5", "num_mols": 2}]}
    edit(doc)
    (folder / "manifest.json").write_text(json.dumps(doc))
    return folder / "manifest.json"


def _set_shard(i, key, value):
    def edit(doc):
        doc["shards"][i][key] = value
    return edit


@pytest.mark.parametrize("edit,message", [
    (_set_shard(0, "path", "../a.h5"), "leaves the manifest's folder"),
    (_set_shard(0, "path", "sub/../../a.h5"), "leaves the manifest's folder"),
    (_set_shard(0, "path", "/etc/passwd"), "must be relative"),
    (_set_shard(0, "path", "link.h5"), "leaves the manifest's folder"),      # a link pointing outside
    (_set_shard(0, "path", "."), "leaves the manifest's folder"),
    (_set_shard(0, "path", "b.h5"), "listed twice"),
    (_set_shard(1, "path", "c.h5"), "shard 1 file 'c.h5' does not exist"),
    (_set_shard(1, "num_mols", -1), "must not be negative"),
    (lambda d: d.update(num_mols=4), "not the sum of the shards' counts"),
    (lambda d: d.update(version=2), "version 2 is newer than this kestrel reads"),
    (lambda d: d.update(format="other"), "not a kestrel shard manifest"),
    (lambda d: d.update(shards=[]), "lists no shards"),
    (lambda d: d["fingerprint"].update(bits=1000), "positive multiple of 64"),
    (lambda d: d.update(assignment="popcount"), "unknown assignment"),
    (_set_shard(1, "store_id", "XYZ"), "store_id must be 32 lowercase hex digits"),
])
def test_manifest_errors(tmp_path, edit, message):
    outside = tmp_path / "outside.h5"
    outside.write_bytes(b"")
    folder = tmp_path / "m"
    folder.mkdir()
    os.symlink(outside, folder / "link.h5")
    path = _write_manifest(folder, edit)
    with pytest.raises(dist.ManifestError, match=message):
        dist.load_manifest(path)


def test_manifest_loads_from_its_folder_and_rejects_non_json(tmp_path):
    path = _write_manifest(tmp_path / "ok", lambda d: None)
    man = dist.load_manifest(path.parent)
    assert [s.full_path for s in man.shards] == [str((tmp_path / "ok" / n).resolve()) for n in ("a.h5", "b.h5")]
    path.write_text("{not json")
    with pytest.raises(dist.ManifestError, match="not a JSON manifest"):
        dist.load_manifest(path)
    with pytest.raises(FileNotFoundError, match="no shard manifest"):
        dist.load_manifest(tmp_path / "none.json")


def test_merge_takes_the_k_best_through_ties():
    dt = np.dtype([("id", "U8"), ("score", "f4")])
    a = np.array([("a1", 0.9), ("a2", 0.5), ("a3", 0.5)], dt)
    b = np.array([("b1", 0.7), ("b2", 0.5)], dt)
    c = np.zeros(0, dt)
    assert dist.merge([a, b, c], None)["id"].tolist() == ["a1", "b1", "a2", "a3", "b2"]
    assert dist.merge([a, b, c], 3)["id"].tolist() == ["a1", "b1", "a2"]
    assert dist.merge([c, b], 1)["id"].tolist() == ["b1"]
    assert len(dist.merge([c, c], 5)) == 0


# ---- searching through Ray

def _rows(a):
    return sorted(zip(a["id"].tolist(), a["score"].tolist(), a["smiles"].tolist() if "smiles" in a.dtype.names
                      else [""] * len(a)))


def _same_top_k(got, want, k):
    """Equal scores in order; equal IDs except among the molecules tied with the last score at the cut."""
    assert got["score"].tolist() == want["score"].tolist()
    if len(want) == k and len(want):
        cut = want["score"][-1]
        assert set(got["id"][got["score"] > cut]) == set(want["id"][want["score"] > cut])
    else:
        assert set(got["id"]) == set(want["id"])


@pytest.fixture(scope="module")
def ray_local():
    if SANITIZED:
        pytest.skip("Ray's own binaries cannot run with the ASan runtime preloaded")
    import ray

    # ray.init has no time limit of its own: end the run with a traceback rather than hang CI.
    faulthandler.dump_traceback_later(300, exit=True)
    try:
        dist.start_local(num_cpus=2)
    finally:
        faulthandler.cancel_dump_traceback_later()
    yield ray
    ray.shutdown()


@pytest.fixture(scope="module")
def dbs(ray_local, single, sharded):
    one = kestrel.open(single, verbose=False)
    opened = {name: dist.open(path, timeout=300) for name, path in sharded.items()}
    yield one, opened
    one.close()
    for db in opened.values():
        db.close()


@needs_ray
def test_the_sharded_database_meets_the_interface_of_one_file(dbs):
    from kestrel._interface import SearchDatabase

    one, opened = dbs
    for db in opened.values():
        assert isinstance(db, SearchDatabase)
        assert db.count == one.count == N_MOLS
        assert db.fingerprint_params == one.fingerprint_params and db.fingerprint_params["fpSize"] == BITS
        info = dict(db.info())
        assert info["molecules"] == f"{N_MOLS:,}" and info["shards"] == str(db.num_shards)


@needs_ray
def test_sharded_searches_equal_single_file_searches(dbs, moses):
    one, opened = dbs
    queries = moses[1][:20] + [m[1] for m in moses[0][:3]]      # 20 outside the database, 3 members
    for name, db in opened.items():
        assert len(db) == len(one) == N_MOLS
        for q in queries:
            for t in (0.3, 0.55, 0.8):
                assert _rows(db.search(q, t, with_smiles=True)) == _rows(one.search(q, t, with_smiles=True)), \
                    (name, q, t)
            for k in (1, 10, 100):
                _same_top_k(db.top_k(q, k), one.top_k(q, k), k)
        for got, want in zip(db.search_many(queries, 0.45), one.search_many(queries, 0.45)):
            assert _rows(got) == _rows(want)
        for got, want in zip(db.search_many(queries, 0.2, k=5, with_smiles=True),
                             one.search_many(queries, 0.2, k=5, with_smiles=True)):
            _same_top_k(got, want, 5)
            assert all(one.smiles_for([i])[0] == s for i, s in zip(got["id"], got["smiles"]))


@needs_ray
@pytest.mark.parametrize("alpha,beta", [(0.9, 0.1), (0.1, 0.9), (0.5, 0.5), (2.0, 0.5)])
def test_sharded_tversky_searches_equal_single_file_searches(dbs, moses, alpha, beta):
    """The shards score by the weights they are given, and the merge by score keeps the single file's answer
    (the single file's answers are checked against a brute force of the formula elsewhere)."""
    one, opened = dbs
    queries = moses[1][:8] + [moses[0][5][1]]
    w = {"alpha": alpha, "beta": beta}
    for name, db in opened.items():
        hits = 0
        for q in queries:
            got = db.search(q, 0.4, with_smiles=True, **w)
            assert _rows(got) == _rows(one.search(q, 0.4, with_smiles=True, **w)), (name, q)
            hits += len(got)
            _same_top_k(db.top_k(q, 10, **w), one.top_k(q, 10, **w), 10)
        assert hits > 1     # more than the stored query's own hit
        for got, want in zip(db.search_many(queries, 0.0, k=7, **w), one.search_many(queries, 0.0, k=7, **w)):
            _same_top_k(got, want, 7)
        # Tversky scores are not Tanimoto ones: the weights reached the shards
        assert db.top_k(queries[0], 5, **w)["score"].tolist() != db.top_k(queries[0], 5)["score"].tolist()


@needs_ray
def test_every_query_form_gives_the_single_file_answer(dbs, moses):
    from rdkit import Chem
    from rdkit.Chem import rdFingerprintGenerator

    one, opened = dbs
    db = opened["rr3"]
    smiles = moses[1][25]
    mol = Chem.MolFromSmiles(smiles)
    ebv = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=BITS).GetFingerprint(mol)
    bits = np.array(list(ebv.ToBitString()), dtype=np.uint8)
    perturbed = bits.astype(bool)
    perturbed[np.random.default_rng(3).choice(BITS, 6, replace=False)] ^= True    # a fingerprint no molecule has
    forms = [smiles, mol, ebv, bits, perturbed, np.packbits(perturbed).tobytes(), ebv.ToBitString()]
    for q in forms:
        assert _rows(db.search(q, 0.35)) == _rows(one.search(q, 0.35)), type(q)
    assert db.search_many([]) == []
    assert db.fingerprint_of(mol).tolist() == one.fingerprint_of(mol).tolist()
    assert "3 shards" in repr(db) and f"{N_MOLS:,} molecules" in repr(db)


@needs_ray
@pytest.mark.parametrize("call,error,message", [
    (lambda db: db.search("not a smiles ((", 0.5), ValueError, "neither a SMILES"),
    (lambda db: db.search("0" * 100, 0.5), ValueError, "100 bits"),
    (lambda db: db.search("CCO", 1.5), ValueError, "threshold must lie in"),
    (lambda db: db.top_k("CCO", 0), ValueError, "k must be at least 1"),
    (lambda db: db.search_many(["CCO", 42], 0.5), TypeError, r"queries\[1\]"),
    (lambda db: db.search("CCO", 0.5, alpha=-1.0), ValueError, "alpha"),
    (lambda db: db.top_k("CCO", 5, beta=float("nan")), ValueError, "beta"),
    (lambda db: db.search_many(["CCO"], 0.5, alpha=0, beta=0), ValueError, "alpha"),
])
def test_bad_queries_are_refused_before_the_fan_out(dbs, call, error, message):
    with pytest.raises(error, match=message):
        call(dbs[1]["rr3"])


@needs_ray
def test_a_shard_file_that_disagrees_with_the_manifest_is_named_at_open(ray_local, sharded, tmp_path):
    folder = Path(sharded["hash2"]).parent
    doc = json.loads(Path(sharded["hash2"]).read_text())
    doc["shards"][1]["num_mols"] += 1
    doc["num_mols"] += 1
    bad = tmp_path / "manifest.json"
    for s in doc["shards"]:
        shutil.copy(folder / s["path"], tmp_path / s["path"])
    bad.write_text(json.dumps(doc))
    loaded = r"shard 1 of 2 \(shard_001.h5\) could not be loaded: .*holds 1,\d+ molecules; the manifest says"
    with pytest.raises(dist.ShardError, match=loaded):
        dist.open(bad, timeout=300)


@needs_ray
def test_a_shard_copied_over_another_is_refused_by_its_actor(ray_local, sharded, tmp_path):
    folder = _shard_copy(sharded, tmp_path)
    shutil.copy(folder / "shard_002.h5", folder / "shard_000.h5")
    loaded = r"shard 0 of 3 \(shard_000.h5\) could not be loaded: .*is not the file the manifest lists"
    with pytest.raises(dist.ShardError, match=loaded):
        dist.open(folder / "manifest.json", timeout=300)


@needs_ray
def test_an_actor_killed_mid_search_gives_a_clear_error_then_recovers(dbs, moses):
    """The actor of shard 1 is stopped, a search is sent, then the actor is killed under it: the search fails
    naming shard 1; Ray restarts the actor, which reloads its shard, and the next search is exact again."""
    one, opened = dbs
    db = opened["rr3"]
    q = moses[1][30]
    want = _rows(one.search(q, 0.4))
    pids = db.pids()
    os.kill(pids[1], signal.SIGSTOP)
    outcome = {}

    def run():
        try:
            outcome["hits"] = db.search(q, 0.4)
        except Exception as e:  # noqa: BLE001 - the test inspects it
            outcome["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(2.0)                       # the search is now waiting for the stopped actor
    assert worker.is_alive()
    os.kill(pids[1], signal.SIGKILL)
    worker.join(120)
    assert not worker.is_alive()
    assert isinstance(outcome.get("error"), dist.ShardError), outcome
    assert "shard 1 of 3 (shard_001.h5)" in str(outcome["error"]) and "died" in str(outcome["error"])
    assert _rows(db.search(q, 0.4)) == want
    new = db.pids()
    assert new[1] != pids[1] and new[0] == pids[0] and new[2] == pids[2]


# ---- the command line

def cli(*args):
    env = child_env()
    return subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=600)


FIXTURE = ROOT / "tests" / "data" / "moses_300.smi"


@pytest.fixture(scope="module")
def cli_built(tmp_path_factory):
    """`kestrel build --shards 3` and a plain `kestrel build` of the same fixture."""
    d = tmp_path_factory.mktemp("cli")
    r = cli("build", FIXTURE, "-o", d / "sharded", "--shards", "3", "--bits", "1024", "--jobs", "2", "--quiet")
    assert r.returncode == 0, r.stderr
    r2 = cli("build", FIXTURE, "-o", d / "one.h5", "--bits", "1024", "--jobs", "2", "--quiet")
    assert r2.returncode == 0, r2.stderr
    return d, r


def test_cli_build_with_shards_writes_the_shards_and_a_manifest(cli_built):
    d, r = cli_built
    man = dist.load_manifest(d / "sharded" / "manifest.json")
    with kestrel.open(d / "one.h5", verbose=False) as one:
        assert man.num_mols == len(one) and len(man.shards) == 3
        assert man.fp_params == one.fp_params
    assert sorted(p.name for p in (d / "sharded").iterdir()) == ["manifest.json", "rejects.tsv", "shard_000.h5",
                                                                 "shard_001.h5", "shard_002.h5"]
    assert "3 shards" in r.stderr
    info = cli("info", d / "sharded" / "manifest.json")
    assert info.returncode == 0, info.stderr
    assert f"{man.num_mols:,}" in info.stdout and "shard 2" in info.stdout and "morgan" in info.stdout


@pytest.mark.parametrize("args,message", [
    (("search", "{sharded}/manifest.json", "CCO"), "is a shard manifest: add --cluster local"),
    (("search", "--cluster", "local", "{one}", "CCO"), "is not one"),
    (("add", "{sharded}/manifest.json", FIXTURE), "molecules cannot be added to shards"),
    (("delete", "{sharded}/manifest.json", "MOSES_0"), "delete the molecules from the source database"),
    (("shard", "{one}", "-o", "{sharded}", "--shards", "2"), "already holds manifest.json"),
    (("shard", "{one}", "-o", "{tmp}/new", "--shards", "0"), "shards must be an integer of at least 1"),
    (("build", FIXTURE, "-o", "{one}", "--shards", "2"), "names a folder"),
])
def test_cli_shard_errors_are_one_line(cli_built, args, message):
    d, _ = cli_built
    fill = {"sharded": d / "sharded", "one": d / "one.h5", "tmp": d}
    r = cli(*[str(a).format(**fill) for a in args])
    assert r.returncode == 1
    assert r.stderr.startswith("kestrel: error: ") and message in r.stderr and "Traceback" not in r.stderr


@needs_ray
@pytest.mark.parametrize("similarity", [(), ("--tversky", "0.9,0.1")])
def test_cli_search_on_a_cluster_equals_the_single_file_search(ray_local, cli_built, tmp_path, similarity):
    """`kestrel shard` then `kestrel search --cluster ADDRESS`, joining this module's Ray, against a plain
    search of the unsharded file, by Tanimoto and by Tversky similarity."""
    d, _ = cli_built
    r = cli("shard", d / "one.h5", "-o", tmp_path / "s2", "--shards", "2", "--assign", "hash", "--quiet")
    assert r.returncode == 0, r.stderr
    address = ray_local.get_runtime_context().gcs_address
    queries = tmp_path / "q.smi"
    queries.write_text("CCOc1ccc(CC(=O)N2CCCC2)cc1 q1\nO=C(Nc1ccccc1)c1ccco1 q2\n")
    got = cli("search", "--cluster", address, tmp_path / "s2" / "manifest.json", "--queries", queries,
              "-t", "0.3", "--format", "json", "--timeout", "300", *similarity)
    want = cli("search", d / "one.h5", "--queries", queries, "-t", "0.3", "--format", "json", *similarity)
    assert got.returncode == 0, got.stderr
    assert want.returncode == 0, want.stderr
    g, w = json.loads(got.stdout), json.loads(want.stdout)
    assert [q["query"] for q in g] == ["q1", "q2"]
    assert sum(len(q["hits"]) for q in w) > 2
    for gq, wq in zip(g, w):
        key = lambda h: (h["id"], h["score"], h["smiles"])  # noqa: E731
        assert sorted(map(key, gq["hits"])) == sorted(map(key, wq["hits"]))
        assert {k: v for k, v in gq.items() if k != "hits"} == {k: v for k, v in wq.items() if k != "hits"}
        assert gq.get("similarity", "tanimoto") == ("tversky" if similarity else "tanimoto")


@needs_ray
def test_the_search_server_answers_from_shards_as_from_one_file(dbs, moses):
    """`kestrel serve` on a manifest: the web application over the sharded database gives the answers it gives
    over the single file."""
    pytest.importorskip("fastapi")
    import warnings

    with warnings.catch_warnings():
        # starlette's test client announces a move to another HTTP package at import; the client works as before
        warnings.simplefilter("ignore")
        from fastapi.testclient import TestClient

    from kestrel.web import create_app

    one, opened = dbs
    body = {"queries": moses[1][:3], "threshold": 0.35, "k": 20}
    answers = []
    for db in (opened["rr3"], one):
        with TestClient(create_app(db)) as client:
            r = client.post("/api/search_many", json=body)
            assert r.status_code == 200, r.text
            answers.append([sorted((h["id"], h["score"], h["smiles"]) for h in q["hits"])
                            for q in r.json()["results"]])
            assert client.get("/api/info").json()["molecules"] == N_MOLS
    assert answers[0] == answers[1] and sum(map(len, answers[0])) > 3


# ---- a local Ray is for this machine only

def _process_tree(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except OSError:
                continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(parents.get(p, []))
    return out


def _socket_inodes(pids):
    inodes = {}
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes[int(link[8:-1])] = pid
    return inodes


def _bound_sockets(inodes):
    """(protocol, address, port, pid) of every listening TCP socket and bound unconnected UDP socket."""
    import ipaddress
    import struct

    out = []
    for proto in ("tcp", "tcp6", "udp", "udp6"):
        try:
            lines = Path(f"/proc/net/{proto}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            local, remote, state, inode = f[1], f[2], f[3], int(f[9])
            if inode not in inodes:
                continue
            if proto.startswith("tcp") and state != "0A":  # not LISTEN
                continue
            if proto.startswith("udp") and not remote.endswith(":0000"):
                continue
            hexaddr, port = local.split(":")
            raw = bytes.fromhex(hexaddr)
            # /proc prints each 32-bit word of the address in host (little-endian) order
            packed = b"".join(struct.pack("<I", struct.unpack(">I", raw[i:i + 4])[0]) for i in range(0, len(raw), 4))
            out.append((proto, ipaddress.ip_address(packed), int(port, 16), inodes[inode]))
    return out


@needs_ray
def test_a_local_ray_listens_on_loopback_only(dbs):
    """Every socket the local Ray opened (GCS, raylet, object manager, agents, the shard actors' workers) is
    bound to a loopback address: nothing on the network reaches it."""
    ray = pytest.importorskip("ray")
    assert ray.util.get_node_ip_address() == "127.0.0.1"
    pids = _process_tree(os.getpid())
    names = set()
    for pid in pids:
        try:
            names.add(Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode(errors="replace"))
        except OSError:
            pass
    assert any(n.endswith("gcs_server") for n in names) and any(n.endswith("raylet") for n in names), names
    bound = _bound_sockets(_socket_inodes(pids))
    assert len({pid for *_, pid in bound}) >= 3, bound  # the GCS, the raylet and at least one worker
    for proto, addr, port, pid in bound:
        plain = getattr(addr, "ipv4_mapped", None) or addr
        assert plain.is_loopback, (proto, str(addr), port, Path(f"/proc/{pid}/cmdline").read_bytes()[:120])
