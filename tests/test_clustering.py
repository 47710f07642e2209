"""Inner clustering as written to the file, read back with h5py: the invariants every clustered bin holds,
exact agreement with a small reference clusterer (sequential scan), disk mode against memory mode, the
chunk and reordering boundaries, the incremental drivers, empty bins and refused modes."""
import math
import re
import subprocess
import sys

import h5py
import numpy as np
import pytest

import kestrelLib
from conftest import child_env  # noqa: E402

ID_WORDS = 2  # mol_id_max_chars 15
DONE_LINE = re.compile(r"^ \.\.\. inner clustering done\. Time taken: \S+ mins\.$")


class Geometry:
    def __init__(self, bits):
        self.bits = bits
        self.fp_words = bits // 64
        self.off = ID_WORDS
        self.pidx = ID_WORDS + self.fp_words
        self.cfp = self.pidx + 1


def popcount_rows(words):
    """Set bits per row of a 2-D uint64 array (the classic SWAR bit count, word by word)."""
    x = np.asarray(words, dtype=np.uint64)
    x = x - ((x >> np.uint64(1)) & np.uint64(0x5555555555555555))
    x = (x & np.uint64(0x3333333333333333)) + ((x >> np.uint64(2)) & np.uint64(0x3333333333333333))
    x = (x + (x >> np.uint64(4))) & np.uint64(0x0F0F0F0F0F0F0F0F)
    return ((x * np.uint64(0x0101010101010101)) >> np.uint64(56)).astype(np.int64).sum(axis=1)


def texts(words):
    """Fingerprint texts of the rows of a 2-D uint64 array (character 64k is bit 63 of word k)."""
    return ["".join(format(int(w), "064b") for w in row) for row in words]


def build_store(path, fps, bits, threshold, mode="memory", parallel=False, vacate=()):
    """Writes molecules m0, m1, ... with the given fingerprint rows, optionally vacates some records with
    h5py (as an update moving them away would), and returns a store reopened in mode "a"."""
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=bits, cluster_threshold=threshold)
    store.append_fingerprints([(f"m{i}", t, "C") for i, t in enumerate(texts(fps))])
    store.close()
    if vacate:
        geo = Geometry(bits)
        with h5py.File(path, "r+") as f:
            for p, rows in vacate:
                ds = f[f"popCountBins/popCountBin_{p}/cfpData"]
                data = ds[:].reshape(-1, geo.cfp)
                data[list(rows), geo.off:] = 0
                ds[:] = data.ravel()
    return kestrelLib.FingerprintStore(str(path), mode="a", cluster_mode=mode, cluster_parallel=parallel)


def bin_records(f, p, geo):
    b = f[f"popCountBins/popCountBin_{p}"]
    if "cfpData" not in b:
        return np.zeros((0, geo.cfp), np.uint64)
    return b["cfpData"][:].reshape(-1, geo.cfp)


