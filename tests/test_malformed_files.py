"""Hostile files: a corpus of damaged copies of one small database, made when the tests run (truncations,
seeded byte flips in metadata and in data, structural edits through h5py, foreign and empty files), and every
operation of the store and the engine run on every copy in worker processes (tests/corpus_worker.py). No copy
may kill a worker with a signal or hang it; an operation either raises or answers exactly as on the intact
file wherever the damage is one the file lets us detect (every structural edit). A byte flip may change a value
that nothing can check (an ID's letter, a SMILES): those answers are counted and reported, not failed.

Beside the corpus, a table of the edits named in the bug reports checks the message of each refusal."""
import json
import os
import random
import re
import selectors
import shutil
import subprocess
import sys
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

import kestrelLib

WORKER = Path(__file__).resolve().parent / "corpus_worker.py"
OPS = ["open_r", "open_a", "engine_memory", "engine_disk", "smiles", "smiles_batch", "append", "update",
       "cluster"]
SANITIZED = bool(os.environ.get("KESTREL_SANITIZED"))
CASE_TIMEOUT = 120.0 if SANITIZED else 30.0  # seconds for one operation on one small file
ALLOWED_ERRORS = {"RuntimeError", "FileNotFoundError", "OSError"}
BITS = 128
CFP_WORDS = 5  # 2 ID words (15 characters), 2 fingerprint words, 1 popcount word


def text(bits):
    return (np.asarray(bits, dtype=np.uint8) + 48).tobytes().decode()


def make_pristine(folder: Path) -> Path:
    """40 molecules in four bins (popcounts 10, 12, 14, 20) of ten near neighbours each, clustered, with a
    saved ID index; the queries are perturbed neighbours, so every bin and cluster is visited."""
    rng = np.random.default_rng(77)
    rows, ids = [], []
    for c, pop in enumerate([10, 12, 14, 20]):
        centre = np.zeros(BITS, dtype=bool)
        centre[rng.choice(BITS, pop, replace=False)] = True
        for k in range(10):
            member = centre.copy()
            if k:  # move one or two set bits: same popcount, same bin
                for _ in range(1 + k % 2):
                    on, off = rng.choice(np.flatnonzero(member)), rng.choice(np.flatnonzero(~member))
                    member[on], member[off] = False, True
            rows.append(member)
            ids.append(f"m{len(ids)}")
    path = folder / "pristine.h5"
    s = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=BITS, cluster_threshold=0.45)
    s.append_fingerprints([(i, text(r), f"C{i}") for i, r in zip(ids, rows)])
    s.perform_clustering_write()
    s.build_mol_id_index_table()
    s.close()
    queries = [rows[i] ^ (rng.random(BITS) < 0.03) for i in (0, 11, 25, 33)]
    new = [rng.random(BITS) < 0.1 for _ in range(2)]
    (folder / "queries.json").write_text(json.dumps({"texts": [text(q) for q in queries],
                                                     "new": [text(q) for q in new]}))
    return path


# ------------------------------------------------------------------------------------------- structural edits

def first_bin(f):
    return f"popCountBins/popCountBin_{int(f['popCountArray'][0])}"


def replace(name, make):
    def edit(f):
        data = f[name][()]
        del f[name]
        make(f, name, data)
    return edit


def retype(name, dtype):
    return replace(name, lambda f, n, d: f.create_dataset(n, data=d.astype(dtype)))


def rank2(name):
    return replace(name, lambda f, n, d: f.create_dataset(n, data=np.stack([d, d])))


def resize(name, delta):
    return lambda f: f[name].resize((f[name].shape[0] + delta,))


def delete(name):
    return lambda f: f.__delitem__(name)


def as_group(name):
    return replace(name, lambda f, n, d: f.create_group(n))


def group_as_dataset(name):
    def edit(f):
        del f[name]
        f.create_dataset(name, data=np.arange(6, dtype=np.int32))
    return edit


def attr(name, value, dtype=None):
    def edit(f):
        if dtype is None:
            f.attrs[name] = value
        else:
            f.attrs.create(name, value, dtype=dtype)
    return edit


def set_word(name, index, value):
    def edit(f):
        d = f[name][()]
        d[index] = value
        f[name][...] = d
    return edit


def set_row(mol, field, value):
    def edit(f):
        t = f["MoleculeDataTable"]
        rows = t[()]
        r = int(np.flatnonzero(rows["ID"] == mol.encode())[0])
        rows[field][r] = value(rows[field][r])
        t[...] = rows
    return edit


def on_bin(make, *path):
    """An edit of an object in the first bin (the path is only known once the file is open)."""
    return lambda f: make("/".join([first_bin(f), *path]))(f)


def set_index_id(mol, value):
    def edit(f):
        t = f["MolIdIndexTable"]
        rows = t[()]
        rows["ID"][int(np.flatnonzero(rows["ID"] == mol.encode())[0])] = value
        t[...] = rows
    return edit


def raw_rows(name, change):
    """Rewrites the rows of a table with their bytes as given: h5py would end a full-length string with a
    zero byte on its way to the file."""
    def edit(f):
        table = f[name]
        rows = table[()]
        change(rows)
        table.id.write(h5py.h5s.ALL, h5py.h5s.ALL, rows, mtype=table.id.get_type())
    return edit


