"""The engines the benchmark drives, behind one small interface.

Each adapter loads its database in its constructor and answers
    search(q, threshold, limit)        -> the engine's own result (what its user gets; this call is timed)
    batch(qs, threshold, limit)        -> one such result per query
    convert(result)                    -> (rows int64, scores float32), best first (not timed)
where q indexes the benchmark's query set and rows are MOSES row numbers (the "MOSES_<row>" IDs). `limit`
None means no limit. Every adapter runs in its own worker process (run_bench.py --worker), so that its peak
memory is its own.
"""
from __future__ import annotations

import ctypes
import json
import os
import subprocess
import threading
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
NO_LIMIT = 2**31 - 1


def scores_from_counts(common, union) -> np.ndarray:
    """The score rule: the correctly rounded float32 of common / union (one IEEE single division of two
    integers, both exact in float32), 0 where union is 0."""
    common = np.asarray(common, dtype=np.float32)
    union = np.asarray(union, dtype=np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = common / union
    return np.where(union == 0, np.float32(0), s).astype(np.float32)


# ---- the C++ brute-force scan ----

def build_bruteforce() -> Path:
    """Compiles bruteforce.cpp (g++ -O3 -mpopcnt) into bench/.cache/bruteforce-<hash of the source>.so, once
    per source: the cache is shared between work trees, and a library built from another version of the
    source (another signature) must never be loaded by this one."""
    import hashlib

    src = BENCH_DIR / "bruteforce.cpp"
    digest = hashlib.sha256(src.read_bytes()).hexdigest()[:12]
    out = BENCH_DIR / ".cache" / f"bruteforce-{digest}.so"
    out.parent.mkdir(parents=True, exist_ok=True)
    if not out.exists():
        tmp = out.with_suffix(f".so.{os.getpid()}.tmp")
        # Without a preloaded sanitizer runtime (the sanitized test run sets LD_PRELOAD): the compiler's own
        # leaks would fail the build.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run(["g++", "-O3", "-mpopcnt", "-std=c++17", "-shared", "-fPIC", "-o", str(tmp), str(src)],
                       check=True, env=env)
        tmp.replace(out)
    return out


_I64P = ctypes.POINTER(ctypes.c_int64)


def _p(a: np.ndarray):
    return a.ctypes.data_as(ctypes.c_void_p)


class BruteForceLib:
    def __init__(self):
        lib = ctypes.CDLL(str(build_bruteforce()))
        vp, i64, i32, u32, f32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_uint32, ctypes.c_float
        lib.bf_all_scores.argtypes = [vp, vp, i64, i32, vp, u32, vp]
        lib.bf_all_scores.restype = None
        lib.bf_threshold.argtypes = [vp, vp, vp, i32, i32, vp, vp, i64, f32, vp, vp, i64, vp, vp]
        lib.bf_threshold.restype = i64
        lib.bf_topk.argtypes = [vp, vp, vp, i32, i32, vp, vp, i64, f32, i32, vp, vp, vp, vp]
        lib.bf_topk.restype = None
        self.lib = lib

    def all_scores(self, words: np.ndarray, pc: np.ndarray, q: np.ndarray, qpc: int):
        out = np.empty(len(words), dtype=np.float32)
        self.lib.bf_all_scores(_p(words), _p(pc), len(words), words.shape[1], _p(q), qpc, _p(out))
        return out


class _Plain:
    """An adapter whose search already returns (rows, scores)."""

    def convert(self, raw):
        return raw


