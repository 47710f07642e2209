#!/usr/bin/env python3
"""Writes MOSES molecules as a SMILES file ("SMILES ID" per line, IDs MOSES_<row>), the input of the main job
and of the build benchmark.

    python bench/moses_smi.py [--size 100000] -o bench/data/moses_100000.smi

--size picks the benchmark's seeded sample of that many rows (bench/data.py select_rows); 0 writes all.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import data  # noqa: E402


def write(path: Path, size: int) -> Path:
    if path.exists():
        return path
    smiles = data.read_moses_smiles()
    rows = data.select_rows(len(smiles), size or None)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "w") as f:
        for r in rows.tolist():
            f.write(f"{smiles[r]} MOSES_{r}\n")
    tmp.rename(path)
    return path


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=data.QUICK_SIZE)
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    print(write(Path(args.output), args.size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
