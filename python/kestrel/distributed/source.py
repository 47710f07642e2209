"""The shard writer's reader of a database file's molecules: every molecule's ID, fingerprint and SMILES in the
order of its molecule table, a chunk at a time, through `kestrelLib.read_molecules` (the native reader of rows
and the records they point at, which checks each row against its record). Nothing here decodes the file format.
"""
from __future__ import annotations

from typing import Iterator, List, Tuple

import numpy as np

import kestrelLib

CHUNK = 50_000       # molecule-table rows read at a time

Molecules = Tuple[List[str], np.ndarray, List[str]]


def read_molecules(source: str) -> Iterator[Molecules]:
    """Yields (IDs, fingerprints as packed bytes most significant bit first, SMILES) of every molecule of the
    database file `source`, in the order of its molecule table, a chunk at a time. A molecule's fingerprint is
    that of the record its table row points at, which skips the records that updates vacated. The file is
    open (under the reader's lock) until the generator ends or is closed."""
    store = kestrelLib.FingerprintStore(source, mode="r")
    try:
        start = 0
        while True:
            ids, smiles, _, words = kestrelLib.read_molecules(store, start, CHUNK)
            if not ids:
                return
            # Record layout (bit j is bit 63 - j % 64 of word j // 64): big-endian bytes read as the text does.
            yield ids, words.astype(">u8").view(np.uint8), smiles
            start += len(ids)
    finally:
        store.close()
