"""Disk-mode top-k gives exactly the memory search's lists: the same hits, scores and order, ties included
(of records tied at the cut, those met first bin by bin in candidate order, and in a bin in member order).
Both are checked against a brute force over the file as h5py reads it, on a small database that has runs of
equal fingerprints, clusters of one member, bins holding records no cluster holds yet and a bin that was
never clustered; the same again with the record datasets rewritten deflate-compressed in small chunks, and
through the command line in real processes."""
import json
import re
import shutil

import h5py
import numpy as np
import pytest

import kestrelLib
from test_cli import run
from test_search import UNLIMITED, clustered_bits, score32, to_text

BITS = 1024


def file_members(path):
    """{popcount: (ids, bits)} with each bin's records in the order the memory search meets them: the
    records of "fpArrayInCluster", then the live records of "cfpData" past the ones the clusters hold."""
    out = {}
    with h5py.File(path, "r") as f:
        cfp, off, pop = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"]), int(f.attrs["CFPPopCountIndex"])

        def split(recs):
            ids = [bytes(r[:off].view(np.uint8)).split(b"\0")[0].decode() for r in recs]
            # Bit m of word k is character 64k + 63 - m of the fingerprint's text.
            bits = np.unpackbits(recs[:, off:pop].astype(">u8").view(np.uint8), axis=1)
            return ids, bits

        for name, b in f["popCountBins"].items():
            live = b["cfpData"][:].reshape(-1, cfp) if "cfpData" in b else np.zeros((0, cfp), np.uint64)
            live = live[live[:, pop] != 0]
            members = (b["clusters/fpArrayInCluster"][:].reshape(-1, cfp) if "clusters/fpArrayInCluster" in b
                       else np.zeros((0, cfp), np.uint64))
            ids, bits = split(np.concatenate([members, live[len(members):]]))
            out[int(name.split("_")[1])] = (ids, bits)
    return out


def expected_list(members, qbits, threshold, limits):
    """The brute force: every record scoring >= threshold in a bin that can reach it, best first; equal
    scores by bin (best bin bound first, then the bin nearer the query's popcount), then member order."""
    a = int(qbits.sum())
    rows = []
    for p, (ids, bits) in members.items():
        bound = score32(min(a, p), max(a, p))
        if max(a, p) == 0 or not bound >= np.float32(threshold) or not ids:
            continue
        common = bits.astype(np.int64) @ qbits.astype(np.int64)
        scores = score32(common, a + p - common)
        rows += [(-float(bound), abs(p - a), pos, ids[pos], float(s)) for pos, s in enumerate(scores)
                 if s >= np.float32(threshold)]
    order = sorted(rows, key=lambda r: (-r[4], r[0], r[1], r[2]))
    return [(r[3], r[4]) for r in order[:limits]]


def write_db(path):
    """Loose clusters and single fingerprints; 150 copies of three fingerprints (long runs of equal scores);
    clustered at 0.5, so that many clusters have one member; then records added without clustering, some
    into clustered bins and some into popcount 300, a bin never clustered."""
    rng = np.random.default_rng(17)
    bits = clustered_bits(seed=23, centers=24, per_center=60, loose=400)
    copies = np.repeat(bits[[3, 700, 1500]], 50, axis=0)
    first = np.concatenate([bits, copies])[rng.permutation(len(bits) + len(copies))]
    later = [bits[i] ^ (rng.random(BITS) < 0.01) for i in rng.choice(len(bits), 120, replace=False)]
    dense = np.zeros((25, BITS), np.uint8)
    for row in dense:
        row[rng.choice(BITS, 300, replace=False)] = 1
    later = np.concatenate([np.array(later, np.uint8), dense, bits[[3, 3, 3]]])
    later = later[later.sum(1) > 0]
    ids = [f"r{i}" for i in range(len(first) + len(later))]
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS, cluster_threshold=0.5)
    store.append_fingerprints([(i, to_text(r), "C") for i, r in zip(ids, first)])
    store.perform_clustering_write()
    store.append_fingerprints([(i, to_text(r), "C") for i, r in zip(ids[len(first):], later)])
    store.close()
    return str(path)