def clusters_of(f, p, geo):
    """(representatives, member runs) of a clustered bin, after checking every invariant of the written
    clusters: IDs 0..k-1; end positions strictly increasing, whole records, the last equal to the member
    array's length; representative = OR of its members (so every member's bits are contained in it) with
    the popcount of that OR and zero ID words 1..; members carry the bin's popcount and are exactly the
    bin's non-vacated records, each once."""
    b = f[f"popCountBins/popCountBin_{p}"]
    cl = b["clusters"]
    ids = cl["clusterIDs"]
    assert ids.dtype == np.int32
    k = len(ids)
    np.testing.assert_array_equal(ids[:], np.arange(k))
    live = bin_records(f, p, geo)
    live = live[live[:, geo.pidx] != 0]
    if k == 0:
        assert len(live) == 0
        return np.zeros((0, geo.cfp), np.uint64), []
    for name in ("clusterFP", "fpArrayInCluster"):
        assert cl[name].dtype == np.uint64 and cl[name].maxshape == (None,) and cl[name].compression is None
        # chunks of whole records, at most 1000, no longer than the dataset needs: one written at once (up to
        # 1000 records) has exactly its length; a longer one was created by a first write of up to 1000
        records = len(cl[name]) // geo.cfp
        (chunk,) = cl[name].chunks
        if records <= 1000:
            assert chunk == geo.cfp * records, (name, chunk, records)
        else:
            assert chunk % geo.cfp == 0 and geo.cfp <= chunk <= geo.cfp * 1000, (name, chunk)
    reps = cl["clusterFP"][:].reshape(-1, geo.cfp)
    members = cl["fpArrayInCluster"][:].reshape(-1, geo.cfp)
    assert len(reps) == k
    ends = reps[:, 0].astype(np.int64)
    assert np.all(np.diff(np.concatenate([[0], ends])) > 0)
    assert np.all(ends % geo.cfp == 0) and ends[-1] == members.size
    assert np.all(reps[:, 1:geo.off] == 0)
    starts = np.concatenate([[0], ends[:-1]]) // geo.cfp
    runs = [members[s:e] for s, e in zip(starts, ends // geo.cfp)]
    for j, run in enumerate(runs):
        union = np.bitwise_or.reduce(run[:, geo.off:geo.pidx], axis=0)
        np.testing.assert_array_equal(reps[j, geo.off:geo.pidx], union, err_msg=f"bin {p} cluster {j}")
        assert reps[j, geo.pidx] == popcount_rows(union[None])[0]
    assert np.all(members[:, geo.pidx] == p)
    assert sorted(r.tobytes() for r in members) == sorted(r.tobytes() for r in live)
    return reps, runs


def reference_clusters(records, threshold, geo):
    """The clustering pass in plain numpy: file order, popcount-0 records skipped, first qualifying cluster
    in list order by (float32)common >= (float32)union * (float32)t, stable sort by member count after
    chunk 0 and every tenth chunk of 1000 records. Returns the clusters in write order as
    (representative fingerprint words, member row numbers), and how many records joined a cluster whose
    list position was no longer its creation index (a reordering had moved it)."""
    t = np.float32(threshold)
    fp, pc = records[:, geo.off:geo.pidx], records[:, geo.pidx].astype(np.int64)
    reps = np.zeros((len(records), geo.fp_words), np.uint64)
    rep_pc = np.zeros(len(records), np.int64)
    position = np.zeros(len(records), np.int64)  # list position of each cluster, by creation index
    members, order, moved_joins = [], [], 0
    for start in range(0, len(records), 1000):
        for i in range(start, min(len(records), start + 1000)):
            if pc[i] == 0:
                continue
            k = len(members)
            common = popcount_rows(reps[:k] & fp[i])
            union = pc[i] + rep_pc[:k] - common
            ok = np.flatnonzero(common.astype(np.float32) >= union.astype(np.float32) * t)
            if ok.size == 0:
                members.append([i])
                reps[k], rep_pc[k], position[k] = fp[i], pc[i], k
                order.append(k)
            else:
                c = int(ok[np.argmin(position[ok])])  # the qualifying cluster first in list order
                members[c].append(i)
                reps[c] |= fp[i]
                rep_pc[c] = popcount_rows(reps[c:c + 1])[0]
                moved_joins += position[c] != c
        if (start // 1000) % 10 == 0:
            order.sort(key=lambda c: -len(members[c]))
            position[order] = np.arange(len(order))
    return [(reps[c].copy(), members[c]) for c in order], moved_joins


def family_fingerprints(rng, n, bits, k, families, weights, moves):
    """n fingerprints of popcount k: each a copy of a family base with `moves` set bits moved elsewhere."""
    bases = [rng.choice(bits, k, replace=False) for _ in range(families)]
    out = np.zeros((n, bits), np.uint8)
    picks = rng.choice(families, n, p=np.asarray(weights, float) / sum(weights))
    for i, fam in enumerate(picks):
        on = set(bases[fam])
        drop = rng.choice(sorted(on), moves, replace=False)
        add = rng.choice(sorted(set(range(bits)) - on), moves, replace=False)
        out[i, sorted((on - set(drop)) | set(add))] = 1
    return out


def pack(bit_rows):
    """uint64 words (bit 63 of word 0 = first bit) of rows of 0/1 bits."""
    b = np.packbits(bit_rows, axis=1)  # big-endian bytes
    return b.view(">u8").astype(np.uint64)


@pytest.fixture(scope="module")
def structured():
    """Bin 24 (2600 records, > 2 chunks): 40 random records first, so the sort after chunk 0 moves the
    family clusters that founded later ahead of them; uneven families; 60 exact duplicates for threshold 1;
    records 5, 1500 and 2599 are vacated before clustering. Bin 10: 30 random records."""
    rng = np.random.default_rng(7)
    bits = 128
    noise = np.zeros((40, bits), np.uint8)
    for row in noise:
        row[rng.choice(bits, 24, replace=False)] = 1
    fam = family_fingerprints(rng, 2500, bits, 24, 12, [40, 20, 10, 5, 3, 2, 1, 1, 1, 1, 1, 1], 3)
    dup = fam[rng.choice(2500, 60)]
    bin24 = np.concatenate([noise, fam, dup])
    bin10 = np.zeros((30, bits), np.uint8)
    for row in bin10:
        row[rng.choice(bits, 10, replace=False)] = 1
    return bits, pack(np.concatenate([bin24, bin10])), [(24, (5, 1500, 2599))]


@pytest.fixture(scope="module")
def reference_cache():
    """Reference results by (popcount, threshold text): both modes are checked against one computation."""
    return {}


@pytest.mark.parametrize("threshold", [0.0, 0.5, 1.0, 1.5, math.nan])
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_clusters_match_reference_pass(tmp_path, structured, reference_cache, mode, threshold):
    bits, fps, vacate = structured
    geo = Geometry(bits)
    store = build_store(tmp_path / "db.h5", fps, bits, threshold, mode, vacate=vacate)
    store.perform_clustering_write()
    store.close()
    with h5py.File(tmp_path / "db.h5", "r") as f:
        for p in (10, 24):
            records = bin_records(f, p, geo)
            reps, runs = clusters_of(f, p, geo)
            key = (p, repr(threshold))
            if key not in reference_cache:
                reference_cache[key] = reference_clusters(records, threshold, geo)
            expected, moved_joins = reference_cache[key]
            assert len(reps) == len(expected)
            for j, (rep, rows) in enumerate(expected):
                np.testing.assert_array_equal(reps[j, geo.off:geo.pidx], rep, err_msg=f"bin {p} cluster {j}")
                np.testing.assert_array_equal(runs[j], records[rows], err_msg=f"bin {p} cluster {j}")
            live = int(np.count_nonzero(records[:, geo.pidx]))
            distinct = len({r.tobytes() for r in records[records[:, geo.pidx] != 0][:, geo.off:geo.pidx]})
            # Independent of the reference: the cluster counts that the threshold alone decides.
            if threshold == 0.0:
                assert len(reps) == 1
            elif threshold == 1.0:
                assert len(reps) == distinct
            elif threshold > 1.0 or math.isnan(threshold):
                assert len(reps) == live
            if p == 24 and threshold == 0.5:
                assert moved_joins > 0  # records joined clusters that a reordering had moved
            assert f[f"popCountBins/popCountBin_{p}"].attrs["innerClusteringThreshold"].dtype == np.float32


def damaged_db(path, threshold):
    """Bin 24 of 1500 records (256 bits, families), some of whose popcount words are wrong (see below)."""
    rng = np.random.default_rng(11)
    bits, geo = 256, Geometry(256)
    fps = pack(family_fingerprints(rng, 1500, bits, 24, 30, list(range(30, 0, -1)), 2))
    build_store(path, fps, bits, threshold).close()
    with h5py.File(path, "r+") as f:
        ds = f["popCountBins/popCountBin_24/cfpData"]
        data = ds[:].reshape(-1, geo.cfp)
        data[[700, 950], geo.pidx] = 30
        data[[701, 1400], geo.pidx] = 20
        ds[:] = data.ravel()
    return data


@pytest.mark.parametrize("threshold", [0.3, 0.6])
def test_records_with_wrong_popcount_words_follow_the_stored_words(tmp_path, threshold):
    """A damaged file: some records of bin 24 carry popcount word 30 or 20 (from record 700 on, so the first
    records are clustered before the scan meets one). The test then runs on the words as stored, as the
    reference does, for the rest of the bin. 256-bit fingerprints, 1500 records: several chunks."""
    geo = Geometry(256)
    path = tmp_path / "db.h5"
    records = damaged_db(path, threshold)
    store = kestrelLib.FingerprintStore(str(path), mode="a")
    store.perform_clustering_write()
    store.close()
    expected, _ = reference_clusters(records, threshold, geo)
    with h5py.File(path, "r") as f:
        cl = f["popCountBins/popCountBin_24/clusters"]
        reps = cl["clusterFP"][:].reshape(-1, geo.cfp)
        members = cl["fpArrayInCluster"][:].reshape(-1, geo.cfp)
    assert len(reps) == len(expected)
    assert 30 <= len(expected) < 500  # records join clusters: the scan decides often
    start = 0
    for j, (rep, rows) in enumerate(expected):
        np.testing.assert_array_equal(reps[j, geo.off:geo.pidx], rep, err_msg=f"cluster {j}")
        np.testing.assert_array_equal(members[start:start + len(rows)], records[rows], err_msg=f"cluster {j}")
        start += len(rows)


def test_disk_mode_writes_what_memory_mode_writes(tmp_path, structured):
    bits, fps, vacate = structured
    out = {}
    for mode in ("memory", "disk"):
        store = build_store(tmp_path / f"{mode}.h5", fps, bits, 0.5, mode, vacate=vacate)
        store.perform_clustering_write()
        store.close()
        with h5py.File(tmp_path / f"{mode}.h5", "r") as f:
            out[mode] = {name: f[f"popCountBins/popCountBin_24/clusters/{name}"][:]
                         for name in ("clusterFP", "fpArrayInCluster", "clusterIDs")}
    for name, data in out["memory"].items():
        np.testing.assert_array_equal(out["disk"][name], data, err_msg=name)


def chunk_scenario(n):
    """64-bit fingerprints of popcount 4 at threshold 1 (a record joins only its identical fingerprint).
    Chunk 0: types 0..3 founded in that order with 100, 200, 300, 400 records. Record 1000 founds a unique
    type U; later records are type B except every tenth, which is type 0 (joining a cluster that the sort
    after chunk 0 moved)."""
    kinds = [0] * 100 + [1] * 200 + [2] * 300 + [3] * 400
    if n > 1000:
        kinds.append("U")
        kinds += [0 if i % 10 == 0 else "B" for i in range(n - 1001)]
    value = {0: 0xF, 1: 0xF0, 2: 0xF00, 3: 0xF000, "U": 0xF0000, "B": 0xF00000}
    return np.array([[value[k]] for k in kinds], np.uint64), value, kinds


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("n, expected_order", [
    (1000, [3, 2, 1, 0]),  # one chunk, sorted once
    (1001, [3, 2, 1, 0, "U"]),  # record 1001 read in a second chunk, after the only sort: last
    (2000, [3, 2, 1, 0, "U", "B"]),  # no sort after chunk 1: B stays last though it is the largest
    (10500, ["B", 0, 3, 2, 1, "U"]),  # chunk 10 (partial) is followed by a sort
    (11000, ["B", 0, 3, 2, 1, "U"]),  # bin of exactly 11 chunks
])
def test_chunk_boundaries_and_periodic_sort(tmp_path, mode, n, expected_order):
    fps, value, kinds = chunk_scenario(n)
    geo = Geometry(64)
    store = build_store(tmp_path / "db.h5", fps, 64, 1.0, mode)
    store.perform_clustering_write()
    store.close()
    with h5py.File(tmp_path / "db.h5", "r") as f:
        reps, runs = clusters_of(f, 4, geo)
    assert [int(r) for r in reps[:, geo.off]] == [value[k] for k in expected_order]
    for kind, run in zip(expected_order, runs):
        assert len(run) == kinds.count(kind)
        # members in file order: their IDs m<i> ascend
        ids = [int(bytes(r[:geo.off].tobytes()).rstrip(b"\0")[1:]) for r in run]
        assert ids == sorted(ids)


def small_db(tmp_path, mode="memory", threshold=0.4):
    """Bins 3 (three records) and 5 (two records), 64-bit fingerprints."""
    fps = np.array([[0b111], [0b1011], [0b111 << 20], [0b11111], [0b11111 << 7]], np.uint64)
    return build_store(tmp_path / "db.h5", fps, 64, threshold, mode)


def progress(out):
    """The lines between the clustering run's opening and closing lines (other output before them)."""
    lines = out.splitlines()
    assert "Performing inner clustering ..." in lines and DONE_LINE.match(lines[-1]), out
    first = len(lines) - 1 - lines[::-1].index("Performing inner clustering ...")
    return lines[first + 1:-1]


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_incremental_skip_redo_and_progress_lines(tmp_path, capfd, mode):
    geo = Geometry(64)
    store = small_db(tmp_path, mode)
    capfd.readouterr()
    store.perform_clustering_write()
    assert progress(capfd.readouterr().out) == [
        "PopCount: 3; No. of FPs: 3; No. of clusters: 2", "PopCount: 5; No. of FPs: 2; No. of clusters: 2"]
    store.perform_clustering_write()  # both bins current: nothing clustered
    assert progress(capfd.readouterr().out) == []

    store.append_fingerprints([("n1", format(0b111 << 40, "064b"), "C"), ("n2", format(0b1111111, "064b"), "C")])
    # Bin 3 still carries the current threshold, but its new record is in no cluster: it is clustered
    # again, or the record would be invisible to search. Bin 7 is new; bin 5 is skipped.
    store.perform_clustering_write()
    assert progress(capfd.readouterr().out) == [
        "PopCount: 3; No. of FPs: 4; No. of clusters: 3", "PopCount: 7; No. of FPs: 1; No. of clusters: 1"]

    store.redo_clustering_write(0.3)
    assert len(progress(capfd.readouterr().out)) == 3
    assert store.inner_clustering_threshold == pytest.approx(0.3)
    store.redo_clustering_write(0.3)  # already in effect: nothing clustered, root attribute rewritten
    assert progress(capfd.readouterr().out) == []
    store.close()
    with h5py.File(tmp_path / "db.h5", "r") as f:
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.3)
        for p in (3, 5, 7):
            assert f[f"popCountBins/popCountBin_{p}"].attrs["innerClusteringThreshold"] == np.float32(0.3)
            clusters_of(f, p, geo)


def test_store_without_bins(tmp_path, capfd):
    store = kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="w")
    capfd.readouterr()
    store.perform_clustering_write()
    assert progress(capfd.readouterr().out) == []
    store.close()
    with h5py.File(tmp_path / "db.h5", "r") as f:
        assert len(f["popCountBins"]) == 0


def test_bin_with_stale_attribute_is_clustered_again(tmp_path, capfd):
    store = small_db(tmp_path)
    store.perform_clustering_write()
    store.close()
    with h5py.File(tmp_path / "db.h5", "r+") as f:
        f["popCountBins/popCountBin_5"].attrs["innerClusteringThreshold"] = np.float32(0.9)
    store = kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="a")
    capfd.readouterr()
    store.perform_clustering_write()
    assert progress(capfd.readouterr().out) == ["PopCount: 5; No. of FPs: 2; No. of clusters: 2"]
    store.close()


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("had_clusters", [True, False])
def test_empty_bins(tmp_path, capfd, mode, had_clusters):
    """Bin 3's records are all vacated, bin 0 holds two all-zero fingerprints, bin 9 has no "cfpData". A bin
    that had clusters loses them and keeps its attribute; one without gets an empty "clusters" group, an
    empty "clusterIDs" (and from disk mode an empty "fpArrayInCluster") and the attribute."""
    geo = Geometry(64)
    store = small_db(tmp_path, mode)
    store.append_fingerprints([("z1", "0" * 64, "C"), ("z2", "0" * 64, "C")])
    if had_clusters:
        store.perform_clustering_write()
    store.close()
    with h5py.File(tmp_path / "db.h5", "r+") as f:
        b3 = f["popCountBins/popCountBin_3"]
        data = b3["cfpData"][:].reshape(-1, geo.cfp)
        data[:, geo.off:] = 0
        b3["cfpData"][:] = data.ravel()
        b9 = f.create_group("popCountBins/popCountBin_9")
        if had_clusters:
            b9.create_group("clusters").create_dataset("clusterIDs", data=np.arange(2, dtype=np.int32))
        popcounts = sorted(f["popCountArray"][:].tolist() + [9])
        del f["popCountArray"]
        f["popCountArray"] = np.array(popcounts, np.int32)
        for p in (0, 3, 9):
            if had_clusters:
                f[f"popCountBins/popCountBin_{p}"].attrs["innerClusteringThreshold"] = np.float32(0.9)  # stale
    store = kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="a", cluster_mode=mode)
    capfd.readouterr()
    store.perform_clustering_write()
    lines = [line for line in progress(capfd.readouterr().out) if not line.startswith("PopCount: 5;")]
    assert lines == ["PopCount: 0; No. of FPs: 2; No. of clusters: 0", "PopCount: 3; No. of FPs: 3; No. of clusters: 0",
                     "PopCount: 9; No. of FPs: 0; No. of clusters: 0"]
    store.close()
    with h5py.File(tmp_path / "db.h5", "r") as f:
        for p in (0, 3, 9):
            b = f[f"popCountBins/popCountBin_{p}"]
            if had_clusters:
                assert "clusters" not in b
                assert b.attrs["innerClusteringThreshold"] == np.float32(0.9)
            else:
                assert sorted(b["clusters"].keys()) == (["clusterIDs", "fpArrayInCluster"] if mode == "disk"
                                                         else ["clusterIDs"])
                assert len(b["clusters/clusterIDs"]) == 0
                if mode == "disk":
                    assert len(b["clusters/fpArrayInCluster"]) == 0
                assert b.attrs["innerClusteringThreshold"] == np.float32(0.4)
                clusters_of(f, p, geo)


