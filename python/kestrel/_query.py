"""Turning what a user hands us as a query into packed fingerprint bytes.

Accepted: a SMILES string, an RDKit Mol, an RDKit ExplicitBitVect, a numpy array of bits (bool or integers
0/1, one per bit), packed bytes (``bytes``/``bytearray`` or a uint8 numpy array of stored_bits / 8 bytes, most
significant bit first) and '0'/'1' text. Every size must equal the database's fingerprint size.
"""
from __future__ import annotations

from typing import Any, Optional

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
            return self._from_mol(query, what)
        raise TypeError(f"{what}: cannot use a {cls} as a query; give a SMILES, an RDKit Mol or ExplicitBitVect, "
                        "a numpy array of bits, packed bytes or a 0/1 text")

    def many(self, queries: Any) -> np.ndarray:
        """Packed bytes of many queries, shape (n, stored_bits / 8)."""
        if isinstance(queries, np.ndarray) and queries.ndim == 2:
            rows = [self(q, f"queries[{i}]") for i, q in enumerate(queries)]
        else:
            if isinstance(queries, (str, bytes)):
                raise TypeError("queries must be a list of queries, not a single one")
            rows = [self(q, f"queries[{i}]") for i, q in enumerate(queries)]
        if not rows:
            return np.zeros((0, self.stored_bits // 8), np.uint8)
        return np.stack(rows)


def packed_to_text(packed: np.ndarray) -> str:
    """The '0'/'1' text of one packed fingerprint."""
    return (np.unpackbits(packed) + 48).tobytes().decode("ascii")