def row_of(rows, mol):
    return int(np.flatnonzero(rows["ID"] == mol.encode())[0])


def unterminate_member_id(f):
    """The ID words of the first member of the first bin without a zero byte (word 0 of a member is an ID
    word; in a representative it is the end of the member run)."""
    name = first_bin(f) + "/clusters/fpArrayInCluster"
    d = f[name][()]
    d[:CFP_WORDS - 3] = np.frombuffer(b"x" * 8 * (CFP_WORDS - 3), dtype=np.uint64)
    f[name][...] = d


def flip_member_bit(f):
    name = first_bin(f) + "/clusters/fpArrayInCluster"
    d = f[name][()]
    d[2] ^= np.uint64(1) << np.uint64(63)  # a fingerprint word of the first member
    f[name][...] = d


STRUCTURAL = {
    "popCountArray deleted": delete("popCountArray"),
    "popCountArray short": replace("popCountArray", lambda f, n, d: f.create_dataset(n, data=d[1:])),
    "popCountArray extra": replace("popCountArray", lambda f, n, d: f.create_dataset(
        n, data=np.append(d, 50).astype(np.int32))),
    "popCountArray unsorted": replace("popCountArray", lambda f, n, d: f.create_dataset(n, data=d[::-1])),
    "popCountArray out of range": replace("popCountArray", lambda f, n, d: f.create_dataset(
        n, data=np.append(d[:-1], 99999).astype(np.int32))),
    "popCountArray float64": retype("popCountArray", np.float64),
    "popCountArray rank 2": rank2("popCountArray"),
    "popCountArray as group": as_group("popCountArray"),
    "molIdMaxLength -1": attr("molIdMaxLength", -1, "<i4"),
    "molIdMaxLength 0": attr("molIdMaxLength", 0, "<i4"),
    "molIdMaxLength 3": attr("molIdMaxLength", 3, "<i4"),
    "molIdMaxLength 1000": attr("molIdMaxLength", 1000, "<i4"),
    "fpSize 0": attr("fpSize", 0, "<i4"),
    "fpSize 3": attr("fpSize", 3, "<i4"),
    "fpSize 2**30": attr("fpSize", 2 ** 30, "<i4"),
    "CFPSize 25": attr("CFPSize", 25, "<i4"),
    "molIdOffset 0": attr("molIdOffset", 0, "<i4"),
    "fpSize as text": attr("fpSize", "two"),
    "fpSize as array": attr("fpSize", [2, 2], "<i4"),
    "threshold as text": attr("innerClusteringThreshold", "high"),
    "info as number": attr("info", 7, "<i4"),
    "magic-number as number": attr("magic-number", 7, "<i4"),
    "MoleculeDataTable rank 2": rank2("MoleculeDataTable"),
    "MoleculeDataTable deleted": delete("MoleculeDataTable"),
    "MoleculeDataTable as group": as_group("MoleculeDataTable"),
    "MoleculeDataTable grown": resize("MoleculeDataTable", 5000),
    "MoleculeDataTable shrunk": resize("MoleculeDataTable", -3),
    "MoleculeDataTable without SMILES": replace("MoleculeDataTable", lambda f, n, d: f.create_dataset(
        n, data=d[["ID", "popcount", "fpIndex"]])),
    "MoleculeDataTable int32 fpIndex": replace("MoleculeDataTable", lambda f, n, d: f.create_dataset(
        n, data=d.astype([("ID", "S64"), ("popcount", "<i4"), ("fpIndex", "<i4"), ("SMILES", "S1024")]))),
    "MolIdIndexTable rank 2": rank2("MolIdIndexTable"),
    "MolIdIndexTable as group": as_group("MolIdIndexTable"),
    "MolIdIndexTable grown": resize("MolIdIndexTable", 7),
    "MolIdIndexTable shrunk": resize("MolIdIndexTable", -7),
    "MolIdIndexTable row moved": lambda f: f["MolIdIndexTable"].__setitem__(
        0, (f["MolIdIndexTable"][0]["ID"], (int(f["MolIdIndexTable"][0]["index"]) + 1) % 40)),
    "row fpIndex huge": set_row("m0", "fpIndex", lambda v: 10 ** 12),
    "row fpIndex off record": set_row("m0", "fpIndex", lambda v: v + 1),
    "row popcount negative": set_row("m0", "popcount", lambda v: -5),
    "row popcount huge": set_row("m0", "popcount", lambda v: 10 ** 6),
    # a row must agree with its bin: a popcount without a bin, or a position at another molecule's record,
    # once read its SMILES as '' (or another molecule's)
    "row popcount 0": set_row("m0", "popcount", lambda v: 0),
    "row popcount of another bin": set_row("m0", "popcount", lambda v: 12),
    "row fpIndex at another record": set_row("m0", "fpIndex", lambda v: v + CFP_WORDS),
    "row ID too long": set_row("m7", "ID", lambda v: b"m7" + b"x" * 61),
    "row ID unterminated, no index": lambda f: [raw_rows("MoleculeDataTable", lambda rows: rows["ID"].__setitem__(
        row_of(rows, "m7"), b"m7" + b"x" * 62))(f), f.__delitem__("MolIdIndexTable")],
    "row SMILES unterminated": raw_rows("MoleculeDataTable", lambda rows: rows["SMILES"].__setitem__(
        row_of(rows, "m7"), b"C" * 1024)),
    "MolIdIndexTable ID too long": set_index_id("m7", b"m7" + b"x" * 61),
    "MolIdIndexTable ID unterminated": raw_rows("MolIdIndexTable", lambda rows: rows["ID"].__setitem__(
        row_of(rows, "m7"), b"m7" + b"x" * 62)),
    "MolIdIndexTable ID twice": set_index_id("m7", b"m19"),
    "member ID words unterminated": unterminate_member_id,
    # a bin whose clustering completed keeps its clusters; without them its hits vanished without a word
    "clusters deleted": on_bin(delete, "clusters"),
    "clusters deleted in every bin": lambda f: [f.__delitem__(f"popCountBins/{b}/clusters")
                                                for b in list(f["popCountBins"])],
    "popCountBins deleted": delete("popCountBins"),
    "popCountBins as dataset": group_as_dataset("popCountBins"),
    "bin deleted": lambda f: delete(first_bin(f))(f),
    "bin as dataset": lambda f: group_as_dataset(first_bin(f))(f),
    "clusters as dataset": on_bin(group_as_dataset, "clusters"),
    "cfpData deleted": on_bin(delete, "cfpData"),
    "cfpData as group": on_bin(as_group, "cfpData"),
    "cfpData float64": on_bin(lambda n: retype(n, np.float64), "cfpData"),
    "cfpData int32": on_bin(lambda n: retype(n, np.int32), "cfpData"),
    "cfpData int64": on_bin(lambda n: retype(n, np.int64), "cfpData"),
    "cfpData rank 2": on_bin(rank2, "cfpData"),
    "cfpData grown": on_bin(lambda n: resize(n, 20000), "cfpData"),
    "cfpData shrunk off a record": on_bin(lambda n: resize(n, -1), "cfpData"),
    "clusterFP float64": on_bin(lambda n: retype(n, np.float64), "clusters", "clusterFP"),
    "clusterFP int32": on_bin(lambda n: retype(n, np.int32), "clusters", "clusterFP"),
    "clusterFP int8": on_bin(lambda n: retype(n, np.int8), "clusters", "clusterFP"),
    "clusterFP rank 2": on_bin(rank2, "clusters", "clusterFP"),
    "clusterFP grown": on_bin(lambda n: resize(n, CFP_WORDS), "clusters", "clusterFP"),
    "clusterFP shrunk": on_bin(lambda n: resize(n, -CFP_WORDS), "clusters", "clusterFP"),
    "clusterFP deleted": on_bin(delete, "clusters", "clusterFP"),
    "clusterFP run end out of range": on_bin(lambda n: set_word(n, 0, 10 ** 9), "clusters", "clusterFP"),
    "clusterFP popcount word huge": on_bin(lambda n: set_word(n, CFP_WORDS - 1, 10 ** 6), "clusters",
                                           "clusterFP"),
    "clusterFP fingerprint cleared": on_bin(lambda n: set_word(n, 2, 0), "clusters", "clusterFP"),
    "fpArrayInCluster float64": on_bin(lambda n: retype(n, np.float64), "clusters", "fpArrayInCluster"),
    "fpArrayInCluster int32": on_bin(lambda n: retype(n, np.int32), "clusters", "fpArrayInCluster"),
    "fpArrayInCluster int8": on_bin(lambda n: retype(n, np.int8), "clusters", "fpArrayInCluster"),
    "fpArrayInCluster rank 2": on_bin(rank2, "clusters", "fpArrayInCluster"),
    "fpArrayInCluster grown": on_bin(lambda n: resize(n, 3 * CFP_WORDS), "clusters", "fpArrayInCluster"),
    "fpArrayInCluster shrunk": on_bin(lambda n: resize(n, -CFP_WORDS), "clusters", "fpArrayInCluster"),
    "fpArrayInCluster deleted": on_bin(delete, "clusters", "fpArrayInCluster"),
    "member popcount word": on_bin(lambda n: set_word(n, CFP_WORDS - 1, 3), "clusters", "fpArrayInCluster"),
    "member bit flipped": flip_member_bit,
    "clusterIDs deleted": on_bin(delete, "clusters", "clusterIDs"),
    "clusterIDs longer": on_bin(lambda n: replace(n, lambda f, nn, d: f.create_dataset(
        nn, data=np.arange(len(d) + 3, dtype=np.int32))), "clusters", "clusterIDs"),
    "clusterIDs float64": on_bin(lambda n: retype(n, np.float64), "clusters", "clusterIDs"),
}