def test_update_reclusters_touched_bins_in_disk_mode(tmp_path, capfd):
    geo = Geometry(64)
    store = small_db(tmp_path, "disk")
    store.perform_clustering_write()
    capfd.readouterr()
    store.update_fingerprints([("m0", format(0b11111 << 30, "064b"), "C")])  # bin 3 -> bin 5
    assert progress(capfd.readouterr().out) == [
        "PopCount: 3; No. of FPs: 3; No. of clusters: 2", "PopCount: 5; No. of FPs: 3; No. of clusters: 3"]
    store.perform_clustering_write()  # the vacated record does not make bin 3 look unclustered
    assert progress(capfd.readouterr().out) == []
    store.close()
    with h5py.File(tmp_path / "db.h5", "r") as f:
        for p in (3, 5):
            clusters_of(f, p, geo)


def test_cuda_mode_fails_at_first_bin_needing_clustering(tmp_path, capfd):
    store = small_db(tmp_path)
    store.close()
    store = kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="a", cluster_mode="cuda")
    # A call that fails is undone and closes the store (its in-memory state is no longer the file's).
    with pytest.raises(RuntimeError, match="undone.*CUDA mode requested but binary is built without USE_CUDA$"):
        store.perform_clustering_write()
    assert "inner clustering done" not in capfd.readouterr().out
    with pytest.raises(RuntimeError, match="the store is closed"):
        store.perform_clustering_write()
    store.close()
    with h5py.File(tmp_path / "db.h5", "r") as f:
        assert "clusters" not in f["popCountBins/popCountBin_3"]
    # Bins that are current need no clustering: the run completes.
    store = kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="a")
    store.perform_clustering_write()
    store.close()
    store = kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="a", cluster_mode="cuda")
    capfd.readouterr()
    store.perform_clustering_write()
    assert progress(capfd.readouterr().out) == []
    store.close()


