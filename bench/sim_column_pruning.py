#!/usr/bin/env python3
"""How many column-index rows a memory search must read per block of 512 members, under pruning rules other
than the engine's: a study of what bounds the search, counted in rows (no timing), from the file alone.

    python bench/sim_column_pruning.py DB.h5 QUERIES.json [--kind flipped] [--cutoff 0.25] [--queries 6]

DB.h5: a kestrel database at 1024 or 2048 bits; QUERIES.json: [[kind, bit string], ...] as bench_disk_topk.py
keeps them beside the database (kinds "outside", "member", "moved", "flipped"). For each query of the kind and
each block of every bin within reach at similarity `cutoff` (the threshold, or the final k-th score of a top-k
search), the script counts the rows read before every member of the block is known to fall short:

  engine         query bits rarest first (frequency over the whole set), a check every 8 rows: a member with
                 count c after k of nq rows reaches at most c + nq - k (the kernel's rule);
  every row      the same bound checked after every row;
  per-bin order  rarest first by the bit's frequency within the bin, checks every 8 rows;
  block OR       the engine's rule, after skipping blocks whose OR of members shares too few bits with the query;
  complement     the query's zero bits, most frequent first: a member with z set bits outside the query can
                 share at most p - z (checks every 8 rows; blocks it cannot settle fall back to the engine's
                 rule, and pay both);
  interleaved    8 rows of each in turn, a member out when either bound fails.

The engine reads a row as one 64-byte line (whole-row index), so rows per block is its memory traffic.
"""
from __future__ import annotations

import argparse
import json
import math

import h5py
import numpy as np


def load_bins(path: str):
    with h5py.File(path, "r") as f:
        words, off, cfp = int(f.attrs["fpSize"]), int(f.attrs["molIdOffset"]), int(f.attrs["CFPSize"])
        bins = {}
        for name in f["popCountBins"]:
            d = f["popCountBins"][name]["clusters"]["fpArrayInCluster"][:]
            if not len(d):
                continue
            fp = d.reshape(-1, cfp)[:, off:off + words]
            bits = np.unpackbits(fp.view(np.uint8).reshape(-1, words * 8), axis=1, bitorder="little")
            bins[int(name.split("_")[1])] = bits.astype(bool)
    return words, bins


def query_bits(text: str, words: int) -> np.ndarray:
    # Character 64k + m is bit 63 - m of word k.
    b = np.frombuffer(text.encode(), dtype=np.uint8) - 48
    return b.reshape(words, 64)[:, ::-1].ravel().astype(bool)


def rows_engine(cs: np.ndarray, nq: int, need: int, step: int) -> int:
    """Rows read when the bound is checked every `step` rows; cs: cumulative counts (members x nq)."""
    for k in range(step, nq, step):
        if need > nq - k and cs[:, k - 1].max() < need - (nq - k):
            return k
    return nq


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("db")
    ap.add_argument("queries")
    ap.add_argument("--kind", default="flipped")
    ap.add_argument("--cutoff", type=float, default=0.25)
    ap.add_argument("--queries-used", "--queries", type=int, default=6, dest="n")
    args = ap.parse_args()

    words, bins = load_bins(args.db)
    freq = sum(b.sum(0) for b in bins.values())
    texts = [t for kind, t in json.load(open(args.queries)) if kind == args.kind][:args.n]
    t = args.cutoff
    rules = ["engine", "every row", "per-bin order", "block OR", "complement", "interleaved"]
    total = dict.fromkeys(rules, 0)
    blocks = 0
    for text in texts:
        q = query_bits(text, words)
        a = int(q.sum())
        qb, zb = np.nonzero(q)[0], np.nonzero(~q)[0]
        rare = qb[np.argsort(freq[qb], kind="stable")]
        common_zero = zb[np.argsort(-freq[zb], kind="stable")][:256]
        for p, bits in bins.items():
            need = math.ceil(t * (a + p) / (1 + t) - 1e-9)
            if need > min(a, p) or need <= 0:
                continue
            local = qb[np.lexsort((freq[qb], bits[:, qb].sum(0)))]
            for s in range(0, len(bits), 512):
                block = bits[s:s + 512]
                nq = len(rare)
                cs = np.cumsum(block[:, rare], axis=1)
                engine = rows_engine(cs, nq, need, 8)
                total["engine"] += engine
                total["every row"] += rows_engine(cs, nq, need, 1)
                total["per-bin order"] += rows_engine(np.cumsum(block[:, local], axis=1), nq, need, 8)
                total["block OR"] += 0 if int((block.any(0) & q).sum()) < need else engine
                cz = np.cumsum(block[:, common_zero], axis=1)
                settled = next((k for k in range(8, cz.shape[1] + 1, 8) if cz[:, k - 1].min() > p - need), None)
                total["complement"] += settled if settled is not None else cz.shape[1] + engine
                k = j = 0
                while True:
                    k, j = min(nq, k + 8), min(cz.shape[1], j + 8)
                    alive = (cs[:, k - 1] + (nq - k) >= need) & (cz[:, j - 1] <= p - need)
                    if not alive.any() or k == nq:
                        total["interleaved"] += k + j
                        break
                blocks += 1
    print(f"{args.kind} queries: {len(texts)}, cut-off {t}, blocks within reach: {blocks}")
    print("| rule | rows per block | vs engine |")
    print("|---|---|---|")
    for r in rules:
        print(f"| {r} | {total[r] / blocks:.1f} | {total[r] / total['engine']:.2f} |")


if __name__ == "__main__":
    main()
