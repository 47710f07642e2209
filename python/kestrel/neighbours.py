"""All-pairs neighbours and Taylor-Butina clustering of one database.

Rows and columns are in table order: position i is the i-th row of the database's molecule table, that is
the molecules in the order their IDs were first added (an update replaces a molecule in place, so it keeps
its position). `table_ids(db)` gives the IDs in that order.

    import kestrel
    with kestrel.open("mols.h5") as db:
        m = db.neighbours(0.7)            # scipy.sparse.csr_matrix, float32 Tanimoto scores
        clusters = db.butina(0.6)         # list of arrays of positions, centroid first
"""
from __future__ import annotations

from itertools import chain
from operator import itemgetter
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

import kestrelLib

from ._output import quiet_native

# Queries per call of the batch engine: large enough that both cores stay busy through a call, small enough
# that one call's hit lists (Python tuples, ~100 bytes a hit) stay a small part of the answer.
CHUNK = 2048


def _scipy_sparse():
    try:
        import scipy.sparse as sp
    except ImportError:
        raise ImportError("neighbours and butina need scipy: pip install scipy") from None
    return sp


def table_ids(db) -> List[str]:
    """The IDs of `db` in table order (the rows and columns of `neighbours`, the positions of `butina`)."""
    return _table(db)[0]


def _table(db) -> Tuple[List[str], np.ndarray]:
    """IDs and fingerprint words of every molecule of `db`, in table order, as the engine has them loaded."""
    from ._database import busy_timeout

    engine = db.engine  # raises when closed
    if db.mode == "memory" and db.changed():
        raise ValueError(f"the database {db.path} changed since it was loaded: call refresh() first")
    with quiet_native(db.verbose), busy_timeout(db.timeout):
        ids, words = kestrelLib._table_fingerprints(db.path)
    if len(ids) != int(engine.num_mols):
        raise ValueError(f"the database {db.path} changed since it was loaded: call refresh() first")
    return ids, words


def _row_map(ids: Sequence[str]) -> dict:
    rows = {i: r for r, i in enumerate(ids)}
    if len(rows) != len(ids):
        seen: set = set()
        dup = next(i for i in ids if i in seen or seen.add(i))
        raise ValueError(f"the ID {dup!r} is stored in more than one row: neighbours need one row per ID")
    return rows


def neighbours(db, threshold: float, k: Optional[int] = None, include_self: bool = False,
               progress: Optional[Callable[[int], Any]] = None):
    """See `Database.neighbours`. progress: called with the number of queries done after each chunk."""
    return neighbours_with_ids(db, threshold, k, include_self, progress)[1]