@pytest.mark.parametrize("mode", ["Memory", "", "gpu", "disk "])
def test_invalid_mode_text(tmp_path, mode):
    with pytest.raises(RuntimeError, match="^clustering mode should be either memory, disk, or cuda$"):
        kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="w", cluster_mode=mode)


def test_cfp_data_of_partial_records_is_reported(tmp_path):
    """A "cfpData" whose length is not whole records would otherwise be read past its end."""
    store = small_db(tmp_path)
    store.close()
    with h5py.File(tmp_path / "db.h5", "r+") as f:
        ds = f["popCountBins/popCountBin_5/cfpData"]
        ds.resize((ds.shape[0] - 1,))
    store = kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="a")
    with pytest.raises(RuntimeError, match="popCountBin_5/cfpData.* not a whole number of 4-word records"):
        store.perform_clustering_write()
    store.close()


PARALLEL_SCRIPT = """
import sys, kestrelLib
path, mode = sys.argv[1], sys.argv[2]
s = kestrelLib.FingerprintStore(path, mode="a", cluster_mode=mode, cluster_parallel=sys.argv[3] == "1")
s.perform_clustering_write()
s.close()
"""


def cluster_in_process(path, mode, parallel, threads, level=None):
    """Clusters in a fresh process, where OMP_NUM_THREADS sets the size of the pool and KESTREL_KERNEL_LEVEL
    the kernel level (both are read once per process); returns its output."""
    env = child_env(OMP_NUM_THREADS=str(threads))
    if level is not None:
        env["KESTREL_KERNEL_LEVEL"] = level
    done = subprocess.run([sys.executable, "-c", PARALLEL_SCRIPT, str(path), mode, "1" if parallel else "0"],
                          env=env, check=True, capture_output=True, text=True, timeout=120)
    return done.stdout