class BruteForce(_Plain):
    """The plain C++ scan of every record of the candidate popcount bins (no clusters, no pruning beyond the
    popcount bound): the floor that any engine without pruning is held to."""
    name = "brute force C++"
    times_inside = True  # elapsed times come from the C++ clock, without the ctypes call around them

    def __init__(self, wd: Path, queries: np.ndarray, bits: int):
        self.bf = BruteForceLib()
        words = np.load(wd / "words.npy")
        pc = np.load(wd / "pc.npy")
        rows = np.load(wd / "rows.npy")
        order = np.argsort(pc, kind="stable")
        self.words = np.ascontiguousarray(words[order])
        self.pc = np.ascontiguousarray(pc[order])
        self.rows = rows[order]
        self.bits = bits
        self.bin_start = np.searchsorted(self.pc, np.arange(bits + 2)).astype(np.int64)
        self.queries = queries
        self.qpc = np.array([int(np.unpackbits(q.view(np.uint8)).sum()) for q in queries], dtype=np.uint32)
        self.local = threading.local()
        self.last_ns = 0

    def _buffers(self, k: int):
        loc = self.local
        if getattr(loc, "size", -1) < k:
            loc.idx = np.empty(k, dtype=np.int64)
            loc.score = np.empty(k, dtype=np.float32)
            loc.size = k
        return loc.idx, loc.score

    def search(self, q, threshold, limit):
        n = len(self.words)
        lib = self.bf.lib
        qv = self.queries[q:q + 1]
        qpc = self.qpc[q:q + 1]
        ns = np.zeros(1, dtype=np.int64)
        if limit is None:
            idx, score = self._buffers(n)
            start = np.zeros(2, dtype=np.int64)
            tot = lib.bf_threshold(_p(self.words), _p(self.pc), _p(self.bin_start), self.bits, self.words.shape[1],
                                   _p(qv), _p(qpc), 1, threshold, _p(idx), _p(score), n,
                                   _p(start), _p(ns))
            if tot < 0:
                raise RuntimeError("brute-force buffer too small")
            res = (self.rows[idx[:tot]], score[:tot].copy())
        else:
            idx = np.empty(limit, dtype=np.int64)
            score = np.empty(limit, dtype=np.float32)
            cnt = np.zeros(1, dtype=np.int64)
            lib.bf_topk(_p(self.words), _p(self.pc), _p(self.bin_start), self.bits, self.words.shape[1],
                        _p(qv), _p(qpc), 1, threshold, limit, _p(idx), _p(score), _p(cnt), _p(ns))
            m = int(cnt[0])
            res = (self.rows[idx[:m]], score[:m])
        self.local.last_ns = int(ns[0])
        return res

    def elapsed_of_last(self):
        return self.local.last_ns / 1e9

    def batch(self, qs, threshold, limit):
        return [self.search(q, threshold, limit) for q in qs]


# ---- kestrelLib ----

def _kestrel_rows(hits):
    rows = np.fromiter((int(i[6:]) for i, _ in hits), dtype=np.int64, count=len(hits))
    scores = np.fromiter((s for _, s in hits), dtype=np.float32, count=len(hits))
    return rows, scores


class Kestrel:
    """Timed: the `_search` / `_batch_search` call alone; reading our row numbers out of the IDs is not."""
    def __init__(self, wd: Path, queries: np.ndarray, bits: int, mode: str):
        import kestrelLib

        self.name = f"kestrelLib {mode}"
        self.engine = kestrelLib.FPSearchEngineBase(str(wd / "kestrel.h5"), mode=mode)
        self.texts = query_texts(queries, bits)

    def search(self, q, threshold, limit):
        return self.engine._search(self.texts[q], threshold, NO_LIMIT if limit is None else limit)

    def convert(self, raw):
        return _kestrel_rows(raw)

    def batch(self, qs, threshold, limit):
        return self.engine._batch_search([self.texts[q] for q in qs], threshold, NO_LIMIT if limit is None else limit)


