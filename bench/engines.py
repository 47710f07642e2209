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

import json
import sys
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
NO_LIMIT = 2**31 - 1

# The brute-force scan is the tests' reference (tests/reference.py, checked there).
sys.path.insert(0, str(BENCH_DIR.parent / "tests"))
from reference import BruteForce  # noqa: E402


class _Plain:
    """An adapter whose search already returns (rows, scores)."""

    def convert(self, raw):
        return raw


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