def clustering_objects(path):
    """Every bin's threshold attribute and the bytes of its three cluster datasets, read with h5py."""
    out = {}
    with h5py.File(path, "r") as f:
        for name, b in f["popCountBins"].items():
            out[name] = b.attrs.get("innerClusteringThreshold")
            for d in ("clusterIDs", "clusterFP", "fpArrayInCluster"):
                if "clusters" in b and d in b["clusters"]:
                    ds = b["clusters"][d]
                    out[f"{name}/{d}"] = (ds.dtype.str, ds.shape, ds.chunks, ds[:].tobytes())
    return out


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_thread_count_does_not_change_the_file(tmp_path, structured, mode):
    """Bins of 2600, 400, 60 and 30 records (largest first is not popcount order), clustered at 0.5 where
    bin 24's list is reordered while records still join: one thread, then pools of 2 and 3 threads, give
    the same datasets and attributes, and the same progress lines in popcount order."""
    bits, fps, vacate = structured
    rng = np.random.default_rng(5)
    extra = []
    for p, n in ((40, 400), (8, 60)):
        rows = np.zeros((n, bits), np.uint8)
        for row in rows:
            row[rng.choice(bits, p, replace=False)] = 1
        extra.append(rows)
    fps = np.concatenate([fps, pack(np.concatenate(extra))])
    objects, lines = {}, {}
    for threads in (1, 2, 3):
        path = tmp_path / f"t{threads}.h5"
        build_store(path, fps, bits, 0.5, mode, vacate=vacate).close()
        out = cluster_in_process(path, mode, threads > 1, threads)
        lines[threads] = [line for line in out.splitlines() if line.startswith("PopCount:")]
        objects[threads] = clustering_objects(path)
    assert [int(line.split(";")[0].split()[1]) for line in lines[1]] == [8, 10, 24, 40]
    assert len(objects[1]) == 4 * 4
    for threads in (2, 3):
        assert lines[threads] == lines[1]
        assert objects[threads].keys() == objects[1].keys()
        for key, value in objects[1].items():
            assert objects[threads][key] == value, key
    with h5py.File(tmp_path / "t3.h5", "r") as f:
        for p in (8, 10, 24, 40):
            clusters_of(f, p, Geometry(bits))


