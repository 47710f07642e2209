"""The one place in the Python package that reads a database file's molecules itself: every molecule's ID,
fingerprint and SMILES in the order of its molecule table, for the shard writer.

kestrelLib has no call that hands these back yet, so they are read here with h5py, and the file's object and
attribute names are spelled here only. The native call that would replace this module:

    kestrelLib.read_molecules(store: FingerprintStore, start: int, count: int)
        -> (ids: list[str], fingerprints: ndarray[uint8] of shape (n, fp_bits_size // 8), smiles: list[str])

rows start .. start+count-1 of the store's molecule table (n = fewer at the end), each fingerprint being the
record its row points at (popcount bin and word offset), as packed bytes most significant bit first, the layout
`append_packed` takes. The store already reads rows and records this way when it updates molecules; the call
would expose that read once.
"""
from __future__ import annotations

from typing import Iterator, List, Tuple

import numpy as np

CHUNK = 50_000       # molecule-table rows read at a time

Molecules = Tuple[List[str], np.ndarray, List[str]]


def read_molecules(source: str) -> Iterator[Molecules]:
    """Yields (IDs, fingerprints as packed bytes most significant bit first, SMILES) of every molecule of the
    database file `source`, in the order of its molecule table, a chunk at a time. A molecule's record is the
    one its table row points at (popcount bin and word offset), which skips the records that updates vacated."""
    import h5py

    with h5py.File(source, "r") as f:
        a = f.attrs
        cfp = int(a["CFPSize"])
        off = int(a["molIdOffset"])
        words = int(a["fpSize"])
        if "MoleculeDataTable" not in f:
            return
        bins = _fingerprint_words_by_bin(f, source, cfp, off, words)
        table = f["MoleculeDataTable"]
        for start in range(0, table.shape[0], CHUNK):
            rows = table[start:start + CHUNK]
            fps = _fingerprints_of_rows(rows, bins, source, cfp, words)
            packed = fps.astype(">u8").view(np.uint8)   # bytes most significant bit first, as the text reads
            yield ([i.decode("utf-8") for i in rows["ID"].tolist()], packed,
                   [m.decode("utf-8") for m in rows["SMILES"].tolist()])


def _fingerprint_words_by_bin(f, source: str, cfp: int, off: int, words: int) -> dict:
    """{popcount: the fingerprint words of every record of its bin, one row a record}."""
    bins = {}
    if "popCountArray" in f:
        for p in f["popCountArray"][()].tolist():
            name = f"popCountBins/popCountBin_{p}/cfpData"
            if name not in f:
                raise ValueError(f"{source}: popcount {p} is listed but its bin group is missing")
            bins[p] = f[name][()].reshape(-1, cfp)[:, off:off + words]
    return bins


def _fingerprints_of_rows(rows: np.ndarray, bins: dict, source: str, cfp: int, words: int) -> np.ndarray:
    """The fingerprint words of the records that molecule-table `rows` point at."""
    fps = np.zeros((len(rows), words), np.uint64)
    pops = rows["popcount"]
    index = rows["fpIndex"] // cfp
    for p in np.unique(pops).tolist():
        sel = np.nonzero(pops == p)[0]
        if p not in bins:
            raise ValueError(f"{source}: molecule {rows['ID'][sel[0]]!r} points at popcount bin {p}, "
                             "which the file does not hold")
        if index[sel].max() >= len(bins[p]):
            raise ValueError(f"{source}: a molecule of popcount {p} points past the end of its bin")
        fps[sel] = bins[p][index[sel]]
    return fps
