"""The compact storage form: `kestrel build --compact` stores the fingerprint record datasets deflated, in
chunks sized to their bins, and every later write keeps them so. h5py must read the same names, types, shapes
and values as from a default build of the same molecules; searches must answer as a brute-force scan does.
The default form no longer reserves 1000 records per chunk for a small bin. Crash safety of the compact form
runs in test_crash_safety.py, test_update.py and test_add_update_cli.py (parametrised by storage form)."""
import os
import shutil

import h5py
import numpy as np
import pytest

import kestrel
import kestrelLib
from test_add_update_cli import run, write_file
from test_package import MOLS, QUERIES, assert_matches, morgan_bits

RECORD_DATASETS = ("cfpData", "clusterFP", "fpArrayInCluster")
CHUNK_BYTES = 64 * 1024  # the compact form's largest chunk (uncompressed)


def record_datasets(f):
    """{path: dataset} of every fingerprint record dataset under /popCountBins."""
    out = {}
    f["popCountBins"].visititems(lambda name, obj: out.__setitem__(name, obj) if isinstance(obj, h5py.Dataset)
                                 and name.rsplit("/", 1)[-1] in RECORD_DATASETS else None)
    return out


def assert_form(path, compact):
    """Every record dataset is in the given form; the compact one's chunks are whole records of at most 64 KiB."""
    with h5py.File(path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        sets = record_datasets(f)
        assert sets
        for name, ds in sets.items():
            assert ds.dtype == np.uint64 and ds.maxshape == (None,), name
            (chunk,) = ds.chunks
            assert chunk % cfp == 0, name
            if compact:
                assert (ds.compression, ds.shuffle) == ("gzip", True), name
                assert chunk * 8 <= max(CHUNK_BYTES, cfp * 8), name
            else:
                assert ds.compression is None and not ds.shuffle, name
                assert chunk <= 1000 * cfp, name


def contents(path):
    """Every dataset of the file as (dtype, shape, bytes), and every bin attribute, as h5py reads them."""
    out = {}
    with h5py.File(path, "r") as f:
        f.visititems(lambda name, obj: out.__setitem__(name, (obj.dtype.str, obj.shape, obj[()].tobytes()))
                     if isinstance(obj, h5py.Dataset) else None)
        for name, b in f["popCountBins"].items():
            out[name + "@"] = sorted((k, np.asarray(v).tobytes()) for k, v in b.attrs.items())
    return out


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """{"default": path, "compact": path}: the fixture molecules built both ways by `kestrel build`."""
    d = tmp_path_factory.mktemp("compact")
    src = d / "mols.smi"
    src.write_text("".join(f"{smi} {mol_id}\n" for mol_id, smi in MOLS))
    out = {}
    for form, options in (("default", []), ("compact", ["--compact"])):
        out[form] = d / f"{form}.h5"
        r = run("build", src, "-o", out[form], "--jobs", "1", "--quiet", *options)
        assert r.returncode == 0, r.stderr
    return out


def test_compact_build_reads_the_same_with_h5py_and_is_smaller(built):
    assert_form(built["default"], compact=False)
    assert_form(built["compact"], compact=True)
    default, compact = contents(built["default"]), contents(built["compact"])
    assert set(default) == set(compact)
    for name in default:
        assert compact[name] == default[name], name
    stored = {}
    for form, path in built.items():
        with h5py.File(path, "r") as f:
            stored[form] = sum(ds.id.get_storage_size() for ds in record_datasets(f).values())
    # (a file this small is mostly HDF5's own object headers and chunk indexes, the same in both forms)
    assert stored["compact"] < 0.45 * stored["default"], stored
    assert os.path.getsize(built["compact"]) < os.path.getsize(built["default"]) - stored["default"] / 2


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_compact_searches_answer_as_brute_force(built, mode):
    with kestrel.open(built["compact"], mode=mode, verbose=False) as db, \
            kestrel.open(built["default"], mode=mode, verbose=False) as ref:
        for query in QUERIES + [MOLS[5][1]]:
            bits = morgan_bits(query)
            for threshold in (0.3, 0.6):
                res = db.search(query, threshold)
                assert_matches(res, bits, threshold)
                np.testing.assert_array_equal(res, ref.search(query, threshold))
            top = db.top_k(query, 7, 0.0)
            np.testing.assert_array_equal(top["score"], ref.top_k(query, 7, 0.0)["score"])
            assert len(top) == 7


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_later_writes_keep_a_compact_file_compact(built, tmp_path, cluster_mode):
    """kestrel add and update in real processes (new bins among them), then re-clustering at another threshold
    by either clustering mode: every dataset made on the way is compact, and searches still answer exactly."""
    db = tmp_path / "db.h5"
    shutil.copy(built["compact"], db)
    with h5py.File(db, "r") as f:
        bins_before = set(f["popCountBins"])
    added = write_file(tmp_path / "add.smi", "add")
    r = run("add", db, tmp_path / "add.smi", "--quiet", "--jobs", "1")
    assert r.returncode == 0, r.stderr
    (tmp_path / "upd.smi").write_text(f"{'C' * 45}N {MOLS[0][0]}\n")  # a popcount no molecule had
    r = run("update", db, tmp_path / "upd.smi", "--quiet", "--jobs", "1")
    assert r.returncode == 0, r.stderr
    store = kestrelLib.FingerprintStore(str(db), mode="a", cluster_mode=cluster_mode)
    assert kestrelLib._is_compact(store)
    store.redo_clustering_write(0.4)
    store.close()
    with h5py.File(db, "r") as f:
        assert len(set(f["popCountBins"]) - bins_before) >= 3  # new bins were created, in the compact form
        assert all(b.attrs["innerClusteringThreshold"] == np.float32(0.4) for b in f["popCountBins"].values())
    assert_form(db, compact=True)
    refs = {mid: morgan_bits(smi) for mid, smi in MOLS}
    refs.update({mid: morgan_bits(smi) for mid, smi in added.items()})
    refs[MOLS[0][0]] = morgan_bits(f"{'C' * 45}N")
    import test_package

    for mode in ("memory", "disk"):
        with kestrel.open(db, mode=mode, verbose=False) as opened:
            for query in (QUERIES[0], "CCCCCCCCCCN", f"{'C' * 45}N"):
                bits = morgan_bits(query)
                hits, edge = test_package.brute(bits, 0.5, refs)
                res = opened.search(query, 0.5)
                assert {i for i in res["id"] if i not in edge} == set(hits), (mode, query)


def random_words(rng, n, words, density):
    return (rng.random((n, words * 64)) < density)


@pytest.mark.parametrize("sizes", [
    [1, 5, 40],   # a few molecules per bin: chunks as long as the bins
    [1500],        # a bin over 1000 records at creation: whole 1000-record chunks in the default form
])
def test_record_chunks_fit_the_bins(tmp_path, sizes):
    """Bins of known sizes made by one append: a default chunk holds the bin's records up to 1000, a compact
    one fits in 64 KiB; both read back the same records."""
    rng = np.random.default_rng(7)
    bits, cfp = 256, 2 + 4 + 1  # 15-character IDs: 2 ID words
    rows, ids = [], []
    for b, n in enumerate(sizes):  # bin b: popcount 10 + b, n molecules
        for i in range(n):
            row = np.zeros(bits, bool)
            row[rng.choice(bits, 10 + b, replace=False)] = True
            rows.append(row)
            ids.append(f"b{b}_{i}")
    packed = np.packbits(np.array(rows), axis=1)
    files = {}
    for form in ("default", "compact"):
        files[form] = tmp_path / f"{form}.h5"
        s = kestrelLib.FingerprintStore(str(files[form]), 15, "w", bits, "", "", 0.15)
        kestrelLib._set_compact(s, form == "compact")
        kestrelLib.append_packed(s, ids, packed, ["C"] * len(ids))
        s.perform_clustering_write()
        s.close()
    with h5py.File(files["default"], "r") as d, h5py.File(files["compact"], "r") as c:
        for b, n in enumerate(sizes):
            # (a bin's clustering writes its members in pieces when it has more than 1000)
            for name in ("cfpData", "clusters/clusterFP", "clusters/fpArrayInCluster") if n <= 1000 else ("cfpData",):
                path = f"popCountBins/popCountBin_{10 + b}/{name}"
                records = len(d[path]) // cfp
                if name != "clusters/clusterFP":
                    assert records == n
                assert d[path].chunks == (cfp * min(records, 1000),), path
                assert c[path].chunks == (cfp * min(max(records, 64), CHUNK_BYTES // (cfp * 8)),), path
                np.testing.assert_array_equal(c[path][()], d[path][()], err_msg=path)
    # 27 MB for 500 molecules before: 1000 records per chunk and dataset whatever the bin held
    assert os.path.getsize(files["default"]) < 40_000 + 3_000 * sum(sizes)


def test_small_database_takes_little_space(tmp_path):
    """500 molecules over about 35 bins of 1024 bits: the default form stays well under the megabytes that
    1000-record chunks reserved, the compact form under the default."""
    rng = np.random.default_rng(3)
    packed = np.packbits(random_words(rng, 500, 16, 0.04), axis=1)
    sizes = {}
    for form in ("default", "compact"):
        path = tmp_path / f"{form}.h5"
        s = kestrelLib.FingerprintStore(str(path), 15, "w", 1024, "", "", 0.15)
        kestrelLib._set_compact(s, form == "compact")
        kestrelLib.append_packed(s, [f"m{i}" for i in range(500)], packed, ["CCO"] * 500)
        s.perform_clustering_write()
        s.close()
        sizes[form] = os.path.getsize(path)
        with h5py.File(path, "r") as f:
            bins = len(f["popCountBins"])
    assert bins >= 20
    # 500 records of 152 bytes, twice, plus the table: about 0.2 MB of data
    assert sizes["default"] < 1_000_000 and sizes["compact"] < sizes["default"], sizes


def test_storage_form_is_chosen_before_the_first_molecules(tmp_path):
    path = tmp_path / "db.h5"
    s = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=64)
    assert not kestrelLib._is_compact(s)
    kestrelLib._set_compact(s, True)
    kestrelLib._set_compact(s, True)  # the same form again: nothing to change
    s.append_fingerprints([("a", "1" * 5 + "0" * 59, "C")])
    with pytest.raises(ValueError, match="fixed: it already holds molecules"):
        kestrelLib._set_compact(s, False)
    assert kestrelLib._is_compact(s)
    s.close()
    with pytest.raises(Exception, match="closed"):
        kestrelLib._set_compact(s, True)
    cases = [(kestrelLib.FingerprintStore(str(path), mode="a"), False, "fixed: it already holds molecules"),
             (kestrelLib.FingerprintStore(str(path), mode="r"), False, "read-only")]
    for store, compact, message in cases:
        assert kestrelLib._is_compact(store)  # read from the file's records
        with pytest.raises(ValueError, match=message):
            kestrelLib._set_compact(store, compact)
        store.close()
    with pytest.raises(ValueError, match="compact must be True or False"):
        kestrel.build([("a", "CCO")], tmp_path / "x.h5", compact="yes", progress=False, verbose=False)
    assert not os.path.exists(tmp_path / "x.h5")


def test_shards_and_info_report_the_form(built, tmp_path):
    from kestrel.distributed import load_manifest, shard_database

    manifest = load_manifest(shard_database(built["compact"], tmp_path / "shards", 2))
    for shard in manifest.shards:
        assert_form(shard.full_path, compact=True)
    for form in ("default", "compact"):
        r = run("info", built[form])
        assert r.returncode == 0, r.stderr
        line = [x for x in r.stdout.splitlines() if x.startswith("storage")]
        assert line and line[0].split(None, 1)[1].startswith(form), r.stdout
