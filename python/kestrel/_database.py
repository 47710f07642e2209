"""`Database`: one fingerprint database opened for searching."""
from __future__ import annotations

import math
import os
import threading
from contextlib import contextmanager, nullcontext
from typing import Any, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

import kestrelLib

from ._fingerprint import FingerprintSpec
from ._interface import DatabaseMixin
from ._output import quiet_native, run_native
from ._query import QueryConverter, SearchResults, packed_to_text

_INT_MAX = 2**31 - 1
# kestrelLib gives SMILES with the hits and looks SMILES up through an engine (from memory in memory mode). A
# memory-mode engine lets go of its file once loaded only then: otherwise the SMILES look-ups still read the file.
_NATIVE_SMILES = hasattr(kestrelLib, "_smiles_arena_info")

# Seconds a store or engine waits for another process's lock on its file before it refuses (0: at once).
DEFAULT_TIMEOUT = 5.0


def check_timeout(timeout: Any) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float, np.integer, np.floating)):
        raise TypeError(f"timeout must be a number of seconds (0 or more), got {timeout!r}")
    t = float(timeout)
    if math.isnan(t) or t < 0:
        raise ValueError(f"timeout must be 0 or more seconds, got {timeout!r}")
    return t


@contextmanager
def busy_timeout(seconds: float) -> Iterator[None]:
    """The stores and engines this thread opens inside wait up to `seconds` for another process's lock."""
    previous = kestrelLib._set_busy_timeout(check_timeout(seconds))
    try:
        yield
    finally:
        kestrelLib._set_busy_timeout(previous)


def _check_threshold(threshold: Any) -> float:
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float, np.integer, np.floating)):
        raise TypeError(f"threshold must be a number in [0, 1], got {threshold!r}")
    t = float(threshold)
    if math.isnan(t) or not 0.0 <= t <= 1.0:
        raise ValueError(f"threshold must lie in [0, 1], got {threshold!r}")
    return t


# The weights (alpha, beta) that make the Tversky score the Tanimoto score: the default of every search.
TANIMOTO = (1.0, 1.0)


def check_weights(alpha: Any, beta: Any) -> Tuple[float, float]:
    """The Tversky weights as floats: each a finite number of at least 0 (TypeError for a non-number, ValueError
    otherwise, naming the weight), not both 0."""
    out = []
    for name, value in (("alpha", alpha), ("beta", beta)):
        if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"{name} must be a number (finite, at least 0), got {value!r}")
        v = float(value)
        if not math.isfinite(v) or v < 0:
            raise ValueError(f"{name} must be finite and at least 0, got {value!r}")
        out.append(v)
    if out[0] == 0 and out[1] == 0:
        raise ValueError("alpha and beta must not both be 0")
    return out[0], out[1]


def _check_k(k: Any, name: str = "k") -> int:
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise TypeError(f"{name} must be an integer of at least 1, got {k!r}")
    if k < 1:
        raise ValueError(f"{name} must be at least 1, got {k}")
    return int(min(k, _INT_MAX))


def result_dtype(with_smiles: bool, id_width: int = 64, smiles_width: int = 1) -> np.dtype:
    fields = [("id", f"U{max(id_width, 1)}"), ("score", "f4")]
    if with_smiles:
        fields.append(("smiles", f"U{max(smiles_width, 1)}"))
    return np.dtype(fields)