def query_texts(queries: np.ndarray, bits: int) -> list[str]:
    """Bit strings of uint64 query words (character 64k + m = bit 63 - m of word k)."""
    packed = queries.astype(">u8").view(np.uint8).reshape(len(queries), bits // 8)
    raw = (np.unpackbits(packed, axis=1) + ord("0")).tobytes().decode("ascii")
    return [raw[i * bits:(i + 1) * bits] for i in range(len(queries))]


# ---- FPSim2 ----

def build_fpsim2(path: Path, words: np.ndarray, pc: np.ndarray, rows: np.ndarray, bits: int, radius: int) -> None:
    """Writes an FPSim2 database (its PyTables layout and its own popcount sort) holding exactly our
    fingerprints, with the MOSES row as fp_id, so that both engines search the same bits."""
    import rdkit
    import tables as tb
    from FPSim2.io.backends.pytables import create_schema, sort_db_file, __version__ as fpsim2_version

    nw = bits // 64
    particle = create_schema(bits)
    filters = tb.Filters(complib="blosc2", complevel=9, fletcher32=False)
    params = {"radius": radius, "fpSize": bits, "countSimulation": False, "includeChirality": False,
              "useBondTypes": True, "onlyNonzeroInvariants": False, "includeRingMembership": True,
              "includeRedundantEnvironments": False}
    with tb.open_file(str(path), mode="w") as f:
        table = f.create_table(f.root, "fps", particle, "Table storing fps", filters=filters)
        rec = np.zeros(len(words), dtype=table.dtype)
        rec["fp_id"] = rows
        for k in range(nw):
            rec[f"f{k + 1}"] = words[:, k]
        rec["popcnt"] = pc
        for i in range(0, len(rec), 100_000):
            table.append(rec[i:i + 100_000])
        config = f.create_vlarray(f.root, "config", atom=tb.ObjectAtom())
        for item in ("Morgan", params, rdkit.__version__, fpsim2_version):
            config.append(item)
        table.cols.popcnt.create_index(kind="full")
    sort_db_file(str(path))


class FPSim2:
    """Timed: the search call, which returns FPSim2's numpy result array."""
    def __init__(self, wd: Path, queries: np.ndarray, bits: int, on_disk: bool):
        from FPSim2 import FPSim2Engine
        from rdkit import DataStructs

        self.name = "FPSim2 disk" if on_disk else "FPSim2 memory"
        self.on_disk = on_disk
        self.engine = FPSim2Engine(str(wd / "fpsim2.h5"), in_memory_fps=not on_disk)
        self.qfps = [DataStructs.CreateFromBitString(t) for t in query_texts(queries, bits)]

    def search(self, q, threshold, limit):
        e = self.engine
        if limit is None:
            f = e.on_disk_similarity if self.on_disk else e.similarity
            r = f(self.qfps[q], threshold, n_workers=1)
        else:
            f = e.on_disk_top_k if self.on_disk else e.top_k
            r = f(self.qfps[q], limit, threshold, n_workers=1)
        return r

    def convert(self, raw):
        return raw["mol_id"].astype(np.int64), raw["coeff"].astype(np.float32)

    def batch(self, qs, threshold, limit):
        return [self.search(q, threshold, limit) for q in qs]


# ---- RDKit ----

class RDKitBulk(_Plain):
    name = "RDKit Bulk"

    def __init__(self, wd: Path, queries: np.ndarray, bits: int):
        from rdkit import DataStructs

        self.DataStructs = DataStructs
        words = np.load(wd / "words.npy", mmap_mode="r")
        self.rows = np.load(wd / "rows.npy")
        self.fps = []
        for i in range(0, len(words), 50_000):
            self.fps.extend(DataStructs.CreateFromBitString(t) for t in query_texts(np.asarray(words[i:i + 50_000]), bits))
        self.qfps = [DataStructs.CreateFromBitString(t) for t in query_texts(queries, bits)]

    def search(self, q, threshold, limit):
        sims = np.asarray(self.DataStructs.BulkTanimotoSimilarity(self.qfps[q], self.fps))
        idx = np.nonzero(sims >= threshold)[0]
        if limit is not None and len(idx) > limit:
            idx = idx[np.argpartition(-sims[idx], limit - 1)[:limit]]
        idx = idx[np.argsort(-sims[idx], kind="stable")]
        return self.rows[idx], sims[idx].astype(np.float32)

    def batch(self, qs, threshold, limit):
        return [self.search(q, threshold, limit) for q in qs]


def make_engine(kind: str, wd: Path, queries: np.ndarray, bits: int):
    if kind == "kestrel-memory":
        return Kestrel(wd, queries, bits, "memory")
    if kind == "kestrel-disk":
        return Kestrel(wd, queries, bits, "disk")
    if kind == "fpsim2-memory":
        return FPSim2(wd, queries, bits, on_disk=False)
    if kind == "fpsim2-disk":
        return FPSim2(wd, queries, bits, on_disk=True)
    if kind == "rdkit":
        return RDKitBulk(wd, queries, bits)
    if kind == "bruteforce":
        return BruteForce(wd, queries, bits)
    raise ValueError(f"unknown engine {kind!r}")


ENGINES = ["kestrel-memory", "kestrel-disk", "fpsim2-memory", "fpsim2-disk", "rdkit", "bruteforce"]
LABELS = {"kestrel-memory": "kestrelLib memory", "kestrel-disk": "kestrelLib disk",
          "fpsim2-memory": "FPSim2 memory", "fpsim2-disk": "FPSim2 disk", "rdkit": "RDKit Bulk",
          "bruteforce": "brute force C++"}


def dump_json(path: Path, obj) -> None:
    path.write_text(json.dumps(obj, indent=1))