def deflated_copy(src, dst):
    """The same database with every record dataset rewritten deflate-compressed in chunks of 7 records:
    same names, types, shapes and values."""
    shutil.copy(src, dst)
    with h5py.File(dst, "r+") as f:
        cfp = int(f.attrs["CFPSize"])
        for name, b in list(f["popCountBins"].items()):
            for sub in ("cfpData", "clusters/clusterFP", "clusters/fpArrayInCluster"):
                if sub not in b:
                    continue
                values = b[sub][:]
                del b[sub]
                b.create_dataset(sub, data=values, dtype=np.uint64, chunks=(7 * cfp,), maxshape=(None,),
                                 compression="gzip", compression_opts=4)
    return str(dst)


@pytest.fixture(scope="module", params=["plain", "deflate"])
def db(request, tmp_path_factory):
    d = tmp_path_factory.mktemp("disk_topk")
    path = write_db(d / "plain.h5")
    if request.param == "deflate":
        path = deflated_copy(path, d / "deflate.h5")
        with h5py.File(path, "r") as f:
            assert all(b["clusters/fpArrayInCluster"].compression == "gzip"
                       for b in f["popCountBins"].values() if "clusters" in b)
    return path


@pytest.fixture(scope="module")
def layout(db):
    members = file_members(db)
    rng = np.random.default_rng(5)
    some = np.concatenate([bits for _, bits in members.values()])
    queries = [some[i] for i in rng.choice(len(some), 4, replace=False)]
    queries += [some[i] ^ (rng.random(BITS) < 0.02) for i in rng.choice(len(some), 3, replace=False)]
    queries += [(rng.random(BITS) < d).astype(np.uint8) for d in (0.04, 0.15)]
    queries.append(np.zeros(BITS, np.uint8))  # every record scores 0: one long tie
    return members, [np.asarray(q, np.uint8) for q in queries]