def at_signature(signature, delta, xor=0xFF):
    """Flips a byte `delta` bytes after the first `signature` of the file: the root group's link index
    ("TREE", a version-1 B-tree node) and its name heap ("HEAP") are the first of their kind, in the first KB."""
    def edit(data):
        at = data.index(signature) + delta
        assert at < 1024, (signature, at)
        out = bytearray(data)
        out[at] ^= xor
        return bytes(out)
    return edit


# Damage to the root group's links: h5py cannot read the root, and a store once opened as empty.
ROOT_BYTES = {
    "root link index signature flipped": at_signature(b"TREE", 0),
    "root link index key flipped": at_signature(b"TREE", 24),
    "root name heap signature flipped": at_signature(b"HEAP", 0),
    "root name heap free list flipped": at_signature(b"HEAP", 8),
    "root name heap block size flipped": at_signature(b"HEAP", 24),
}


PROBE = """
import sys, h5py
for path in sys.stdin:
    try:
        with h5py.File(path.rstrip("\\n"), "r") as f:
            for name in f:
                f[name]
            dict(f.attrs)
        print("readable", flush=True)
    except Exception:
        print("unreadable", flush=True)
"""


def roots_unreadable(paths):
    """For each file, whether h5py cannot list the root group and open each of its objects. h5py runs in a
    child process (a damaged file may kill it: that file counts as unreadable, and a new child goes on)."""
    answers = []
    while len(answers) < len(paths):
        rest = paths[len(answers):]
        proc = subprocess.run([sys.executable, "-c", PROBE], input="".join(f"{p}\n" for p in rest),
                              capture_output=True, text=True)
        got = [line == "unreadable" for line in proc.stdout.split()]
        answers += got
        if len(got) < len(rest):
            answers.append(True)
    return answers


