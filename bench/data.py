"""Real molecules for the benchmark: the MOSES sets, their RDKit Morgan fingerprints, and a disk cache.

Source: the data files shipped inside the PyPI package ``molsets`` 0.3.1 (taken with ``pip download --no-deps``,
never installed or imported): moses/dataset/data/train.csv.gz, test.csv.gz and test_scaffolds.csv.gz, one SMILES
per line under the header "SMILES". The sets carry no IDs of their own, so molecule row r (0-based, counted over
train, then test, then test_scaffolds) gets the ID "MOSES_<r>".

Fingerprints: RDKit Morgan, radius 2, 1024 bits (2048 as an option), computed over 2 processes and cached under
bench/.cache/ as packed bits (numpy .npy) plus the rows and SMILES, so reruns skip RDKit.

Packing: row i of a packed array holds the fingerprint's bits as bytes, most significant bit first, so that
character j of the bit string is bit 7 - j % 8 of byte j // 8. ``words()`` turns it into native 64-bit words in
which character 64k + m is bit 63 - m of word k: the compact record layout of the fingerprint words.
"""
from __future__ import annotations

import gzip
import json
import os
import platform
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
CACHE_DIR = BENCH_DIR / ".cache"
DATA_DIR = BENCH_DIR / "data"
sys.path.insert(0, str(BENCH_DIR.parent / "tests"))
from moses_source import MOLSETS_VERSION, read_moses_smiles  # noqa: E402  (the tests' MOSES reader)

QUICK_SIZE = 100_000
SAMPLE_SEED = 20240607  # fixed, so that every run of a size draws the same molecules
MORGAN_RADIUS = 2


def cpu_model() -> str:
    """The processor's model name, as every benchmark table names it."""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def clusters_digest(path: Path) -> str:
    """SHA-256 over every bin's threshold attribute and its three cluster datasets (dtype, shape, chunks and
    bytes), read with h5py: equal digests mean the same clusters in the same layout."""
    import hashlib

    import h5py

    h = hashlib.sha256()
    with h5py.File(path, "r") as f:
        for name in sorted(f["popCountBins"]):
            b = f["popCountBins"][name]
            h.update(f"{name}:{b.attrs.get('innerClusteringThreshold')!r}".encode())
            for d in ("clusterIDs", "clusterFP", "fpArrayInCluster"):
                if "clusters" in b and d in b["clusters"]:
                    ds = b["clusters"][d]
                    h.update(f"{d}:{ds.dtype.str}:{ds.shape}:{ds.chunks}".encode())
                    h.update(ds[:].tobytes())
    return h.hexdigest()


