"""Type stubs of the kestrel package (the public names of __init__.py)."""
import os
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str
FINGERPRINTS: Dict[str, Dict[str, Any]]

PathLike = Union[str, os.PathLike]
# A query: SMILES or '0'/'1' text, an RDKit Mol or ExplicitBitVect, numpy bits (bool/uint8, one per bit) or
# packed bytes (bytes, or uint8 numpy of bits / 8).
Query = Any

class SourceError(ValueError): ...
class BuildError(ValueError): ...
class DatabaseBusyError(RuntimeError): ...

class QueryError(NamedTuple):
    index: int
    query: str
    reason: str

class SearchResults(List[np.ndarray]):
    errors: List[QueryError]

class Reject:
    number: int
    id: str
    reason: str
    text: str

class BuildSummary:
    path: str
    read: int
    added: int
    updated: int
    rejected: int
    duplicates: int
    reject_file: Optional[str]
    seconds: float
    rejects: List[Reject]

class FingerprintSpec:
    kind: str
    params: Dict[str, Any]
    @classmethod
    def create(cls, fingerprint: str = ..., radius: Optional[int] = ..., bits: Optional[int] = ...,
               **options: Any) -> FingerprintSpec: ...
    @classmethod
    def from_json(cls, text: str) -> FingerprintSpec: ...
    def to_json(self) -> str: ...
    @property
    def bits(self) -> int: ...
    @property
    def stored_bits(self) -> int: ...
    def describe(self) -> str: ...

class Database:
    path: str
    mode: str
    verbose: bool
    stored_bits: int
    id_max_chars: int
    fp_params: str
    fingerprint: Optional[FingerprintSpec]
    timeout: float
    def __init__(self, path: PathLike, mode: str = ..., verbose: bool = ..., timeout: float = ...) -> None: ...
    def refresh(self) -> bool: ...
    @property
    def bits(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> Database: ...
    def __exit__(self, *exc: Any) -> None: ...
    def __len__(self) -> int: ...
    def fingerprint_of(self, query: Query) -> npt.NDArray[np.uint8]: ...
    def search(self, query: Query, threshold: float = ..., k: Optional[int] = ..., *,
               with_smiles: bool = ...) -> np.ndarray: ...
    def top_k(self, query: Query, k: int = ..., threshold: float = ..., *, with_smiles: bool = ...) -> np.ndarray: ...
    def search_many(self, queries: Iterable[Query], threshold: float = ..., k: Optional[int] = ..., *,
                    with_smiles: bool = ..., on_error: str = ...,
                    ids: Optional[Sequence[Any]] = ...) -> SearchResults: ...
    def smiles_for(self, ids: Sequence[str]) -> List[str]: ...
    # scipy.sparse.csr_matrix of float32 scores, rows and columns in table order (kestrel.neighbours)
    def neighbours(self, threshold: float, k: Optional[int] = ..., include_self: bool = ...) -> Any: ...
    def butina(self, threshold: float) -> List[np.ndarray]: ...
    def add(self, source: Any, *, timeout: Optional[float] = ..., **options: Any) -> BuildSummary: ...
    def update(self, source: Any, *, timeout: Optional[float] = ..., **options: Any) -> BuildSummary: ...

def open(path: PathLike, mode: str = ..., *, verbose: bool = ..., timeout: float = ...) -> Database: ...
def build(source: Any, path: PathLike, fingerprint: str = ..., radius: Optional[int] = ..., bits: Optional[int] = ...,
          *, id_column: Any = ..., smiles_column: Any = ..., jobs: Optional[int] = ..., on_error: str = ...,
          reject_file: Optional[str] = ..., max_id_length: int = ..., cluster_threshold: float = ...,
          progress: Optional[bool] = ..., verbose: bool = ..., overwrite: bool = ..., max_line_bytes: int = ...,
          max_record_bytes: int = ..., timeout: float = ..., compact: bool = ...,
          **fp_options: Any) -> BuildSummary: ...
def to_pandas(results: Union[np.ndarray, Sequence[np.ndarray]], queries: Optional[Sequence[Any]] = ...) -> Any: ...
