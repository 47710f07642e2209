"""Brute-force references that search results are checked against: the C++ scan of every record
(bruteforce.cpp, loaded with ctypes), the score rule in numpy, and the checker that compares one search's hits
with the reference scores. The tests check these (tests/test_bench_reference.py) and the benchmarks under bench/
use them."""
from __future__ import annotations

import ctypes
import os
import subprocess
import threading
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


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
    """Compiles bruteforce.cpp (g++ -O3 -mpopcnt) into tests/.cache/bruteforce-<hash of the source>.so, once
    per source: a library built from another version of the source (another signature) must never be loaded
    by this one."""
    import hashlib

    src = HERE / "bruteforce.cpp"
    digest = hashlib.sha256(src.read_bytes()).hexdigest()[:12]
    out = HERE / ".cache" / f"bruteforce-{digest}.so"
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


class BruteForce:
    """The plain C++ scan of every record of the candidate popcount bins (no clusters, no pruning beyond the
    popcount bound): the floor that any engine without pruning is held to. It answers like the benchmark's
    engine adapters (bench/engines.py): search(q, threshold, limit) -> (rows, scores), best first."""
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

    def convert(self, raw):
        return raw

    def elapsed_of_last(self):
        return self.local.last_ns / 1e9

    def batch(self, qs, threshold, limit):
        return [self.search(q, threshold, limit) for q in qs]


# ---- checking a search's hits ----

def check_hits(ref: np.ndarray, rows_all: np.ndarray, rows: np.ndarray, scores: np.ndarray, threshold: float,
               limit: int | None, tol: float = 0.0, memo: dict | None = None) -> list[str]:
    """Problems with one search's hits against the brute-force scores `ref` of the same query (ref[i] is the
    score of molecule rows_all[i]; rows_all ascending). tol = 0 demands bit-identical float32 scores and the
    exact hit set; a peer computing its scores another way is held to |difference| <= tol, and molecules whose
    reference score lies within tol of the threshold may go either way.
    limit None: the hits are all molecules scoring >= threshold. Else the list holds at most `limit` hits and
    its scores are the reference's top min(limit, n) scores (which of equal scores at the cut are returned may
    differ). `memo` (one dict per query) keeps what several searches of one query share."""
    t = np.float32(threshold)
    memo = {} if memo is None else memo
    problems = []
    rows = np.asarray(rows, dtype=np.int64)
    scores = np.asarray(scores, dtype=np.float32)
    pos = np.searchsorted(rows_all, rows)
    known = (pos < len(rows_all)) & (rows_all[np.minimum(pos, len(rows_all) - 1)] == rows)
    if not known.all():
        return [f"unknown molecule rows {rows[~known][:5].tolist()}"]
    if len(np.unique(pos)) != len(pos):
        problems.append(f"{len(pos) - len(np.unique(pos))} molecules returned twice")
    want = ref[pos]
    bad = np.abs(scores - want) > tol if tol else scores != want
    if bad.any():
        i = int(np.nonzero(bad)[0][0])
        problems.append(f"{int(bad.sum())} wrong scores, e.g. MOSES_{rows[i]}: {scores[i]!r} != {want[i]!r}")
    if (scores < t - tol).any():
        problems.append(f"{int((scores < t - tol).sum())} hits below the threshold")
    if len(scores) > 1 and (np.diff(scores) > tol).any():
        problems.append("hits not sorted best first")
    if limit is None:
        key = ("expected", float(t), tol)
        if key not in memo:
            memo[key] = np.nonzero(ref >= t + tol)[0]  # must be returned
        expected = memo[key]
        missing = np.setdiff1d(expected, pos)
        if len(missing):
            problems.append(f"{len(missing)} of {len(expected)} hits missing, e.g. MOSES_{rows_all[missing[0]]} "
                            f"(score {ref[missing[0]]!r})")
        extra = pos[ref[pos] < t - tol]
        if len(extra):
            problems.append(f"{len(extra)} molecules returned that do not reach the threshold")
    else:
        key = ("top", float(t), tol)
        if key not in memo or len(memo[key][0]) < limit:
            above = ref[ref >= t]
            k = min(max(limit, 1000), len(above))
            top = -np.sort(-np.partition(above, len(above) - k)[len(above) - k:]) if k else above[:0]
            memo[key] = (top, int(np.count_nonzero(ref >= t + tol)))
        top, n_sure = memo[key]
        m = min(limit, len(top))
        if len(rows) > limit:
            problems.append(f"{len(rows)} hits for limit {limit}")
        if len(rows) < (m if not tol else min(limit, n_sure)):
            problems.append(f"{len(rows)} hits, expected at least {m}")
        else:
            top_ref = top[:m]
            top_got = np.sort(scores)[::-1][:m]
            if len(top_got) == len(top_ref):
                diff = np.abs(top_got - top_ref) > tol if tol else top_got != top_ref
                if diff.any():
                    i = int(np.nonzero(diff)[0][0])
                    problems.append(f"top-{m} scores differ at rank {i}: {top_got[i]!r} vs {top_ref[i]!r}")
    return problems


_POP8 = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def _byte_popcounts(packed: np.ndarray) -> np.ndarray:
    return _POP8[packed].sum(axis=1, dtype=np.uint32)


def numpy_scores(words: np.ndarray, pc: np.ndarray, q: np.ndarray) -> np.ndarray:
    """An independent reference for the C++ one: numpy byte popcounts, and the score as the float32 nearest
    to the exact fraction (float64 division, then rounding to float32: for integers this small the double
    rounding cannot land on a float32 tie, so this is the correctly rounded value)."""
    common = _byte_popcounts(np.bitwise_and(words, q).view(np.uint8)).astype(np.int64)
    qpc = int(_byte_popcounts(q.view(np.uint8).reshape(1, -1))[0])
    union = qpc + pc.astype(np.int64) - common
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(union == 0, 0.0, common / union).astype(np.float32)