# Edits that leave a file consistent as far as any check short of reading every record can tell: a table cut
# by whole rows looks like a table whose last molecules were never added (bins may hold more records than the
# table has rows: an update leaves the moved molecule's old record behind).
UNDETECTABLE = {"MoleculeDataTable shrunk"}


def data_regions(path):
    """Byte ranges of the file holding dataset values (the used part of each chunk or contiguous block)."""
    regions = []
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if not isinstance(obj, h5py.Dataset) or obj.size == 0:
                return
            used = obj.size * obj.dtype.itemsize
            if obj.chunks is None:
                regions.append((obj.id.get_offset(), min(used, obj.id.get_storage_size())))
                return
            for i in range(obj.id.get_num_chunks()):
                info = obj.id.get_chunk_info(i)
                compressed = bool(obj.compression)
                regions.append((info.byte_offset, info.size if compressed else min(info.size, used)))
        f.visititems(visit)
    return [(o, n) for o, n in regions if o is not None and n]


def make_corpus(folder: Path, pristine: Path):
    """[(case, category, path)] of every damaged copy."""
    data = pristine.read_bytes()
    length = len(data)
    cases = [("pristine", "pristine", pristine)]

    def add(case, category, content=None, edit=None):
        path = folder / f"case{len(cases):04d}.h5"
        if content is not None:
            path.write_bytes(content)
        else:
            shutil.copyfile(pristine, path)
            with h5py.File(path, "r+") as f:
                edit(f)
        cases.append((case, category, path))

    for name, edit in STRUCTURAL.items():
        add(name, "undetectable" if name in UNDETECTABLE else "structural", edit=edit)
    for name, edit in ROOT_BYTES.items():
        add(name, "structural", content=edit(data))
    # The dataspace size of the root's first attribute message: the library once handed back no text for
    # the magic number, and reading it killed the process. The library's own decoding of that message
    # (H5O__attr_decode, reached from H5Aexists) still reads past its buffer: a normal build survives it and
    # refuses the file, the sanitized build stops at the read. Until the root's object header is checked
    # before the library decodes it, that case runs in the normal build only.
    if not SANITIZED:
        add("magic-number attribute message garbled", "structural",
            content=at_signature(b"magic-number", -1, 0x7D)(data))
    for cut in sorted({0, 7, 8, 100, 512, 1024, 2048, 4096, length // 8, length // 4, length // 2,
                       3 * length // 4, length - 4096, length - 1}):
        add(f"truncated to {cut} bytes", "truncation", content=data[:cut])

    in_data = np.zeros(length, dtype=bool)
    for offset, size in data_regions(pristine):
        in_data[offset:offset + size] = True
    meta_positions, data_positions = np.flatnonzero(~in_data), np.flatnonzero(in_data)
    rng = random.Random(2024)
    for k in range(90):
        content = bytearray(data)
        flips = [int(meta_positions[rng.randrange(len(meta_positions))]) for _ in range(1 + k % 3)]
        for p in flips:
            content[p] ^= rng.randrange(1, 256)
        add(f"metadata bytes {flips} flipped", "flip", content=bytes(content))
    for k in range(40):
        content = bytearray(data)
        p = int(data_positions[rng.randrange(len(data_positions))])
        content[p] ^= 1 << rng.randrange(8)
        add(f"data byte {p} flipped", "flip", content=bytes(content))
    # The first KB holds the superblock and the root group (its header, link index and name heap). A flip
    # that leaves the root unreadable to h5py is damage that a reader can see, so it must be refused.
    first_kb = []
    for k in range(40):
        content = bytearray(data)
        p = rng.randrange(1024)
        content[p] ^= rng.randrange(1, 256)
        first_kb.append((f"first KB byte {p} flipped", folder / f"probe{k}.h5", bytes(content)))
        first_kb[-1][1].write_bytes(bytes(content))
    for (case, probe, content), unreadable in zip(first_kb, roots_unreadable([str(p) for _, p, _ in first_kb])):
        add(case, "structural" if unreadable else "flip", content=content)
        probe.unlink()

    add("empty file", "foreign", content=b"")
    add("text file", "foreign", content=b"ID,SMILES\nm1,CCO\n" * 20)
    foreign = folder / f"case{len(cases):04d}.h5"
    with h5py.File(foreign, "w") as f:
        f.create_dataset("MoleculeDataTable", data=np.arange(12).reshape(3, 4))
        f.attrs["magic-number"] = "something else"
    cases.append(("foreign HDF5 file", "foreign", foreign))
    magic_only = folder / f"case{len(cases):04d}.h5"
    with h5py.File(magic_only, "w") as f:
        f.attrs["magic-number"] = "kestrel-search-892167801775531034751912048751"
        f.create_dataset("MoleculeDataTable", data=np.zeros((2, 2)))
    cases.append(("magic number, nothing else", "foreign", magic_only))
    return cases


# ------------------------------------------------------------------------------------------------ the harness

def worker_env():
    """The workers' environment. Under the sanitizers, leaks are recorded with whole stacks (the library has no
    frame pointers, so the fast unwinder stops inside it): the suppressions of the library's own error paths on
    damaged files (scripts/lsan.supp) name functions deep in those stacks."""
    env = os.environ.copy()
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0:malloc_context_size=12"
    return env


def run_jobs(jobs, folder: Path):
    """Runs the jobs in workers; returns {job index: outcome}, where an outcome is the worker's JSON, or
    {"crash": returncode, "stderr": tail} or {"hang": seconds} for the job a worker died or stuck in."""
    job_file = folder / "jobs.json"
    job_file.write_text(json.dumps([[c, str(p), op] for c, p, op in jobs]))
    outcomes = {}
    start = 0
    while start < len(jobs):
        read_fd, write_fd = os.pipe()
        log = open(folder / f"worker{start}.log", "w+")
        proc = subprocess.Popen([sys.executable, str(WORKER), str(job_file), str(start), str(write_fd)],
                                stdout=subprocess.DEVNULL, stderr=log, pass_fds=(write_fd,), env=worker_env())
        os.close(write_fd)
        reader = os.fdopen(read_fd, "r")
        sel = selectors.DefaultSelector()
        sel.register(reader, selectors.EVENT_READ)
        current, deadline, next_start = None, None, len(jobs)
        while True:
            timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not sel.select(timeout):  # the job in progress overran its time
                proc.kill()
                proc.wait()
                outcomes[current] = {"hang": CASE_TIMEOUT}
                next_start = current + 1
                break
            line = reader.readline()
            if not line:  # the worker ended
                code = proc.wait()
                if current is not None:
                    log.seek(0)
                    outcomes[current] = {"crash": code, "stderr": log.read()[-2000:]}
                    next_start = current + 1
                elif code != 0:  # after its last job (a leak report at exit, say)
                    log.seek(0)
                    outcomes[("exit", start)] = {"crash": code, "stderr": log.read()[-2000:]}
                break
            kind, index, *rest = line.rstrip("\n").split(" ", 2)
            if kind == "START":
                current, deadline = int(index), time.monotonic() + CASE_TIMEOUT
            elif kind == "DONE":
                outcomes[int(index)] = json.loads(rest[0])
                current, deadline = None, None
        sel.close()
        reader.close()
        log.close()
        start = next_start
    return outcomes


def test_malformed_corpus_never_crashes_hangs_or_answers_wrong(tmp_path, capsys):
    pristine = make_pristine(tmp_path)
    cases = make_corpus(tmp_path, pristine)
    jobs = [(case, path, op) for case, _, path in cases for op in OPS]
    category = {case: cat for case, cat, _ in cases}
    outcomes = run_jobs(jobs, tmp_path)

    expected = {op: outcomes[i] for i, (case, _, op) in enumerate(jobs) if case == "pristine"}
    assert all("ok" in o for o in expected.values()), expected  # the operations work on the intact file

    crashes, hangs, wrong, unexpected_errors, differences = [], [], [], [], []
    refused = answered = 0
    for key, outcome in outcomes.items():
        if key not in range(len(jobs)):
            crashes.append((key, outcome))
            continue
        case, _, op = jobs[key]
        if "crash" in outcome:
            crashes.append((case, op, outcome["crash"], outcome["stderr"][-600:]))
        elif "hang" in outcome:
            hangs.append((case, op))
        elif "error" in outcome:
            refused += 1
            if outcome["error"] not in ALLOWED_ERRORS:
                unexpected_errors.append((case, op, outcome["error"], outcome["message"]))
        else:
            answered += 1
            if outcome["ok"] != expected[op]["ok"]:
                (wrong if category[case] in ("structural", "foreign") else differences).append((case, op))
    with capsys.disabled():
        print(f"\nmalformed corpus: {len(cases) - 1} damaged files x {len(OPS)} operations = "
              f"{len(jobs) - len(OPS)} runs; refused {refused}, answered {answered}; {len(crashes)} crashes, "
              f"{len(hangs)} hangs, {len(wrong)} wrong answers where the damage is detectable, "
              f"{len(differences)} changed answers after byte flips, truncations or edits that no check can see")
    assert crashes == []
    assert hangs == []
    assert wrong == [], "\n".join(map(str, wrong))
    assert unexpected_errors == []
    # A refusal is reported by its exception alone: the library prints no error stack of its own.
    printed = [log.name for log in tmp_path.glob("worker*.log") if "HDF5-DIAG" in log.read_text(errors="replace")]
    assert printed == []


# ------------------------------------------------------------------------------- refusals and their messages

@pytest.fixture(scope="module")
def intact(tmp_path_factory):
    return make_pristine(tmp_path_factory.mktemp("intact"))


@pytest.fixture
def damaged(intact, tmp_path):
    def make(edit):
        path = tmp_path / "damaged.h5"
        shutil.copyfile(intact, path)
        shutil.copyfile(intact.parent / "queries.json", tmp_path / "queries.json")
        with h5py.File(path, "r+") as f:
            edit(f)
        return str(path)
    return make


def engine(path, mode="memory"):
    e = kestrelLib.FPSearchEngineBase(path, mode)
    e.close()


def store(path, mode="r"):
    s = kestrelLib.FingerprintStore(path, mode=mode)
    s.close()


def smiles_of(mol, batch=False):
    def call(path):
        s = kestrelLib.FingerprintStore(path, mode="r")
        try:
            return kestrelLib.get_smiles_for_ids(s, [mol]) if batch else s.get_smiles_for_id(mol)
        finally:
            s.close()
    return call


def search(mode):
    def call(path):
        queries = json.loads((Path(path).parent / "queries.json").read_text())
        e = kestrelLib.FPSearchEngineBase(path, mode)
        try:
            return e._batch_search(queries["texts"], 0.3, 1000)
        finally:
            e.close()
    return call


@pytest.mark.parametrize("case, call, message", [
    # a rank-2 table once reached the Table API and smashed the stack
    ("MoleculeDataTable rank 2", store, r'"/MoleculeDataTable": it has 2 dimensions, not 1'),
    ("MoleculeDataTable without SMILES", store, r'"/MoleculeDataTable": its rows have 3 fields, not 4'),
    ("MoleculeDataTable grown", store, r'"/MoleculeDataTable": it claims 5040 elements but the file holds 1'),
    # a missing or short popcount list once hid bins from every search
    ("popCountArray deleted", store, r"popCountArray: bin popCountBin_\d+ exists but is not listed"),
    ("popCountArray short", store, r"popCountArray: bin popCountBin_\d+ exists but is not listed"),
    ("popCountArray extra", store, r"does not exist: popCountBin_50!"),
    ("popCountArray float64", store, r'"/popCountArray": it does not hold 32-bit signed integers'),
    # an ID length the records cannot have once cut IDs
    ("molIdMaxLength -1", store, r"impossible record geometry \(molIdMaxLength -1, molIdOffset 2"),
    ("molIdMaxLength 3", store, r"impossible record geometry \(molIdMaxLength 3, molIdOffset 2"),
    ("fpSize as text", store, r'attribute "fpSize" of "/": it is not a single integer'),
    # retyped member or representative data was converted by the library and scored wrongly
    ("fpArrayInCluster float64", engine, r'fpArrayInCluster": it does not hold 64-bit unsigned integers'),
    ("fpArrayInCluster int32", engine, r'fpArrayInCluster": it does not hold 64-bit unsigned integers'),
    ("clusterFP int8", lambda p: engine(p, "disk"), r'clusterFP": it does not hold 64-bit unsigned'),
    ("clusterFP popcount word huge", engine, r"representative 0 of \"clusterFP\" has popcount word 1000000"),
    ("member bit flipped", engine, r"member record 0 has popcount \d+ and \d+ bits"),
    ("cfpData grown", lambda p: kestrelLib.FingerprintStore(p, mode="a").redo_clustering_write(0.3),
     r'cfpData": it claims \d+ elements but the file holds 1 of its chunks'),
    ("bin as dataset", lambda p: engine(p, "disk"), r'popCountBin_\d+": it is not a group'),
    ("cfpData as group", lambda p: kestrelLib.FingerprintStore(p, mode="a").redo_clustering_write(0.3),
     r'cfpData": it is not a dataset'),
    ("row popcount negative", lambda p: kestrelLib.FingerprintStore(p).get_smiles_for_id("m0"),
     r"the row of 'm0' has popcount -5"),
    # a row that disagrees with its bin once read as '' or as another molecule's SMILES
    ("row popcount 0", smiles_of("m0"), r"""the row of 'm0' has popcount 0, which has no bin in "popCountArray" """),
    ("row popcount 0", smiles_of("m0", batch=True), r"the row of 'm0' has popcount 0, which has no bin"),
    ("row popcount of another bin", smiles_of("m0"),
     r"the row of 'm0' points at a record of popCountBin_12 \(word 0\) that holds another ID"),
    ("row fpIndex at another record", smiles_of("m0", batch=True),
     r"the row of 'm0' points at a record of popCountBin_10 \(word 5\) that holds another ID"),
    ("row fpIndex off record", smiles_of("m0"), r"the row of 'm0' has fpIndex 1, not the start of a record of 5"),
    ("row fpIndex huge", smiles_of("m0", batch=True), r"has fpIndex 1000000000000, not the start of a record"),
    ("row SMILES unterminated", smiles_of("m7"), r"the row of 'm7' has no terminating zero in its SMILES field"),
    ("row ID too long", smiles_of("m7"), r"it sends ID 'm7' to row \d+, which holds ID 'm7x{61}'"),
    ("row ID too long", smiles_of("m7", batch=True), r"it sends ID 'm7' to row \d+, which holds ID 'm7x{61}'"),
    ("row ID unterminated, no index", smiles_of("m0"),
     r'"MoleculeDataTable": row \d+ has no terminating zero in its ID field'),
    # an index ID without its zero, or longer than any stored ID, once hid the molecule: its SMILES read as ''
    ("MolIdIndexTable ID unterminated", smiles_of("m7"),
     r'"MolIdIndexTable": row \d+ has no terminating zero in its ID field'),
    ("MolIdIndexTable ID too long", smiles_of("m7", batch=True),
     r'"MolIdIndexTable": row \d+ holds an ID of 63 bytes, but IDs of this store have at most 15'),
    ("MolIdIndexTable ID twice", smiles_of("m19", batch=True), r"ID 'm19' is listed with two rows"),
    # member ID words without a zero byte once answered a made-up ID
    ("member ID words unterminated", search("memory"), r"its ID words hold no terminating zero within 16 bytes"),
    ("member ID words unterminated", search("disk"), r"its ID words hold no terminating zero within 16 bytes"),
    # a clustered bin without its clusters once dropped its hits silently
    ("clusters deleted", store, r'popCountBin_10: its clustering completed \(it has "innerClusteringThreshold"\) '
                                r'but "clusters" is missing'),
    ("clusters deleted", lambda p: store(p, "a"), r'popCountBin_10: .* but "clusters" is missing'),
    ("clusters deleted in every bin", search("disk"), r'popCountBin_\d+: .* but "clusters" is missing'),
    ("clusterIDs deleted", store, r'popCountBin_10: .* but "clusterIDs" is missing'),
])
def test_damage_is_refused_naming_the_object(damaged, case, call, message):
    path = damaged(STRUCTURAL[case])
    with pytest.raises(RuntimeError, match=message) as info:
        call(path)
    # (a refused write also says that the call was undone)
    assert "There are inconsistencies in h5 file. Please rebuild the file!" in str(info.value)


def test_untrusted_index_copy_is_replaced_and_lookups_stay_right(damaged):
    """A rank-2 ID index is not read by the Table API: lookups scan the table, and a writable store saves a
    sound copy in its place."""
    path = damaged(STRUCTURAL["MolIdIndexTable rank 2"])
    s = kestrelLib.FingerprintStore(path, mode="a")
    assert [s.get_smiles_for_id(m) for m in ["m0", "m39"]] == ["Cm0", "Cm39"]
    s.close()
    with h5py.File(path, "r") as f:
        assert f["MolIdIndexTable"].shape == (40,)
        assert {r["ID"].decode(): int(r["index"]) for r in f["MolIdIndexTable"][()]}.keys() == \
            {f"m{i}" for i in range(40)}


@pytest.mark.parametrize("case", ROOT_BYTES)
def test_root_that_h5py_cannot_read_is_refused(intact, tmp_path, case):
    path, probe = tmp_path / "damaged.h5", tmp_path / "probe.h5"
    for p in (path, probe):
        p.write_bytes(ROOT_BYTES[case](intact.read_bytes()))
    assert roots_unreadable([str(probe)]) == [True]
    for call in [store, lambda p: engine(p, "memory"), lambda p: engine(p, "disk")]:
        with pytest.raises(RuntimeError, match=r'Inconsistent data in "/": its link') as info:
            call(str(path))
        assert str(info.value).endswith("There are inconsistencies in h5 file. Please rebuild the file!")
    with pytest.raises(RuntimeError):  # (the library itself may refuse to open such a file for writing)
        store(str(path), "a")


@pytest.mark.parametrize("content", [b"", b"not an hdf5 file\n" * 10])
def test_empty_and_foreign_files_are_refused(tmp_path, content):
    path = tmp_path / "x.h5"
    path.write_bytes(content)
    for mode in ["r", "a"]:
        with pytest.raises(RuntimeError, match="is not an HDF5 file"):
            kestrelLib.FingerprintStore(str(path), mode=mode)
    with pytest.raises(RuntimeError, match="is not an HDF5 file"):
        kestrelLib.FPSearchEngineBase(str(path), "memory")


def test_sound_files_next_to_the_checks_are_answered(tmp_path):
    """States the checks must tell from damage: a clustered bin whose every molecule moved away keeps its
    threshold attribute without clusters; a fingerprint without a set bit has a row of popcount 0 in bin 0;
    a bin appended after the last clustering has never been clustered. Answers are checked against a brute
    force over the fingerprints."""
    rng = np.random.default_rng(5)

    def fp(pop):
        bits = np.zeros(BITS, dtype=bool)
        bits[rng.choice(BITS, pop, replace=False)] = True
        return bits

    mols = {f"b{k}": fp(10) for k in range(6)} | {f"a{k}": fp(20) for k in range(4)} | {"zero": fp(0)}
    path = str(tmp_path / "sound.h5")
    s = kestrelLib.FingerprintStore(path, mode="w", fpSize=BITS, cluster_threshold=0.45)
    s.append_fingerprints([(m, text(b), f"S{m}") for m, b in mols.items()])
    s.perform_clustering_write()
    s.close()
    s = kestrelLib.FingerprintStore(path, mode="a")
    moved = {f"a{k}": fp(15) for k in range(4)}  # every molecule of bin 20 moves to bin 15
    s.update_fingerprints([(m, text(b), f"S{m}") for m, b in moved.items()])
    s.perform_clustering_write()
    late = {f"c{k}": fp(30) for k in range(3)}
    s.append_fingerprints([(m, text(b), f"S{m}") for m, b in late.items()])
    s.close()
    mols |= moved | late
    with h5py.File(path, "r") as f:
        bins = f["popCountBins"]
        assert "innerClusteringThreshold" in bins["popCountBin_20"].attrs and "clusters" not in bins["popCountBin_20"]
        assert "innerClusteringThreshold" not in bins["popCountBin_30"].attrs
        assert f["MoleculeDataTable"][()]["popcount"][list(f["MoleculeDataTable"]["ID"]).index(b"zero")] == 0

    s = kestrelLib.FingerprintStore(path, mode="r")
    try:
        ids = sorted(mols)
        assert kestrelLib.get_smiles_for_ids(s, ids + ["absent"]) == [f"S{m}" for m in ids] + [None]
        # a fingerprint without a set bit reads as absent through the single look-up
        assert [s.get_smiles_for_id(m) for m in ids] == ["" if m == "zero" else f"S{m}" for m in ids]
    finally:
        s.close()
    # Queries of at most 15 bits score at most 15/30 against the never-clustered bin 30 (how such rows are
    # searched is not the subject here): threshold 0.55 keeps them out of the brute force.
    near_b3 = mols["b3"].copy()
    near_b3[np.flatnonzero(near_b3)[0]], near_b3[np.flatnonzero(~near_b3)[0]] = False, True
    queries = [mols["b0"], mols["a1"], near_b3]
    expected = []
    for q in queries:
        scores = {m: (q & b).sum() / (q | b).sum() for m, b in mols.items() if (q | b).any()}
        expected.append(sorted((m, round(float(v), 5)) for m, v in scores.items() if v >= 0.55))
    assert max(q.sum() for q in queries) <= 15 and all(expected)
    for mode in ["memory", "disk"]:
        e = kestrelLib.FPSearchEngineBase(path, mode)
        try:
            hits = e._batch_search([text(q) for q in queries], 0.55, 1000)
        finally:
            e.close()
        assert [sorted((m, round(v, 5)) for m, v in h) for h in hits] == expected, mode


def test_cli_refuses_damage_in_one_error(tmp_path):
    """Through `kestrel` in its own process: a search that needs a damaged row's SMILES, or a bin whose
    clusters are gone, ends with the broken-file error and no hit lines (before, the hit came with an empty
    SMILES, or the bin's hits were missing)."""
    from test_cli import DATA, run

    source = tmp_path / "mols.smi"
    lines = Path(DATA).read_text().splitlines()[:41]
    source.write_text("\n".join(lines) + "\n")
    smiles, mol = lines[1].split()
    db = tmp_path / "db.h5"
    r = run("build", source, "-o", db, "--quiet")
    assert r.returncode == 0, r.stderr
    r = run("search", db, smiles, "-t", "1.0")
    assert r.returncode == 0 and f"{mol}\t1.0" in r.stdout and smiles in r.stdout, (r.stdout, r.stderr)

    row = tmp_path / "row.h5"
    shutil.copyfile(db, row)
    with h5py.File(row, "r+") as f:
        set_row(mol, "popcount", lambda v: 0)(f)
    clusters = tmp_path / "clusters.h5"
    shutil.copyfile(db, clusters)
    with h5py.File(clusters, "r+") as f:
        del f[f"{first_bin(f)}/clusters"]
    for path, command, message in [(row, "search", rf"the row of '{mol}' has popcount 0"),
                                   (clusters, "search", r'popCountBin_\d+: .* but "clusters" is missing'),
                                   (clusters, "info", r'popCountBin_\d+: .* but "clusters" is missing')]:
        r = run(command, path, *([smiles, "-t", "1.0"] if command == "search" else []))
        assert r.returncode == 1 and r.stdout == "", (command, r.stdout, r.stderr)
        assert re.search(r"^kestrel: error: .*" + message, r.stderr), r.stderr
        assert r.stderr.rstrip().endswith("Please rebuild the file!") and "Traceback" not in r.stderr
