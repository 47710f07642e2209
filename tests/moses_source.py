"""The MOSES molecules (the SMILES of the molsets wheel's three data files, read in row order), shared by the
tests that need real molecules in numbers and by the benchmarks (bench/data.py imports them from here). The
wheel is fetched once with pip and kept in bench/.cache."""
from __future__ import annotations

import gzip
import subprocess
import sys
import zipfile
from pathlib import Path

CACHE_DIR = Path(__file__).resolve().parent.parent / "bench" / ".cache"
MOLSETS_VERSION = "0.3.1"
MOLSETS_FILES = (
    "moses/dataset/data/train.csv.gz",
    "moses/dataset/data/test.csv.gz",
    "moses/dataset/data/test_scaffolds.csv.gz",
)


class DataError(RuntimeError):
    """The molecule source is missing or is not what it claims to be."""


def molsets_wheel() -> Path:
    """Returns the molsets wheel, fetching it from PyPI with ``pip download --no-deps`` when absent."""
    dl = CACHE_DIR / "dl"
    name = f"molsets-{MOLSETS_VERSION}-py3-none-any.whl"
    path = dl / name
    if not path.exists():
        dl.mkdir(parents=True, exist_ok=True)
        cmd = [sys.executable, "-m", "pip", "download", "--no-deps", "--disable-pip-version-check", "-q",
               f"molsets=={MOLSETS_VERSION}", "-d", str(dl)]
        print("[data] fetching " + " ".join(cmd[2:]), flush=True)
        subprocess.run(cmd, check=True)
        if not path.exists():
            raise DataError(f"pip download did not produce {path}")
    return path


def read_moses_smiles() -> list[str]:
    """All MOSES SMILES in row order (train, test, test_scaffolds). Checks that each file is a real gzip'd CSV
    with the "SMILES" header and many rows, not a placeholder (for instance a Git LFS pointer)."""
    wheel = molsets_wheel()
    smiles: list[str] = []
    with zipfile.ZipFile(wheel) as z:
        for member in MOLSETS_FILES:
            raw = z.read(member)
            if raw[:2] != b"\x1f\x8b":
                raise DataError(f"{member} in {wheel.name} is not a gzip file (starts with {raw[:20]!r})")
            lines = gzip.decompress(raw).decode("ascii").splitlines()
            if not lines or lines[0].strip() != "SMILES":
                raise DataError(f"{member}: expected the header 'SMILES', found {lines[:1]!r}")
            rows = [s.strip() for s in lines[1:] if s.strip()]
            if len(rows) < 10_000:
                raise DataError(f"{member}: only {len(rows)} rows, not a real data set")
            smiles.extend(rows)
    return smiles
