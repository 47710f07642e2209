"""The shard actor (one shard's engine, held by a Ray actor) and the merge of the shards' answers."""
from __future__ import annotations

import heapq
import os
from typing import List, Optional, Sequence

import numpy as np

from .._database import result_dtype
from .errors import ShardError

_INT_MAX = 2**31 - 1


def check_shard_identity(index: int, entry_path: str, expected: Optional[str], found: Optional[str]) -> None:
    """Refuses a shard file that is not the one the manifest lists."""
    if expected is None or found == expected:
        return
    raise ShardError(f"shard {index} ({entry_path}) is not the file the manifest lists: its store identity is "
                     f"{found or 'missing'}, the manifest says {expected} (the file was replaced by another "
                     f"database or copied from another shard); run 'kestrel shard' again")


class _ShardActor:
    """Holds one shard's engine for as long as it lives. Ray calls __init__ again when it restarts the actor
    after a crash, so a restarted actor reloads its shard from the file."""

    def __init__(self, index: int, path: str, expected: int, mode: str, store_id: Optional[str] = None):
        from .._database import Database

        self.index = index
        self.path = path
        self.db = Database(path, mode=mode, verbose=False)
        try:
            check_shard_identity(index, path, store_id, self.db.store_id)
        except BaseException:
            self.db.close()
            raise
        n = len(self.db)
        if n != expected:
            self.db.close()
            raise ShardError(f"shard {index} ({path}) holds {n:,} molecules; the manifest says {expected:,}")
        self.limit_all = max(1, min(n, _INT_MAX))

    def describe(self) -> dict:
        import socket

        return {"index": self.index, "path": self.path, "num_mols": len(self.db), "pid": os.getpid(),
                "host": socket.gethostname(), "bits": self.db.stored_bits, "fp_params": self.db.fp_params,
                "id_max_chars": self.db.id_max_chars}

    def ping(self) -> int:
        return self.index

    def search(self, packed: np.ndarray, threshold: float, limit: Optional[int], with_smiles: bool,
               alpha: float = 1.0, beta: float = 1.0):
        """Hits of each query (rows of packed bytes), as one structured array (query after query, each best
        first) and the number of hits of each query. alpha, beta: the Tversky weights (1, 1: Tanimoto)."""
        lim = self.limit_all if limit is None else limit
        if len(packed) == 1:
            lists = [self.db._search_packed(packed[0], threshold, lim, weights=(alpha, beta))]
        else:
            lists = self.db._batch_packed(packed, threshold, lim, weights=(alpha, beta))
        counts = np.fromiter((len(h) for h in lists), dtype=np.int64, count=len(lists))
        ids = [h[0] for hits in lists for h in hits]
        smiles = self.db.smiles_for(ids) if with_smiles else None
        out = np.empty(len(ids), _result_dtype(self.db.id_max_chars, smiles))
        if ids:
            out["id"] = ids
            out["score"] = [h[1] for hits in lists for h in hits]
            if smiles is not None:
                out["smiles"] = smiles
        return out, counts

    def smiles_for(self, ids: List[str]) -> List[str]:
        return self.db.smiles_for(ids)


def _result_dtype(id_width: int, smiles: Optional[Sequence[str]]) -> np.dtype:
    if smiles is None:
        return result_dtype(False, id_width)
    return result_dtype(True, id_width, max((len(s) for s in smiles), default=1))


def _concat(parts: Sequence[np.ndarray]) -> np.ndarray:
    """One array of the rows of `parts`, text fields as wide as the widest part's."""
    if len(parts) == 1:
        return parts[0]
    fields = []
    for name in parts[0].dtype.names:
        kinds = [p.dtype.fields[name][0] for p in parts]
        if kinds[0].kind == "U":
            fields.append((name, f"U{max(k.itemsize // 4 for k in kinds)}"))
        else:
            fields.append((name, kinds[0]))
    out = np.empty(sum(len(p) for p in parts), np.dtype(fields))
    at = 0
    for p in parts:
        for name in out.dtype.names:
            out[name][at:at + len(p)] = p[name]
        at += len(p)
    return out


def _best_first(a: np.ndarray) -> np.ndarray:
    """Rows by score, best first, ties by ID (so that the order does not depend on how molecules were dealt)."""
    if len(a) < 2:
        return a
    return a[np.lexsort((a["id"], -a["score"]))]


def merge(parts: Sequence[np.ndarray], k: Optional[int]) -> np.ndarray:
    """The answer of all shards from each shard's answer: every hit of a threshold search, best first; with `k`,
    the k best, taken through a heap over the shards' best-first lists (each shard already cut its own list at
    k, so no molecule of the global k best is missing from them)."""
    nonempty = [_best_first(p) for p in parts if len(p)]
    if not nonempty:
        return parts[0]
    parts = nonempty
    if k is None or sum(len(p) for p in parts) <= k:
        return _best_first(_concat(parts))
    heap = [(-float(p["score"][0]), str(p["id"][0]), s, 0) for s, p in enumerate(parts)]
    heapq.heapify(heap)
    taken = [[] for _ in parts]
    for _ in range(k):
        _, _, s, j = heapq.heappop(heap)
        taken[s].append(j)
        p = parts[s]
        if j + 1 < len(p):
            heapq.heappush(heap, (-float(p["score"][j + 1]), str(p["id"][j + 1]), s, j + 1))
    return _best_first(_concat([p[np.asarray(t, np.int64)] for p, t in zip(parts, taken) if t]))