def neighbours_with_ids(db, threshold: float, k: Optional[int] = None, include_self: bool = False,
                        progress: Optional[Callable[[int], Any]] = None):
    """(IDs in table order, neighbour matrix): `neighbours` and the names of its rows from one read."""
    from ._database import _check_k, _check_threshold

    sp = _scipy_sparse()
    t = _check_threshold(threshold)
    k = None if k is None else _check_k(k)
    ids, words = _table(db)
    n = len(ids)
    rows = _row_map(ids)
    # The engine's limit: one more than k when the query's own hit is to be dropped (it may be among them).
    limit = n if k is None else min(n, k + (0 if include_self else 1))
    if k is None and hasattr(kestrelLib, "_search_upper_bins"):
        return ids, _symmetric(db, words, rows, t, include_self, progress)
    # At threshold 0 every pair belongs, but the engine's searches never visit the molecules of popcount 0
    # (they score 0 with everything): their columns are added here.
    empty = np.flatnonzero(~words.any(axis=1)) if t == 0.0 else np.zeros(0, np.int64)
    index_type = np.int32 if n < 2**31 else np.int64
    indptr = np.zeros(n + 1, np.int64)
    cols: List[np.ndarray] = []
    vals: List[np.ndarray] = []
    for start in range(0, n, CHUNK):
        stop = min(n, start + CHUNK)
        lists = db._batch_packed(words[start:stop], t, max(limit, 1))
        c, s, q = _chunk_pairs(lists, rows, start)
        if len(empty):
            # every (query, empty molecule) pair the engine did not give, with score 0
            eq = np.repeat(np.arange(start, stop), len(empty))
            ec = np.tile(empty, stop - start)
            new = ~np.isin(eq * n + ec, q * n + c)
            q, c = np.concatenate((q, eq[new])), np.concatenate((c, ec[new]))
            s = np.concatenate((s, np.zeros(int(new.sum()), np.float32)))
        if not include_self:
            keep = c != q
            q, c, s = q[keep], c[keep], s[keep]
        if k is not None:
            order = np.lexsort((c, -s, q))  # by query, best score first, then table order
            q, c, s = q[order], c[order], s[order]
            first = np.searchsorted(q, q)  # where each hit's query begins
            keep = np.arange(len(q)) - first < k
            q, c, s = q[keep], c[keep], s[keep]
        order = np.lexsort((c, q))  # each row's columns ascending
        cols.append(c[order].astype(index_type))
        vals.append(s[order])
        indptr[start + 1:stop + 1] = np.bincount(q - start, minlength=stop - start)
        del lists, c, s, q, order
        if progress is not None:
            progress(stop - start)
    np.cumsum(indptr, out=indptr)
    indices, data = _gather(cols, index_type), _gather(vals, np.float32)
    if indptr[-1] >= 2**31:
        indices = indices.astype(np.int64)
    matrix = sp.csr_matrix((data, indices, indptr.astype(indices.dtype)), shape=(n, n))
    return ids, matrix


def _symmetric(db, words: np.ndarray, rows: dict, t: float, include_self: bool,
               progress: Optional[Callable[[int], Any]]):
    """The whole matrix from half the work: each molecule is searched against the bins of popcount at or
    above its own, so each pair is found once from the side of the lower popcount (pairs of equal popcount
    from both sides, of which the one towards the later row is kept), and mirrored: a score does not depend
    on the order of the two fingerprints."""
    sp = _scipy_sparse()
    n = len(words)
    pc = _popcounts(words)
    index_type = np.int32 if n < 2**31 else np.int64
    qs: List[np.ndarray] = []
    cs: List[np.ndarray] = []
    ss: List[np.ndarray] = []
    for start in range(0, n, CHUNK):
        stop = min(n, start + CHUNK)
        lists = kestrelLib._search_upper_bins(db.engine, np.ascontiguousarray(words[start:stop]), t)
        c, s, q = _chunk_pairs(lists, rows, start)
        del lists
        keep = (pc[c] > pc[q]) | ((pc[c] == pc[q]) & (c > q))
        qs.append(q[keep].astype(index_type))
        cs.append(c[keep].astype(index_type))
        ss.append(s[keep])
        if progress is not None:
            progress(stop - start)
    if t == 0.0:
        # the engine's searches never visit popcount 0, so two empty fingerprints (scoring 0) never meet
        empty = np.flatnonzero(pc == 0).astype(index_type)
        a, b = np.triu_indices(len(empty), 1)
        qs.append(empty[a])
        cs.append(empty[b])
        ss.append(np.zeros(len(a), np.float32))
    if include_self:
        diag = np.arange(n, dtype=index_type)
        self_score = (pc > 0).astype(np.float32)  # 1, or 0 for an empty fingerprint (0/0)
        kept = self_score >= np.float32(t)
        qs.append(diag[kept])
        cs.append(diag[kept])
        ss.append(self_score[kept])
    q, c, s = _gather(qs, index_type), _gather(cs, index_type), _gather(ss, np.float32)
    off = q != c
    rows_all = np.concatenate((q, c[off]))
    del q
    cols_all = np.concatenate((c, rows_all[:len(off)][off]))
    del c
    data = np.concatenate((s, s[off]))
    del s, off
    m = sp.csr_matrix((data, (rows_all, cols_all)), shape=(n, n))
    m.sort_indices()
    return m


