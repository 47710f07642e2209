"""Turning what a user hands us as a query into packed fingerprint bytes.

Accepted: a SMILES string, an RDKit Mol, an RDKit ExplicitBitVect, a numpy array of bits (bool or integers
0/1, one per bit), packed bytes (``bytes``/``bytearray`` or a uint8 numpy array of stored_bits / 8 bytes, most
significant bit first) and '0'/'1' text. Every size must equal the database's fingerprint size.
"""
from __future__ import annotations

from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ._fingerprint import FingerprintSpec

_BITCHARS = frozenset("01")


class QueryConverter:
    def __init__(self, stored_bits: int, fp_spec: Optional[FingerprintSpec]):
        self.stored_bits = stored_bits
        self.bits = fp_spec.bits if fp_spec is not None else stored_bits
        self.fp_spec = fp_spec
        self._maker = None

    # The sizes a bit sequence may have: the fingerprint's own, or the stored (padded) one.
    def _bit_size_ok(self, n: int) -> bool:
        return n == self.bits or n == self.stored_bits

    def _pad(self, bits: np.ndarray) -> np.ndarray:
        if bits.size < self.stored_bits:
            bits = np.concatenate([bits, np.zeros(self.stored_bits - bits.size, np.uint8)])
        return np.packbits(bits)

    def _from_mol(self, mol: Any, what: str) -> np.ndarray:
        if self.fp_spec is None:
            raise ValueError(f"{what}: this database does not record how its fingerprints were made "
                             "(no fp_params); give the query as a fingerprint")
        if self._maker is None:
            self._maker = self.fp_spec.maker()
        return self._maker(mol)

    def __call__(self, query: Any, what: str = "query") -> np.ndarray:
        """Packed bytes (uint8, stored_bits / 8) of one query; ValueError/TypeError name `what`."""
        nbytes = self.stored_bits // 8
        if isinstance(query, str):
            if query and set(query) <= _BITCHARS:
                if not self._bit_size_ok(len(query)):
                    raise ValueError(f"{what}: a 0/1 text of {len(query)} bits; this database holds "
                                     f"{self.bits}-bit fingerprints")
                return self._pad(np.frombuffer(query.encode("ascii"), np.uint8) - 48)
            from rdkit import Chem, RDLogger

            RDLogger.DisableLog("rdApp.*")
            try:
                mol = Chem.MolFromSmiles(query) if query.strip() else None
            finally:
                RDLogger.EnableLog("rdApp.*")
            if mol is None:
                raise ValueError(f"{what}: {query!r} is neither a SMILES RDKit can parse nor a 0/1 fingerprint text")
            if mol.GetNumAtoms() == 0:
                raise ValueError(f"{what}: the SMILES {query!r} has no atoms")
            return self._from_mol(mol, what)
        if isinstance(query, (bytes, bytearray, memoryview)):
            buf = np.frombuffer(bytes(query), np.uint8)
            if buf.size != nbytes:
                raise ValueError(f"{what}: {buf.size} packed bytes; this database's fingerprints take {nbytes}")
            return buf.copy()
        if isinstance(query, np.ndarray):
            if query.ndim != 1:
                raise ValueError(f"{what}: a numpy query must be one-dimensional, got shape {query.shape}")
            if query.dtype == np.bool_:
                if not self._bit_size_ok(query.size):
                    raise ValueError(f"{what}: {query.size} bits; this database holds {self.bits}-bit fingerprints")
                return self._pad(query.astype(np.uint8))
            if query.dtype.kind in "iu":
                if query.dtype == np.uint8 and query.size == nbytes and not self._bit_size_ok(query.size):
                    return np.ascontiguousarray(query)
                if not self._bit_size_ok(query.size):
                    raise ValueError(f"{what}: {query.size} values; this database holds {self.bits}-bit "
                                     f"fingerprints ({self.bits} bits or {nbytes} packed uint8 bytes)")
                if query.size and (query.min() < 0 or query.max() > 1):
                    raise ValueError(f"{what}: a numpy array of bits must hold only 0 and 1")
                return self._pad(query.astype(np.uint8))
            raise TypeError(f"{what}: numpy arrays of dtype {query.dtype} are not fingerprints (use bool or uint8)")
        cls = type(query).__name__
        if cls == "ExplicitBitVect":
            n = query.GetNumBits()
            if not self._bit_size_ok(n):
                raise ValueError(f"{what}: an ExplicitBitVect of {n} bits; this database holds "
                                 f"{self.bits}-bit fingerprints")
            return self._pad(np.frombuffer(query.ToBitString().encode("ascii"), np.uint8) - 48)
        if cls == "Mol":
            if query.GetNumAtoms() == 0:
                raise ValueError(f"{what}: the molecule has no atoms")
            return self._from_mol(query, what)
        raise TypeError(f"{what}: cannot use a {cls} as a query; give a SMILES, an RDKit Mol or ExplicitBitVect, "
                        "a numpy array of bits, packed bytes or a 0/1 text")

    def many(self, queries: Any) -> np.ndarray:
        """Packed bytes of many queries, shape (n, stored_bits / 8)."""
        return self.batch(queries).packed

    def batch(self, queries: Any, on_error: str = "fail", ids: Optional[Sequence[Any]] = None) -> "QueryBatch":
        """The packed bytes of every query that converts. on_error="fail" raises at the first that does not,
        naming its index (and ID); "skip" lists it in the batch's errors and goes on."""
        if on_error not in ("fail", "skip"):
            raise ValueError(f"on_error must be 'fail' or 'skip', got {on_error!r}")
        if isinstance(queries, (str, bytes)):
            raise TypeError("queries must be a list of queries, not a single one")
        if not (isinstance(queries, np.ndarray) and queries.ndim == 2):
            queries = list(queries)
        if ids is not None:
            ids = [None if i is None else str(i) for i in ids]
            if len(ids) != len(queries):
                raise ValueError(f"ids holds {len(ids)} IDs for {len(queries)} queries")
        rows: List[np.ndarray] = []
        good: List[int] = []
        errors: List[QueryError] = []
        for i, q in enumerate(queries):
            name = ids[i] if ids is not None and ids[i] else None
            what = f"queries[{i}]" + (f" ({name})" if name is not None else "")
            try:
                rows.append(self(q, what))
            except (ValueError, TypeError) as e:
                if on_error == "fail":
                    raise
                reason = str(e)
                if reason.startswith(what + ": "):
                    reason = reason[len(what) + 2:]
                errors.append(QueryError(i, name if name is not None else _describe(q), reason))
                continue
            good.append(i)
        packed = np.stack(rows) if rows else np.zeros((0, self.stored_bits // 8), np.uint8)
        return QueryBatch(packed, good, len(queries), errors)


def _describe(query: Any) -> str:
    """How an error names a query given without an ID: its text, or its kind."""
    if isinstance(query, str):
        return query
    return type(query).__name__


class QueryError(NamedTuple):
    """A query that could not be searched: its position in the batch, its ID (its text when it has none, or
    the kind of object it is) and why."""
    index: int
    query: str
    reason: str


class SearchResults(list):
    """One result per query, in the order given; `errors` lists the queries that could not be searched (each
    has an empty result in its place)."""

    def __init__(self, results: Sequence[Any] = (), errors: Sequence[QueryError] = ()):
        super().__init__(results)
        self.errors: List[QueryError] = list(errors)

    def __repr__(self) -> str:
        return f"SearchResults({list.__repr__(self)}, errors={self.errors!r})"


class QueryBatch(NamedTuple):
    packed: np.ndarray          # (number of good queries, stored_bits / 8)
    good: List[int]             # the index of each packed row among the queries
    count: int                  # how many queries were given
    errors: List[QueryError]

    def spread(self, found: Sequence[Any], empty: Any) -> SearchResults:
        """The results of the good queries put back in their places, `empty()` in each bad query's place."""
        out: List[Any] = [None] * self.count
        for i, res in zip(self.good, found):
            out[i] = res
        for e in self.errors:
            out[e.index] = empty()
        return SearchResults(out, self.errors)


def packed_to_text(packed: np.ndarray) -> str:
    """The '0'/'1' text of one packed fingerprint."""
    return (np.unpackbits(packed) + 48).tobytes().decode("ascii")


class QueryItem(NamedTuple):
    """One query read from a file: its line (record, for SDF) number, its ID (the SMILES when the file gives
    none; the canonical SMILES of an SDF record without a title) and the query itself (SMILES/0-1 text or an
    RDKit Mol)."""
    number: int
    id: str
    query: Any


def read_query_file(path: str, *, data: Optional[bytes] = None, id_column: Any = None, smiles_column: Any = None,
                    max_line_bytes: Optional[int] = None,
                    max_record_bytes: Optional[int] = None) -> Tuple[List[QueryItem], list, str]:
    """(queries, rejects, "line" or "record") of a query file read by the build's readers (.smi, .csv, .tsv,
    .sdf, gzip'd too; `data`: the file's bytes, `path` then only names it). A line or record that holds no
    usable query is a `Reject` (number, id, reason); SourceError when the file cannot be read at all."""
    from ._sources import MAX_LINE_BYTES, MAX_RECORD_BYTES, Reject, SdfFile, open_source

    source = open_source(path, id_column, smiles_column, queries=True, data=data,
                         max_line_bytes=MAX_LINE_BYTES if max_line_bytes is None else max_line_bytes,
                         max_record_bytes=MAX_RECORD_BYTES if max_record_bytes is None else max_record_bytes)
    unit = "record" if isinstance(source, SdfFile) else "line"
    items: List[QueryItem] = []
    rejects: List[Reject] = []
    try:
        for chunk, bad in source.chunks(4096):
            rejects.extend(bad)
            for number, mol_id, payload in chunk:
                if unit == "line":
                    items.append(QueryItem(number, mol_id or payload, payload))
                    continue
                mol = _mol_block(payload)
                if mol is None:
                    rejects.append(Reject(number, mol_id, "RDKit cannot read the record's molecule"))
                    continue
                if not mol_id:
                    from rdkit import Chem

                    mol_id = Chem.MolToSmiles(mol)
                items.append(QueryItem(number, mol_id, mol))
    finally:
        source.close()
    return items, rejects, unit


def _mol_block(block: str) -> Any:
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    try:
        return Chem.MolFromMolBlock(block)
    finally:
        RDLogger.EnableLog("rdApp.*")
