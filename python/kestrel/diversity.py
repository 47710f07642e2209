"""MaxMin diversity picking: a subset of a database whose molecules are far from one another.

The first pick is a row drawn with the seed (or the row given); each next pick is the molecule whose nearest
picked molecule is farthest, by Tanimoto distance (1 - similarity), among equals the lowest row. The rule and
the ties are those of RDKit's MaxMinPicker.LazyBitVectorPick given the same first pick: it keeps the first
candidate in row order whose distance beats the best so far strictly.

Each molecule keeps a bound on its distance to its nearest pick, made exact lazily (as RDKit's picker does):
a round makes exact the few rows of the largest bounds, and then only the rows whose bound reaches the best
exact distance found, since no other row can win. The first round meets every row; later ones meet far
fewer, so n picks cost well under the n * N popcounts of a full pass per pick. Distances are computed with
numpy in blocks of rows; memory: the table's fingerprints and 24 bytes a molecule.

    import kestrel
    with kestrel.open("mols.h5") as db:
        rows = db.pick_diverse(100, seed=1)      # table positions, in the order picked
"""
from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np

from .neighbours import _table

# Row and pick pairs per distance matrix: its AND and its byte view stay within a few MB.
PAIRS = 16384
# Rows of the largest bounds made exact first in each round.
TOP = 64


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


_M1, _M2, _M4 = np.uint64(0x5555555555555555), np.uint64(0x3333333333333333), np.uint64(0x0F0F0F0F0F0F0F0F)
_M8, _LANES = np.uint64(0x00FF00FF00FF00FF), np.uint64(0x0001000100010001)


def _bit_counts(words: np.ndarray) -> np.ndarray:
    """Set bits of each row of uint64 words (int64)."""
    if hasattr(np, "bitwise_count"):  # numpy 2
        return np.bitwise_count(words).sum(axis=1, dtype=np.int64)
    # Per byte of each word its set bits (0-8), the bit-slicing way; the bytes of 16 words summed stay below
    # 256; pairs of bytes added give four 16-bit lanes (at most 256 each), and one multiply adds the lanes up
    # into the top one (at most 1024). (A 16-bit look-up table takes 1.5x as long.)
    x = words - ((words >> np.uint64(1)) & _M1)
    x = (x & _M2) + ((x >> np.uint64(2)) & _M2)
    x = (x + (x >> np.uint64(4))) & _M4
    out = np.zeros(len(words), np.uint64)
    for g in range(0, x.shape[1], 16):
        s = x[:, g:g + 16].sum(axis=1, dtype=np.uint64)
        s = (s & _M8) + ((s >> np.uint64(8)) & _M8)
        out += (s * _LANES) >> np.uint64(48)
    return out.astype(np.int64)


class _Picker:
    """The running state of a MaxMin pick. nearest[r] bounds row r's distance to its nearest pick from above:
    it is exact once the row has met every pick (seen[r] == len(picks)), and only ever falls. A picked row
    holds -1, below every distance."""

    def __init__(self, words: np.ndarray, first: int):
        self.words = words
        self.popcounts = np.empty(len(words), np.int64)
        for a in range(0, len(words), PAIRS):
            self.popcounts[a:a + PAIRS] = _bit_counts(words[a:a + PAIRS])
        self.nearest = np.full(len(words), np.inf)
        self.seen = np.zeros(len(words), np.int64)  # picks each row has met, in pick order
        self.picks = [first]
        self.nearest[first] = -1.0

    def _meet(self, rows: np.ndarray) -> None:
        """Makes nearest exact for `rows`: each meets the picks it has not met. Rows are taken by how many
        picks they have met, a block at a time, and a block meets its pending picks as one distance matrix
        (meeting a pick twice changes nothing: the minimum stays)."""
        k = len(self.picks)
        rows = rows[np.argsort(self.seen[rows], kind="stable")]
        seen = self.seen[rows]
        a = 0
        while a < len(rows):
            # rows[a] has met the fewest picks of its block; the block stops at rows that miss under half as
            # many (they would meet too many picks twice)
            pending = np.asarray(self.picks[int(seen[a]):k])
            end = int(np.searchsorted(seen, k - len(pending) // 2, side="right"))
            block = rows[a:max(a + 1, min(end, a + PAIRS // len(pending)))]
            a += len(block)
            pairs = self.words[block][:, None, :] & self.words[pending][None, :, :]
            common = _bit_counts(pairs.reshape(-1, pairs.shape[2])).reshape(len(block), len(pending))
            union = self.popcounts[block][:, None] + self.popcounts[pending][None, :] - common
            # the same doubles as RDKit's 1 - common / union; two empty fingerprints score 0 (as in our
            # searches and in RDKit), so they lie at distance 1
            d = 1.0 - np.where(union > 0, common / np.maximum(union, 1), 0.0)
            self.nearest[block] = np.minimum(self.nearest[block], d.min(axis=1))
            self.seen[block] = k

    def next(self) -> int:
        """The row whose nearest pick is farthest (the lowest among equals), picked."""
        k = len(self.picks)
        # A few rows of the largest bounds made exact give a best distance `best`; a row whose bound is below
        # it cannot win, so only the stale rows at or above it are made exact. The largest bound is then
        # exact and the best (a stale bound above it would have been made exact), and argmax gives the first
        # row that holds it.
        count = min(TOP, len(self.nearest))
        top = np.argpartition(self.nearest, len(self.nearest) - count)[-count:]
        self._meet(top[self.seen[top] < k])
        best = self.nearest[top].max()
        self._meet(np.flatnonzero((self.nearest >= best) & (self.seen < k)))
        row = int(np.argmax(self.nearest))
        self.picks.append(row)
        self.nearest[row] = -1.0
        return row


def pick_rows(words: np.ndarray, n: int, first: int,
              progress: Optional[Callable[[int], Any]] = None) -> np.ndarray:
    """MaxMin picks (row numbers, in the order picked) from the fingerprint rows `words` (uint64, one row per
    molecule), starting from row `first`. progress: called with 1 after each pick."""
    if n == 0:
        return np.empty(0, np.int64)
    picker = _Picker(words, first)
    if progress is not None:
        progress(1)
    for _ in range(n - 1):
        picker.next()
        if progress is not None:
            progress(1)
    return np.array(picker.picks, np.int64)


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