class Database(DatabaseMixin):
    """A fingerprint database opened for searching (see `kestrel.open`).

    Searches take a query as a SMILES, an RDKit Mol or ExplicitBitVect, a numpy array of bits, packed bytes or
    a '0'/'1' text, and return a numpy structured array with fields ``id`` and ``score`` (best first), plus
    ``smiles`` when ``with_smiles=True``.

    Scores are Tanimoto, or Tversky with weights ``alpha`` and ``beta`` (keywords of every search): for a query
    of a set bits, a molecule of b set bits and c bits in common, c / (c + alpha (a - c) + beta (b - c)),
    computed in double precision and rounded once to float32 (0 when c = 0); a molecule is found when that
    float32 is at least float32(threshold). alpha = beta = 1 (the default) is Tanimoto, whose score is the
    float32 quotient c / (a + b - c); alpha = beta = 0.5 is Dice; alpha = 1, beta = 0 the share of the query's
    bits the molecule has. Of equal scores, the molecules of the popcount whose best possible score is higher
    come first, then those of the popcount nearer the query's, then the smaller popcount, then stored order.
    """

    def __init__(self, path: str | os.PathLike, mode: str = "memory", verbose: bool = True,
                 timeout: float = DEFAULT_TIMEOUT):
        if mode not in ("memory", "disk"):
            raise ValueError(f"mode must be 'memory' or 'disk', got {mode!r}")
        self.path = os.fspath(path)
        if not os.path.exists(self.path):
            raise FileNotFoundError(f"no database file at {self.path}")
        self.mode = mode
        self.verbose = verbose
        # How long opening (and refresh, add, update) waits for a writer's lock, in seconds.
        self.timeout = check_timeout(timeout)
        self._engine = None
        self._stamp: Optional[tuple] = None
        self._refreshing = threading.Lock()
        self._open_engine()

    def _open_engine(self) -> None:
        self._adopt(*self._load_engine())

    def _load_engine(self):
        """A new engine on the file and the stamp of the file it loaded. In memory mode the engine lets go of
        the file once loaded (it answers from memory), so writers can commit while this database is open."""
        with quiet_native(self.verbose), busy_timeout(self.timeout):
            engine = kestrelLib.FPSearchEngineBase(self.path, self.mode)
        try:
            stamp = kestrelLib._engine_stamp(engine)
            store = engine.fp_store
            # what `info` shows of the file, read while the engine still has it open
            details = {"compact": bool(kestrelLib._is_compact(store)),
                       "cluster_threshold": float(store.inner_clustering_threshold), "info": store.info}
            if self.mode == "memory" and _NATIVE_SMILES:
                kestrelLib._release_file(engine)
        except BaseException:
            engine.close()
            raise
        return engine, stamp, details

    def _adopt(self, engine, stamp: tuple, details: dict) -> None:
        store = engine.fp_store
        stored_bits = int(store.fp_bits_size)
        fp_params = store.fp_params_json
        try:
            fingerprint: Optional[FingerprintSpec] = FingerprintSpec.from_json(fp_params)
        except ValueError:
            fingerprint = None
        if fingerprint is not None and fingerprint.stored_bits != stored_bits:
            fingerprint = None
        convert = QueryConverter(stored_bits, fingerprint)
        # Everything is made before the first attribute changes; the old engine is closed when its last
        # user (a search under way holds it) lets go of it.
        self.stored_bits = stored_bits
        self.id_max_chars = int(store.mol_id_max_chars)
        self.fp_params = fp_params
        self.fingerprint = fingerprint
        self._convert = convert
        self._stamp = stamp
        self._details = details
        self._engine = engine

    def refresh(self) -> bool:
        """Reloads the database when its file changed since it was loaded (a commit by a writer, or another
        file renamed into its place by a rebuild); True when it did. Searches under way finish on the engine
        they started on. Waits up to `timeout` seconds for a writer to finish."""
        if self._engine is None:
            raise ValueError(f"the database {self.path} is closed")
        with self._refreshing:
            if not self.changed():
                return False
            engine, stamp, details = self._load_engine()
            if self._engine is None:  # closed meanwhile
                engine.close()
                raise ValueError(f"the database {self.path} is closed")
            self._adopt(engine, stamp, details)
            return True

    def changed(self) -> bool:
        """Whether the file at `path` is no longer the state this database loaded: a writer committed to it,
        or another file was renamed into its place. `refresh` loads the new state. Waits up to `timeout`
        seconds for a writer to finish."""
        stamp = self._stamp
        if stamp is None:
            return True
        st = os.stat(self.path)
        if (st.st_dev, st.st_ino) != tuple(stamp[:2]):
            return True
        with quiet_native(self.verbose), busy_timeout(self.timeout):
            now = kestrelLib._file_stamp(self.path)
        return tuple(now) != tuple(stamp)

    # ---- plumbing
    @property
    def engine(self) -> "kestrelLib.FPSearchEngineBase":
        if self._engine is None:
            raise ValueError(f"the database {self.path} is closed")
        return self._engine

    @property
    def bits(self) -> int:
        """Fingerprint size in bits."""
        return self.fingerprint.bits if self.fingerprint is not None else self.stored_bits

    def close(self) -> None:
        if self._engine is not None:
            self._engine.close()
            self._engine = None

    def __len__(self) -> int:
        return int(self.engine.num_mols)

    def info(self) -> List[Tuple[str, str]]:
        """(label, value) rows describing the database: file, size, molecules, fingerprint, storage form,
        clustering threshold and the stored info text."""
        if self._engine is None:
            raise ValueError(f"the database {self.path} is closed")
        details = self._details
        return [("file", self.path), ("size", f"{os.path.getsize(self.path) / 1e6:,.1f} MB"),
                ("molecules", f"{len(self):,}"),
                ("fingerprint", self.fingerprint.describe() if self.fingerprint else "not recorded"),
                ("fp_params", self.fp_params or "(none)"), ("stored bits", str(self.stored_bits)),
                ("max ID length", str(self.id_max_chars)),
                ("storage", "compact (deflated fingerprints)" if details["compact"] else "default"),
                ("clustering threshold", f"{details['cluster_threshold']:g}"),
                ("info", details["info"] or "(none)")]

    @property
    def store_id(self) -> Optional[str]:
        """The store identity (the file's random "storeId") of the file this database loaded; None when the file
        has none."""
        return (self._stamp[3] if self._stamp is not None else "") or None

    def __repr__(self) -> str:
        if self._engine is None:
            return f"<kestrel.Database {self.path!r} closed>"
        fp = self.fingerprint.describe() if self.fingerprint is not None else f"{self.stored_bits} bits"
        return f"<kestrel.Database {self.path!r}: {len(self):,} molecules, {fp}, mode={self.mode!r}>"

    # ---- searching
    def _limit(self, k: Optional[int]) -> int:
        return _check_k(k) if k is not None else max(1, min(len(self), _INT_MAX))

    def _results(self, hits: Sequence, with_smiles: bool) -> np.ndarray:
        """The result array of `hits`: (id, score) pairs, or (id, score, smiles) when the search gave SMILES."""
        if with_smiles:
            if hits and len(hits[0]) > 2:
                smiles = [h[2] for h in hits]
            else:
                smiles = self.smiles_for([h[0] for h in hits])
            width = max((len(s) for s in smiles), default=1)
            out = np.empty(len(hits), result_dtype(True, self.id_max_chars, width))
            out["smiles"] = smiles
        else:
            out = np.empty(len(hits), result_dtype(False, self.id_max_chars))
        if hits:
            out["id"] = [h[0] for h in hits]
            out["score"] = [h[1] for h in hits]
        return out

    def search(self, query: Any, threshold: float = 0.7, k: Optional[int] = None, *,
               with_smiles: bool = False, alpha: float = 1.0, beta: float = 1.0) -> np.ndarray:
        """Molecules whose score with `query` reaches `threshold`, best first, at most `k` of them. The score is
        Tanimoto, or Tversky with weights `alpha` and `beta` (see the class; finite, at least 0, not both 0)."""
        t = _check_threshold(threshold)
        weights = check_weights(alpha, beta)
        limit = self._limit(k)
        packed = self._convert(query)
        hits = self._search_packed(packed, t, limit, with_smiles, weights)
        return self._results(hits, with_smiles)

    def search_many(self, queries: Iterable[Any], threshold: float = 0.7, k: Optional[int] = None, *,
                    with_smiles: bool = False, on_error: str = "fail",
                    ids: Optional[Sequence[Any]] = None, alpha: float = 1.0, beta: float = 1.0) -> SearchResults:
        """One result array per query, as `search` gives, computed as one batch (Tanimoto, or Tversky with
        weights `alpha` and `beta` as in `search`).

        on_error: "fail" (default) raises at the first query that cannot be searched, naming its index (and
        its ID); "skip" gives it an empty result and lists it in the result's `errors`: (index, ID or query
        text, reason) each. ids: the queries' IDs, used in those messages."""
        t = _check_threshold(threshold)
        weights = check_weights(alpha, beta)
        limit = self._limit(k)
        batch = self._convert.batch(queries, on_error, ids)
        found = self._search_many_packed(batch.packed, t, limit, with_smiles, weights)
        return batch.spread(found, lambda: self._results([], with_smiles))

    def _search_many_packed(self, packed: np.ndarray, t: float, limit: int, with_smiles: bool,
                            weights: Tuple[float, float] = TANIMOTO) -> List[np.ndarray]:
        if len(packed) == 0:
            return []
        lists = self._batch_packed(packed, t, limit, with_smiles, weights)
        if with_smiles and lists and not any(len(h) > 2 for hits in lists for h in hits[:1]):
            # a kestrelLib without SMILES in its batch: every distinct hit looked up once
            table = dict(zip(*self._unique_smiles([h[0] for hits in lists for h in hits])))
            lists = [[(h[0], h[1], table[h[0]]) for h in hits] for hits in lists]
        return [self._results(hits, with_smiles) for hits in lists]

    def _search_packed(self, packed: np.ndarray, threshold: float, limit: int, with_smiles: bool = False,
                       weights: Tuple[float, float] = TANIMOTO) -> list:
        """The hits as (id, score) pairs, or (id, score, smiles) when with_smiles and kestrelLib gives them.
        weights: checked Tversky weights (alpha, beta); the Tanimoto ones call kestrelLib as before them."""
        native = getattr(kestrelLib, "search_packed", None)
        tversky = _weights_keywords(weights, native)
        if native is not None:
            if not (with_smiles and _NATIVE_SMILES):
                return native(self.engine, packed, threshold, limit, **tversky)
            # from memory in memory mode; in disk mode the first look-up builds the ID map, and may say so
            with nullcontext() if self.mode == "memory" else quiet_native(self.verbose):
                return native(self.engine, packed, threshold, limit, True, **tversky)
        return self.engine._search(packed_to_text(packed), threshold, limit)

    def _batch_packed(self, packed: np.ndarray, threshold: float, limit: int, with_smiles: bool = False,
                      weights: Tuple[float, float] = TANIMOTO) -> list:
        native = getattr(kestrelLib, "batch_search_packed", None)
        tversky = _weights_keywords(weights, native)
        if native is not None:
            if with_smiles and _NATIVE_SMILES:
                with quiet_native(self.verbose):
                    lists = native(self.engine, packed, threshold, limit, True, **tversky)
            else:
                lists = native(self.engine, packed, threshold, limit, **tversky)
        else:
            lists = self.engine._batch_search([packed_to_text(p) for p in packed], threshold, limit)
        # The batch engine may hand back more than `limit` hits of a query; the best come first.
        return [hits if len(hits) <= limit else sorted(hits, key=lambda h: -h[1])[:limit] for hits in lists]

    # ---- all against all (kestrel.neighbours)
    def neighbours(self, threshold: float, k: Optional[int] = None, include_self: bool = False):
        """Every pair of stored molecules scoring at least `threshold`, as a scipy.sparse.csr_matrix of float32
        scores whose rows and columns are in table order (the order IDs were added; see
        `kestrel.neighbours.table_ids`). k: at most the k best of each row. A molecule's pair with itself only
        when include_self."""
        from .neighbours import neighbours

        return neighbours(self, threshold, k, include_self)

    def butina(self, threshold: float) -> List[np.ndarray]:
        """Taylor-Butina clusters at similarity `threshold`: arrays of table positions, centroid first (see
        `kestrel.neighbours.butina_from_matrix` for the order and the tie rule)."""
        from .neighbours import butina_with_ids

        return butina_with_ids(self, threshold)[1]

    def pick_diverse(self, n: int, seed: Optional[int] = None, start: Optional[int] = None) -> np.ndarray:
        """`n` molecules far from one another (MaxMin on Tanimoto distance), as table positions in the order
        picked: the first is a row drawn with `seed` (or the row `start`), each next one the molecule whose
        nearest pick is farthest, among equals the lowest row (see `kestrel.diversity`)."""
        from .diversity import pick_diverse_with_ids

        return pick_diverse_with_ids(self, n, seed, start)[1]

    # ---- SMILES
    def _unique_smiles(self, ids: Sequence[str]):
        unique = list(dict.fromkeys(ids))
        return unique, self.smiles_for(unique)

    def smiles_for(self, ids: Sequence[str]) -> List[str]:
        """The stored SMILES of each ID ('' for an ID the database does not hold), looked up in one pass."""
        ids = list(ids)
        if not ids:
            return []
        native = getattr(kestrelLib, "get_smiles_for_ids", None)
        if native is not None:
            # the engine's own look-up: from memory in memory mode, from the file in disk mode
            with quiet_native(self.verbose):
                found = native(self.engine if _NATIVE_SMILES else self.engine.fp_store, ids)
            return [s if s is not None else "" for s in found]
        store = self.engine.fp_store
        with quiet_native(False):
            return [store.get_smiles_for_id(i) for i in ids]

    # ---- writing
    def add(self, source: Any, *, timeout: Optional[float] = None, **options: Any) -> "BuildSummary":
        """Appends the molecules of `source` (any source `kestrel.build` takes), fingerprinted as the database's
        own; IDs already stored are refused (see `update` to replace them). The database is re-clustered.
        Waits up to `timeout` seconds (default: this database's) for other processes' readers and writers."""
        return self._write(source, "add", timeout, options)

    def update(self, source: Any, *, timeout: Optional[float] = None, **options: Any) -> "BuildSummary":
        """Replaces the stored molecules whose IDs appear in `source` and appends the others."""
        return self._write(source, "update", timeout, options)

    def delete(self, ids: Any, *, timeout: Optional[float] = None) -> List[str]:
        """Deletes the stored molecules whose IDs are given (one ID, or an iterable of them): their rows, their
        ID index entries and their records go, and the bins that lost records are clustered again, all in one
        transaction (a kill leaves the database as before or after the whole call). IDs that are not stored
        are not an error: they are returned, each once, in the order given. Waits up to `timeout` seconds
        (default: this database's) for other processes' readers and writers."""
        wanted = list(dict.fromkeys(_delete_ids(ids)))
        # an ID that is not UTF-8 text (lone surrogates from undecodable bytes) was never stored
        storable = [i for i in wanted if _is_utf8(i)]
        wait = self.timeout if timeout is None else check_timeout(timeout)
        self.close()
        try:
            with quiet_native(self.verbose), busy_timeout(wait):
                store = kestrelLib.FingerprintStore(self.path, mode="a")
                try:
                    unknown = set(run_native(store.delete_molecules, storable))
                finally:
                    store.close()
        finally:
            self._open_engine()
        return [i for i in wanted if i in unknown or not _is_utf8(i)]

    def _write(self, source: Any, how: str, timeout: Optional[float], options: dict) -> "BuildSummary":
        from ._build import write_molecules

        if self.fingerprint is None:
            raise ValueError(f"{self.path} does not record its fingerprint kind (fp_params); "
                             "molecules can only be added through kestrelLib.FingerprintStore")
        wait = self.timeout if timeout is None else check_timeout(timeout)
        self.close()
        try:
            with busy_timeout(wait):
                return write_molecules(source, self.path, self.fingerprint, how=how, verbose=self.verbose,
                                       **options)
        finally:
            self._open_engine()


def _weights_keywords(weights: Tuple[float, float], native: Any) -> dict:
    """The keywords that ask kestrelLib's packed search for a Tversky score: none for Tanimoto."""
    if tuple(weights) == TANIMOTO:
        return {}
    if native is None:
        raise ValueError("this kestrelLib has no Tversky search (no search_packed); only alpha = beta = 1 works")
    return {"alpha": weights[0], "beta": weights[1]}


def _is_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def _delete_ids(ids: Any) -> List[str]:
    """The IDs of a `delete` as a list of str: one str stands for itself, anything else must iterate IDs."""
    if isinstance(ids, (str, np.str_)):
        return [str(ids)]
    if isinstance(ids, (bytes, bytearray)) or not isinstance(ids, Iterable):
        raise TypeError(f"ids must be an ID or an iterable of IDs (str), got {type(ids).__name__}")
    out = []
    for i, x in enumerate(ids):
        if not isinstance(x, (str, np.str_)):
            raise TypeError(f"ids: entry {i} is a {type(x).__name__}, not an ID (str)")
        out.append(str(x))
    return out


from ._build import BuildSummary  # noqa: E402  (type of add/update)