def rss_bytes() -> int:
    """This process's resident set, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def select_rows(total: int, size: int | None) -> np.ndarray:
    """The rows of a benchmark of `size` molecules (all rows when size is None or >= total): a fixed-seed
    uniform sample, in row order, so that a quick run sees the same mixture of the three sets as a full one."""
    if size is None or size >= total:
        return np.arange(total, dtype=np.int64)
    rng = np.random.default_rng(SAMPLE_SEED)
    return np.sort(rng.choice(total, size=size, replace=False)).astype(np.int64)


# ---- RDKit fingerprints (worker processes) ----

_GEN = None


def _init_worker(bits: int) -> None:
    global _GEN
    from rdkit import RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    _GEN = rdFingerprintGenerator.GetMorganGenerator(radius=MORGAN_RADIUS, fpSize=bits)


def _fp_chunk(args):
    """(packed bits, ok mask) for one chunk of SMILES; a SMILES RDKit cannot parse gets ok = False."""
    smiles, bits = args
    from rdkit import Chem

    out = np.zeros((len(smiles), bits // 8), dtype=np.uint8)
    ok = np.zeros(len(smiles), dtype=bool)
    for i, s in enumerate(smiles):
        mol = Chem.MolFromSmiles(s)
        if mol is None:
            continue
        out[i] = np.packbits(_GEN.GetFingerprintAsNumPy(mol).astype(np.uint8))
        ok[i] = True
    return out, ok


def compute_fingerprints(smiles: list[str], bits: int, processes: int = 2, chunk: int = 2000):
    """Packed Morgan fingerprints of `smiles` over `processes` worker processes: (packed, ok, seconds)."""
    import multiprocessing as mp

    t0 = time.perf_counter()
    parts = [(smiles[i:i + chunk], bits) for i in range(0, len(smiles), chunk)]
    packed = np.zeros((len(smiles), bits // 8), dtype=np.uint8)
    ok = np.zeros(len(smiles), dtype=bool)
    ctx = mp.get_context("fork")
    with ctx.Pool(processes, initializer=_init_worker, initargs=(bits,)) as pool:
        for n, (p, o) in enumerate(pool.imap(_fp_chunk, parts)):
            packed[n * chunk:n * chunk + len(p)] = p
            ok[n * chunk:n * chunk + len(o)] = o
            if n % 100 == 99:
                print(f"[data]   {min((n + 1) * chunk, len(smiles)):,} / {len(smiles):,} fingerprints", flush=True)
    return packed, ok, time.perf_counter() - t0


def rdkit_rate(smiles: list[str], bits: int, sample: int = 5000) -> float:
    """Molecules per CPU-second of RDKit parsing SMILES and computing the Morgan fingerprint on one core,
    measured now on the first `sample` molecules (so that the build figures sit next to a same-run RDKit figure)."""
    _init_worker(bits)
    sub = smiles[:sample]
    t0 = time.thread_time()
    _fp_chunk((sub, bits))
    return len(sub) / (time.thread_time() - t0)


# ---- the data set ----

@dataclass
class FingerprintSet:
    bits: int
    rows: np.ndarray        # int64 MOSES row of each molecule
    packed: np.ndarray      # uint8 (n, bits/8), see the module docstring
    smiles: list[str]
    source: str             # how the set was made, for every result
    fp_seconds: float       # wall time RDKit took to compute the cached fingerprints
    fp_processes: int
    fp_count: int           # how many fingerprints that was (the full set when this one was cut from it)

    def __len__(self) -> int:
        return len(self.rows)

    def ids(self, idx=None) -> list[str]:
        rows = self.rows if idx is None else self.rows[idx]
        return [f"MOSES_{r}" for r in rows.tolist()]

    def words(self) -> np.ndarray:
        return words(self.packed)

    def popcounts(self) -> np.ndarray:
        return popcounts(self.packed)


def words(packed: np.ndarray) -> np.ndarray:
    """Native uint64 words, character 64k + m of the bit string being bit 63 - m of word k."""
    return np.ascontiguousarray(packed).view(">u8").astype(np.uint64)


_POP8 = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def popcounts(packed: np.ndarray) -> np.ndarray:
    return _POP8[packed].sum(axis=1, dtype=np.uint32)


def bit_strings(packed: np.ndarray) -> list[str]:
    """The fingerprints as texts of '0' and '1'."""
    n, nbytes = packed.shape
    width = nbytes * 8
    raw = (np.unpackbits(packed, axis=1) + ord("0")).tobytes().decode("ascii")
    return [raw[i * width:(i + 1) * width] for i in range(n)]


def _cache_paths(bits: int, size: int | None):
    tag = f"{bits}_{'all' if size is None else size}"
    return CACHE_DIR / f"fp_{tag}.npy", CACHE_DIR / f"fp_{tag}.json", CACHE_DIR / f"smiles_{tag}.txt.gz"


def load(bits: int = 1024, size: int | None = QUICK_SIZE, processes: int = 2) -> FingerprintSet:
    """The benchmark's molecules: `size` rows of MOSES (all when None) with their fingerprints, from the cache
    when present (a subset is also cut from a cached full set), computed with RDKit and cached otherwise."""
    if bits % 64:
        raise ValueError(f"bits must be a multiple of 64, got {bits}")
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    source = (f"MOSES (molsets {MOLSETS_VERSION} data files: train+test+test_scaffolds), "
              f"RDKit Morgan radius {MORGAN_RADIUS}, {bits} bits")
    for cand in ([size, None] if size is not None else [None]):
        npy, meta_path, smi = _cache_paths(bits, cand)
        if npy.exists() and meta_path.exists() and smi.exists():
            meta = json.loads(meta_path.read_text())
            packed = np.load(npy)
            rows = np.load(npy.with_suffix(".rows.npy"))
            with gzip.open(smi, "rt") as f:
                smiles = f.read().split("\n")
            if cand != size:  # cut the requested sample out of the full set
                want = select_rows(meta["total_rows"], size)
                pos = np.minimum(np.searchsorted(rows, want), len(rows) - 1)
                pos = pos[rows[pos] == want]
                rows, packed, smiles = rows[pos], packed[pos], [smiles[i] for i in pos.tolist()]
                meta["note"] = (f"{len(rows):,} of {meta['total_rows']:,} MOSES rows (seeded uniform sample) "
                                f"cut from the cached full set")
            print(f"[data] {len(rows):,} molecules from cache {npy.name}", flush=True)
            return FingerprintSet(bits, rows, packed, smiles, source + f"; {meta['note']}",
                                  meta["fp_seconds"], meta["fp_processes"], meta["fp_count"])

    all_smiles = read_moses_smiles()
    total = len(all_smiles)
    want = select_rows(total, size)
    smiles = [all_smiles[i] for i in want.tolist()]
    print(f"[data] computing {len(smiles):,} Morgan fingerprints ({bits} bits) with RDKit on {processes} "
          f"processes", flush=True)
    packed, ok, secs = compute_fingerprints(smiles, bits, processes)
    bad = int((~ok).sum())
    note = (f"{len(smiles):,} of {total:,} MOSES rows" + ("" if size is None else f" (seeded uniform sample)")
            + (f", {bad} SMILES RDKit could not parse left out" if bad else ""))
    rows = want[ok]
    packed = packed[ok]
    smiles = [s for s, o in zip(smiles, ok.tolist()) if o]
    npy, meta_path, smi = _cache_paths(bits, size)
    np.save(npy, packed)
    np.save(npy.with_suffix(".rows.npy"), rows)
    with gzip.open(smi, "wt", compresslevel=1) as f:
        f.write("\n".join(smiles))
    meta_path.write_text(json.dumps({"total_rows": total, "note": note, "fp_seconds": secs, "fp_count": len(smiles),
                                     "fp_processes": processes, "bits": bits, "radius": MORGAN_RADIUS}))
    print(f"[data] {len(rows):,} fingerprints in {secs:.1f} s, cached as {npy.name}", flush=True)
    return FingerprintSet(bits, rows, packed, smiles, source + f"; {note}", secs, processes, len(want))
