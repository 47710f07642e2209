#!/usr/bin/env python3
"""The main job: build a kestrelLib database from 100,000 real molecules (MOSES, RDKit Morgan radius 2, 1024 bits)
and search it, printing each hit's ID, score and SMILES.

    python bench/demo.py [--size N] [--db PATH]

The fingerprints come from bench/data.py (computed once with RDKit, then cached under bench/.cache/); the
database is written to bench/data/demo.h5 unless --db says otherwise.
"""
from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import data  # noqa: E402

# Queries given as SMILES (not necessarily in the set): their fingerprints are computed here with RDKit.
SMILES_QUERIES = [
    ("paracetamol", "CC(=O)Nc1ccc(O)cc1"),
    ("a sulfonamide", "Cc1ccc(S(=O)(=O)Nc2ccccc2C(=O)O)cc1"),
]


def fingerprint_text(smiles: str, bits: int) -> str:
    from rdkit import Chem
    from rdkit.Chem import rdFingerprintGenerator

    mol = Chem.MolFromSmiles(smiles)
    if mol is None:
        raise ValueError(f"RDKit cannot parse the SMILES {smiles!r}")
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=data.MORGAN_RADIUS, fpSize=bits)
    return gen.GetFingerprint(mol).ToBitString()


def show(title: str, hits, store) -> None:
    print(f"\n{title}: {len(hits)} hits")
    for mol_id, score in hits:
        print(f"  {mol_id:<15} {score:.4f}  {store.get_smiles_for_id(mol_id)}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=data.QUICK_SIZE, help="molecules to store (default 100,000)")
    ap.add_argument("--db", default=str(BENCH_DIR / "data" / "demo.h5"), help="database file to write")
    args = ap.parse_args()

    import kestrelLib

    bits = 1024
    fs = data.load(bits, args.size)
    db = Path(args.db)
    db.parent.mkdir(parents=True, exist_ok=True)

    t0 = time.perf_counter()
    store = kestrelLib.FingerprintStore(str(db), mode="w", fpSize=bits, info=fs.source,
                                        fp_params=json.dumps({"type": "Morgan", "radius": data.MORGAN_RADIUS,
                                                              "fpSize": bits}))
    ids = fs.ids()
    for i in range(0, len(fs), 50_000):
        store.append_fingerprints(list(zip(ids[i:i + 50_000], data.bit_strings(fs.packed[i:i + 50_000]),
                                           fs.smiles[i:i + 50_000])))
    store.perform_clustering_write()
    print(f"built {db} with {store.num_mols:,} molecules in {time.perf_counter() - t0:.1f} s "
          f"({db.stat().st_size / 1e6:.0f} MB)")
    store.close()

    engine = kestrelLib.FPSearchEngineBase(str(db), mode="memory")
    lookup = engine.fp_store

    # 1. A stored molecule as the query: it finds itself with score 1.0, then its neighbours.
    texts = data.bit_strings(fs.packed[[0, len(fs) // 2]])
    t0 = time.perf_counter()
    hits = engine._search(texts[0], 0.6, 10)
    show(f"neighbours of {ids[0]} ({fs.smiles[0]}) at Tanimoto >= 0.6, top 10 "
         f"({(time.perf_counter() - t0) * 1000:.2f} ms)", hits, lookup)

    # 2. Molecules given as SMILES: the 5 most similar stored molecules.
    for name, smi in SMILES_QUERIES:
        text = fingerprint_text(smi, bits)
        t0 = time.perf_counter()
        hits = engine._search(text, 0.0, 5)
        show(f"top 5 for {name} ({smi}) ({(time.perf_counter() - t0) * 1000:.2f} ms)", hits, lookup)

    # 3. A batch: every query gets its own list, in input order.
    queries = texts + [fingerprint_text(s, bits) for _, s in SMILES_QUERIES]
    t0 = time.perf_counter()
    lists = engine._batch_search(queries, 0.5, 3)
    print(f"\nbatch of {len(lists)} queries at Tanimoto >= 0.5 in {(time.perf_counter() - t0) * 1000:.2f} ms:")
    for name, hits in zip([ids[0], ids[len(fs) // 2]] + [n for n, _ in SMILES_QUERIES], lists):
        best = ", ".join(f"{m} {s:.3f}" for m, s in hits[:3]) or "no hits"
        print(f"  {name}: {len(hits)} hits; best {best}")

    engine.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
