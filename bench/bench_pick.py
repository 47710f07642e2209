"""MaxMin diversity picking (`Database.pick_diverse`) on MOSES: wall time per pick count, next to RDKit's
MaxMinPicker.LazyBitVectorPick given the same first pick (its picks must be the same ones: any difference fails
the run).

    KESTREL_BUILD_DIR=build/dev python bench/bench_pick.py [--size 100000] [--bits 1024] [--picks 100,1000]
        [--rdkit 100,1000] [--out bench/results/pick_100000.md]

Molecules: bench/data.py's seeded MOSES sample of --size rows (Morgan radius 2), stored with append_packed and
clustered into a file under bench/.cache. Each pick count is timed once on a database opened in memory mode
(the fingerprints are read from the file's table at each call, as `pick_diverse` does); RDKit gets the same
fingerprints as ExplicitBitVects (their making is not timed).
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
    sys.path.insert(0, str(HERE.parent / "python"))
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import data  # noqa: E402


def build(fps, path: Path) -> None:
    import kestrelLib

    if path.exists():
        return
    tmp = path.with_suffix(".part")
    store = kestrelLib.FingerprintStore(str(tmp), mode="w", fpSize=fps.bits, mol_id_max_chars=15)
    ids = [f"MOSES_{r}" for r in fps.rows.tolist()]
    kestrelLib.append_packed(store, ids, fps.packed, fps.smiles)
    store.perform_clustering_write()
    store.close()
    os.replace(tmp, path)


def rdkit_vectors(words: np.ndarray, bits: int):
    from rdkit import DataStructs

    out = []
    for row in np.unpackbits(words.view(np.uint8), axis=1, bitorder="little"):
        bv = DataStructs.ExplicitBitVect(bits)
        bv.SetBitsFromList(np.flatnonzero(row).tolist())
        out.append(bv)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=int, default=100_000)
    ap.add_argument("--bits", type=int, default=1024)
    ap.add_argument("--picks", default="100,1000")
    ap.add_argument("--rdkit", default="100,1000", help="pick counts also run with RDKit ('' for none)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", help="also write the table here (.md)")
    args = ap.parse_args()

    import kestrel
    import kestrelLib
    from rdkit.SimDivFilters import rdSimDivPickers

    fps = data.load(args.bits, args.size)
    path = data.CACHE_DIR / f"pick_{args.size}_{args.bits}.h5"
    build(fps, path)
    rdkit_counts = {int(x) for x in args.rdkit.split(",") if x}
    lines = [f"kestrelLib {kestrelLib.__file__}, kernel level {kestrelLib.kernel_level()}; {data.cpu_model()}",
             f"{fps.source}; database {path.name}",
             "", "| picks | molecules | kestrel wall (s) | RDKit LazyBitVectorPick wall (s) | same picks |",
             "|---|---|---|---|---|"]
    vectors = None
    with kestrel.open(str(path), verbose=False) as db:
        for n in (int(x) for x in args.picks.split(",")):
            t = time.perf_counter()
            rows = db.pick_diverse(n, seed=args.seed)
            ours = time.perf_counter() - t
            rd, same = "", ""
            if n in rdkit_counts:
                if vectors is None:
                    from kestrel.neighbours import _table

                    vectors = rdkit_vectors(_table(db)[1], args.bits)
                t = time.perf_counter()
                theirs = list(rdSimDivPickers.MaxMinPicker().LazyBitVectorPick(vectors, len(vectors), n,
                                                                              firstPicks=[int(rows[0])]))
                rd = f"{time.perf_counter() - t:.2f}"
                same = "yes" if theirs == rows.tolist() else "NO"
                if same == "NO":
                    print(f"picks differ from RDKit's at n = {n}", file=sys.stderr)
            lines.append(f"| {n:,} | {len(db):,} | {ours:.2f} | {rd} | {same} |")
            print(lines[-1], flush=True)
    text = "\n".join(lines)
    print(text)
    if args.out:
        Path(args.out).write_text(text + "\n")
    return 1 if "| NO |" in text else 0


if __name__ == "__main__":
    sys.exit(main())