@pytest.mark.parametrize("level", ["portable", "popcnt", "avx2", "avx512vpopcntdq"])
def test_every_kernel_level_writes_the_same_clusters(tmp_path, structured, level):
    """The scan at each kernel level (forced in a fresh process; a level the processor lacks falls back to
    its best) against the one this process runs, which the reference test checks: bin 24 at 0.5 with its
    reorderings, and a bin with wrong popcount words at 0.3."""
    bits, fps, vacate = structured
    for name, make in (("structured", lambda p: build_store(p, fps, bits, 0.5, vacate=vacate).close()),
                       ("damaged", lambda p: damaged_db(p, 0.3))):
        here, there = tmp_path / f"{name}_here.h5", tmp_path / f"{name}_there.h5"
        make(here)
        make(there)
        store = kestrelLib.FingerprintStore(str(here), mode="a")
        store.perform_clustering_write()
        store.close()
        cluster_in_process(there, "memory", False, 1, level)
        assert clustering_objects(there) == clustering_objects(here), name


def near_families(rng, n, bits, k, families=10):
    """n fingerprints of popcount k, each a family base with 0 .. k // 3 of its bits moved elsewhere, so
    that the similarities to the growing representatives fall on both sides of the threshold and close to
    it."""
    bases = [rng.choice(bits, k, replace=False) for _ in range(families)]
    out = np.zeros((n, bits), np.uint8)
    for row in out:
        on = bases[rng.integers(families)]
        moves = int(rng.integers(0, k // 3 + 1))
        keep = rng.choice(on, k - moves, replace=False)
        free = np.setdiff1d(np.arange(bits), on)
        row[np.concatenate([keep, rng.choice(free, moves, replace=False)])] = 1
    return out


# The popcnt scan takes a record's non-zero words most bits first and leaves a representative once it
# cannot reach its needed count, checking after 6, 12, 24, ... words: 8 words (checks after 6 and after the
# last non-zero word), 16 words (6, 12, last), 33 dense words (6, 12, 24, 33) and 3 words (no early check at
# all). The avx2 scan adds one column per set bit, 16 at a time: 19 bits (a partial second round), 30, 60
# and 330 (counts in 5 to 9 bit planes).
@pytest.mark.parametrize("bits, k", [(512, 30), (1024, 60), (2112, 330), (192, 19)])
def test_every_level_matches_the_reference_at_wide_fingerprints(tmp_path, bits, k):
    rng = np.random.default_rng(bits)
    geo = Geometry(bits)
    fps = pack(near_families(rng, 1200, bits, k))
    threshold = 0.55
    here = tmp_path / "here.h5"
    store = build_store(here, fps, bits, threshold)
    store.perform_clustering_write()
    store.close()
    with h5py.File(here, "r") as f:
        records = bin_records(f, k, geo)
        reps, runs = clusters_of(f, k, geo)
    expected, _ = reference_clusters(records, threshold, geo)
    assert 20 <= len(expected) <= len(records) - 200  # records both join and found clusters
    assert len(reps) == len(expected)
    for j, (rep, rows) in enumerate(expected):
        np.testing.assert_array_equal(reps[j, geo.off:geo.pidx], rep, err_msg=f"cluster {j}")
        np.testing.assert_array_equal(runs[j], records[rows], err_msg=f"cluster {j}")
    for level in ("portable", "popcnt", "avx2"):
        there = tmp_path / f"{level}.h5"
        build_store(there, fps, bits, threshold).close()
        cluster_in_process(there, "memory", False, 1, level)
        assert clustering_objects(there) == clustering_objects(here), level
