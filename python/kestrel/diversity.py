"""MaxMin diversity picking: a subset of a database whose molecules are far from one another.

The first pick is a row drawn with the seed (or the row given); each next pick is the molecule whose nearest
picked molecule is farthest, by Tanimoto distance (1 - similarity), among equals the lowest row. The rule and
the ties are those of RDKit's MaxMinPicker.LazyBitVectorPick given the same first pick: it keeps the first
candidate in row order whose distance beats the best so far strictly. A running vector of each molecule's
distance to its nearest pick is updated with one pass over the fingerprints per pick: n picks of N molecules
cost n * N popcounts, in blocks of rows so that memory stays a few MB beyond the fingerprints.

    import kestrel
    with kestrel.open("mols.h5") as db:
        rows = db.pick_diverse(100, seed=1)      # table positions, in the order picked
"""
from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np

from .neighbours import _table

# Rows per block of the distance pass: a block's AND and its byte view stay within a few MB.
BLOCK = 16384
# Set bits of every 16-bit value: one look-up per two bytes (128 KB, it stays in cache).
_POPCOUNT16 = np.array([bin(i).count("1") for i in range(1 << 16)], np.uint8)


def _check_n(n: Any, count: int) -> int:
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n must be an integer, got {n!r}")
    if n < 0:
        raise ValueError(f"n must be 0 or more, got {n}")
    if n > count:
        raise ValueError(f"cannot pick {n} molecules from a database of {count}")
    return int(n)


def _check_row(name: str, value: Any, count: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a row number, got {value!r}")
    if not 0 <= value < count:
        raise ValueError(f"{name} must be a row of the database (0 to {count - 1}), got {value}")
    return int(value)


def _bit_counts(words: np.ndarray) -> np.ndarray:
    """Set bits of each row of uint64 words."""
    if hasattr(np, "bitwise_count"):  # numpy 2
        return np.bitwise_count(words).sum(axis=1, dtype=np.int64)
    halves = np.ascontiguousarray(words).view(np.uint16)
    return _POPCOUNT16[halves].sum(axis=1, dtype=np.int64)


class _Distances:
    """Tanimoto distances of every row of `words` to one row, a block of rows at a time."""

    def __init__(self, words: np.ndarray):
        self.words = words
        self.popcounts = np.empty(len(words), np.int64)
        for a in range(0, len(words), BLOCK):
            self.popcounts[a:a + BLOCK] = _bit_counts(words[a:a + BLOCK])

    def lower_into(self, row: int, nearest: np.ndarray) -> None:
        """nearest = min(nearest, distance of each row to `row`), in place."""
        fp, pa = self.words[row], self.popcounts[row]
        for a in range(0, len(self.words), BLOCK):
            common = _bit_counts(self.words[a:a + BLOCK] & fp)
            union = pa + self.popcounts[a:a + BLOCK] - common
            # the same doubles as RDKit's 1 - common / union; two empty fingerprints score 0 (as in our
            # searches and in RDKit), so they lie at distance 1
            d = 1.0 - np.where(union > 0, common / np.maximum(union, 1), 0.0)
            np.minimum(nearest[a:a + BLOCK], d, out=nearest[a:a + BLOCK])


def pick_rows(words: np.ndarray, n: int, first: int,
              progress: Optional[Callable[[int], Any]] = None) -> np.ndarray:
    """MaxMin picks (row numbers, in the order picked) from the fingerprint rows `words` (uint64, one row per
    molecule), starting from row `first`. progress: called with 1 after each pick."""
    picks = np.empty(n, np.int64)
    if n == 0:
        return picks
    dist = _Distances(words)
    nearest = np.full(len(words), np.inf)
    row = first
    for i in range(n):
        picks[i] = row
        if progress is not None:
            progress(1)
        if i + 1 == n:
            break
        dist.lower_into(row, nearest)
        # below every distance: a picked row is never picked again, even when all the others are duplicates of
        # picks (distance 0)
        nearest[row] = -1.0  # and stays so: every distance is 0 or more
        row = int(np.argmax(nearest))  # the first of the largest: the lowest row among equals
    return picks


def pick_diverse_with_ids(db, n: int, seed: Optional[int] = None, start: Optional[int] = None,
                          progress: Optional[Callable[[int], Any]] = None):
    """(IDs in table order, the picked rows): `Database.pick_diverse` and the names of its rows from one read."""
    if seed is not None and start is not None:
        raise ValueError("give a seed or a start row, not both")
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0):
        raise ValueError(f"seed must be an integer of 0 or more, got {seed!r}")
    ids, words = _table(db)
    count = len(ids)
    n = _check_n(n, count)
    if start is not None:
        first = _check_row("start", start, count)
    elif n > 0:
        first = int(np.random.default_rng(seed).integers(count))
    else:
        first = 0
    return ids, pick_rows(words, n, first, progress)