_BYTE_POPCOUNT = np.array([bin(i).count("1") for i in range(256)], np.int32)


def _popcounts(words: np.ndarray) -> np.ndarray:
    """Set bits of each row, a block of rows at a time (a byte table over all rows at once would take a byte
    of memory per fingerprint byte)."""
    out = np.zeros(len(words), np.int32)
    for a in range(0, len(words), 8192):
        out[a:a + 8192] = _BYTE_POPCOUNT[words[a:a + 8192].view(np.uint8)].sum(axis=1)
    return out


def _chunk_pairs(lists: Sequence[Sequence[tuple]], rows: dict, start: int):
    """(columns, scores, query rows) of the hit lists of queries start, start + 1, ..."""
    lens = np.fromiter(map(len, lists), np.int64, len(lists))
    flat = list(chain.from_iterable(lists))
    c = np.fromiter(map(rows.__getitem__, map(itemgetter(0), flat)), np.int64, len(flat))
    s = np.fromiter(map(itemgetter(1), flat), np.float32, len(flat))
    return c, s, np.repeat(np.arange(start, start + len(lists)), lens)


def _gather(pieces: List[np.ndarray], dtype) -> np.ndarray:
    """One array of the pieces, each freed once copied: the result's untouched pages cost nothing until
    written, so the peak is the result plus one piece, not twice the answer."""
    out = np.empty(sum(len(p) for p in pieces), dtype)
    at = 0
    while pieces:
        p = pieces.pop(0)
        out[at:at + len(p)] = p
        at += len(p)
    return out


def butina_from_matrix(matrix) -> List[np.ndarray]:
    """Taylor-Butina clusters of a neighbour matrix (every stored entry off the diagonal is a neighbour).

    Molecules are taken by number of neighbours, most first, and among equal numbers the later row first;
    a molecule not yet in a cluster becomes a centroid and takes every neighbour not yet in a cluster.
    Each cluster is an array of positions: the centroid, then its new members in table order. This is the
    order and tie rule of RDKit's Butina.ClusterData (reordering=False) on the same neighbour relation."""
    sp = _scipy_sparse()
    m = sp.csr_matrix(matrix)
    n = m.shape[0]
    if m.shape != (n, n):
        raise ValueError(f"a neighbour matrix is square, got shape {m.shape}")
    # The stored entries are the neighbours, whatever their score (at threshold 0 a score of 0 is one).
    coo = m.tocoo()
    off = coo.row != coo.col
    m = sp.csr_matrix((np.ones(int(off.sum()), np.int8), (coo.row[off], coo.col[off])), shape=(n, n))
    m = ((m + m.T) > 0).tocsr()  # a neighbour relation is symmetric; a k-limited matrix may not be
    m.sort_indices()
    return _butina(m.indptr, m.indices)


def _butina(indptr: np.ndarray, indices: np.ndarray) -> List[np.ndarray]:
    """Butina over neighbour lists: row i's neighbours are indices[indptr[i]:indptr[i + 1]], ascending,
    symmetric, without i itself."""
    n = len(indptr) - 1
    counts = np.diff(indptr)
    order = np.lexsort((-np.arange(n), -counts))
    taken = np.zeros(n, bool)
    clusters: List[np.ndarray] = []
    for c in order:
        if taken[c]:
            continue
        taken[c] = True
        nb = indices[indptr[c]:indptr[c + 1]]
        new = nb[~taken[nb]]
        taken[new] = True
        clusters.append(np.concatenate(([c], new)).astype(np.int64))
    return clusters


def butina_with_ids(db, threshold: float, progress: Optional[Callable[[int], Any]] = None):
    # the matrix of an unlimited search is already symmetric, without its diagonal and sorted
    ids, m = neighbours_with_ids(db, threshold, progress=progress)
    return ids, _butina(m.indptr, m.indices)