def test_fixture_has_what_the_order_depends_on(db, layout):
    """Clusters of one member, bins with records no cluster holds, a bin never clustered."""
    members, _ = layout
    with h5py.File(db, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        sizes, tails, unclustered = [], 0, 0
        for name, b in f["popCountBins"].items():
            ids, _ = members[int(name.split("_")[1])]
            if "clusters" not in b:
                unclustered += 1
                continue
            ends = b["clusters/clusterFP"][:].reshape(-1, cfp)[:, 0] // cfp
            sizes += np.diff(np.concatenate([[0], ends])).tolist()
            tails += len(ids) > ends[-1]
    assert sizes.count(1) >= 50 and max(sizes) >= 20
    assert tails >= 5 and unclustered >= 1


@pytest.mark.parametrize("threshold", [0.0, 0.35, 0.7])
def test_disk_lists_equal_memory_lists_and_brute_force(db, layout, threshold):
    """Every limit from 1 past the number of records, with ties at the cut: the disk list, the memory list
    (with and without the column index) and the brute force are one list."""
    members, queries = layout
    total = sum(len(ids) for ids, _ in members.values())
    engines = {"disk": kestrelLib.FPSearchEngineBase(db, "disk"),
               "memory": kestrelLib.FPSearchEngineBase(db, "memory"),
               "memory-lean": kestrelLib.FPSearchEngineBase(db, "memory", column_index=False)}
    cut_in_ties = 0
    try:
        for qi, q in enumerate(queries):
            text = to_text(q)
            full = expected_list(members, q, threshold, UNLIMITED)
            for limits in (1, 2, 10, 49, 150, 640, total, total + 7, UNLIMITED):
                expected = full[:limits]
                cut_in_ties += 0 < limits < len(full) and full[limits - 1][1] == full[limits][1]
                for name, e in engines.items():
                    got = [(i, s) for i, s in e._search(text, threshold, limits)]
                    assert got == expected, (name, qi, threshold, limits)
                assert [tuple(h) for h in engines["disk"]._batch_search([text], threshold, limits)[0]] == expected
    finally:
        for e in engines.values():
            e.close()
    if threshold == 0.0:
        assert cut_in_ties >= 10  # the fixture does cut through runs of equal scores


def test_batch_of_many_queries_on_two_threads(db, layout, monkeypatch):
    """A disk batch on two threads returns, for every query, the single search's list."""
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    _, queries = layout
    texts = [to_text(q) for q in queries] * 2
    e = kestrelLib.FPSearchEngineBase(db, "disk")
    try:
        for limits in (1, 25, 300):
            batch = e._batch_search(texts, 0.0, limits)
            assert batch == [e._search(t, 0.0, limits) for t in texts], limits
    finally:
        e.close()


# ------------------------------------------------------------------------------------------ command line




def test_cli_disk_and_memory_print_the_same_top_k(tmp_path):
    """`kestrel search -k` in both modes, in real processes, on a database with repeated molecules (equal
    fingerprints under other IDs): the same JSON, and the hits of the brute force in its order."""
    smiles = ["c1ccccc1O", "c1ccccc1N", "CCOC(=O)c1ccccc1", "CC(=O)Nc1ccc(O)cc1", "CCN(CC)CC", "OC(=O)c1ccccc1O",
              "c1ccc2ccccc2c1", "CC(C)Cc1ccc(cc1)C(C)C(=O)O", "Clc1ccccc1", "CCCCCCO"]
    lines = [f"{s} m{i}_{j}" for j in range(4) for i, s in enumerate(smiles)]
    src = tmp_path / "mols.smi"
    src.write_text("\n".join(lines) + "\n")
    db = tmp_path / "mols.h5"
    r = run("build", src, "-o", db, "--bits", str(BITS), "--jobs", "1", "--quiet")
    assert r.returncode == 0, r.stderr
    members = file_members(db)
    for query, k in (("c1ccccc1O", 6), ("CC(=O)Nc1ccc(O)cc1", 3), ("CCCCCC", 13)):
        outputs = {}
        for mode in ("disk", "memory"):
            r = run("search", db, query, "-k", k, "-t", "0", "--mode", mode, "--format", "json", "--no-smiles")
            assert r.returncode == 0, r.stderr
            outputs[mode] = r.stdout
        assert outputs["disk"] == outputs["memory"]
        hits = [(h["id"], h["score"]) for h in json.loads(outputs["disk"])[0]["hits"]]
        from kestrel._fingerprint import FingerprintSpec
        from rdkit import Chem

        packed = FingerprintSpec.create("morgan", bits=BITS).maker()(Chem.MolFromSmiles(query))
        expected = expected_list(members, np.unpackbits(packed), 0.0, k)
        assert [i for i, _ in hits] == [i for i, _ in expected], query
        assert np.allclose([s for _, s in hits], [s for _, s in expected], rtol=0, atol=1e-6), query


# ------------------------------------------------------------------------------- bins of many chunks

def moved(row, rng, n):
    """`row` with n of its bits moved elsewhere: the popcount stays."""
    row = row.copy()
    row[rng.choice(np.flatnonzero(row), n, replace=False)] = 0
    row[rng.choice(np.flatnonzero(row == 0), n, replace=False)] = 1
    return row


def rechunked(src, dst, chunk_words):
    """The database with every "fpArrayInCluster" rewritten uncompressed: in chunks of `chunk_words`
    words, or contiguous (None)."""
    shutil.copy(src, dst)
    with h5py.File(dst, "r+") as f:
        for b in f["popCountBins"].values():
            if "clusters" in b:
                values = b["clusters/fpArrayInCluster"][:]
                del b["clusters/fpArrayInCluster"]
                b["clusters"].create_dataset("fpArrayInCluster", data=values, dtype=np.uint64, chunks=chunk_words,
                                             maxshape=(None,) if chunk_words else None)
    return str(dst)


@pytest.fixture(scope="module")
def big_bin(tmp_path_factory):
    """One bin of 700 records (several blocks of scoring, many chunks) and a small one: clusters around 30
    centres of 40 bits, all fingerprints of popcount 40 (60 for the small bin)."""
    d = tmp_path_factory.mktemp("big_bin")
    rng = np.random.default_rng(41)
    rows = []
    for bits, centres, per in ((40, 30, 23), (60, 3, 10)):
        for _ in range(centres):
            centre = np.zeros(BITS, np.uint8)
            centre[rng.choice(BITS, bits, replace=False)] = 1
            rows += [moved(centre, rng, int(rng.integers(0, 8))) for _ in range(per)]
    rows = np.array(rows)[rng.permutation(len(rows))]
    store = kestrelLib.FingerprintStore(str(d / "big.h5"), mode="w", fpSize=BITS, cluster_threshold=0.4)
    store.append_fingerprints([(f"b{i}", to_text(r), "C") for i, r in enumerate(rows)])
    store.perform_clustering_write()
    store.close()
    return d / "big.h5", rows, rng


@pytest.mark.parametrize("form", ["as built", "chunks across records", "contiguous", "deflate"])
def test_bin_of_many_chunks_lists_equal_brute_force(big_bin, tmp_path, form):
    """Member reads that cross chunk boundaries (chunks of 7 records and 3 words, so that records straddle
    them), a contiguous dataset, and a filtered one read through the library: the disk lists are the brute
    force's for every limit."""
    path, rows, rng = big_bin
    path = str(path)
    with h5py.File(path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        assert f["popCountBins/popCountBin_40/clusters/fpArrayInCluster"].shape[0] == 690 * cfp
    if form == "chunks across records":
        path = rechunked(path, tmp_path / "odd.h5", (7 * cfp + 3,))
    elif form == "contiguous":
        path = rechunked(path, tmp_path / "contiguous.h5", None)
    elif form == "deflate":
        path = deflated_copy(path, tmp_path / "deflate.h5")
    members = file_members(path)
    queries = [rows[5], moved(rows[300], rng, 6), (rng.random(BITS) < 0.15).astype(np.uint8), rows[-1]]
    e = kestrelLib.FPSearchEngineBase(path, "disk")
    try:
        for q in queries:
            full = expected_list(members, q, 0.0, UNLIMITED)
            for limits in (1, 10, 129, 500, UNLIMITED):
                assert [tuple(h) for h in e._search(to_text(q), 0.0, limits)] == full[:limits], (form, limits)
            assert [tuple(h) for h in e._search(to_text(q), 0.3, UNLIMITED)] == \
                expected_list(members, q, 0.3, UNLIMITED)
    finally:
        e.close()


@pytest.mark.parametrize("form", ["as built", "chunks across records", "deflate"])
def test_damaged_member_read_from_disk_is_refused(big_bin, tmp_path, form):
    """A member record whose bit was flipped in the file, past the first chunk, is refused when a disk
    search reads it, whichever way it is read: also after searches that read (and checked) other records of
    its bin, and by every search that reads it, not only the first."""
    path, rows, _ = big_bin
    with h5py.File(path, "r") as f:
        cfp, off = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"])
    target = {"as built": tmp_path / "plain.h5", "chunks across records": tmp_path / "odd.h5",
              "deflate": tmp_path / "deflate.h5"}[form]
    if form == "chunks across records":
        target = rechunked(path, target, (7 * cfp + 3,))
    elif form == "deflate":
        target = deflated_copy(path, target)
    else:
        target = shutil.copy(path, target)
    with h5py.File(target, "r+") as f:
        members = f["popCountBins/popCountBin_40/clusters/fpArrayInCluster"]
        word = 401 * cfp + off + 3
        members[word] = members[word] ^ np.uint64(1 << 17)
    refused = rf"member record at word {401 * cfp} has popcount word 40 and \d+ bits"
    e = kestrelLib.FPSearchEngineBase(str(target), "disk")
    try:
        with pytest.raises(RuntimeError, match=refused):
            e._search(to_text(rows[0]), 0.0, UNLIMITED)
    finally:
        e.close()
    e = kestrelLib.FPSearchEngineBase(str(target), "disk")
    try:
        read_first = 0
        for r in rows[::37]:  # some read the damaged record, and are refused
            try:
                read_first += len(e._search(to_text(r), 0.6, 10))
                read_first += len(kestrelLib.search_packed(e, np.packbits(r), 0.6, 10, alpha=0.3, beta=0.7))
            except RuntimeError as err:
                assert re.search(refused, str(err)), err
        assert read_first > 0
        for _ in range(2):
            with pytest.raises(RuntimeError, match=refused):
                e._search(to_text(rows[0]), 0.0, UNLIMITED)
            with pytest.raises(RuntimeError, match=refused):
                kestrelLib.search_packed(e, np.packbits(rows[0]), 0.0, UNLIMITED, alpha=0.5, beta=0.5)
    finally:
        e.close()
