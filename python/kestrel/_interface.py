"""What the command line and the search page need of a database, whether one file (`kestrel.Database`) or a
set of shards served on Ray (`kestrel.distributed.DistributedDatabase`): both satisfy `SearchDatabase`; the
page's watch needs `ReloadableDatabase`, which only the one-file database is."""
from __future__ import annotations

from typing import Any, Iterable, List, Optional, Protocol, Sequence, Tuple, runtime_checkable

import numpy as np

from ._fingerprint import FingerprintSpec


@runtime_checkable
class SearchDatabase(Protocol):
    """A database opened for searching. Results are numpy structured arrays with fields ``id`` and ``score``,
    best first, plus ``smiles`` with ``with_smiles=True``."""

    path: str
    mode: str                                   # "memory" or "disk"
    fingerprint: Optional[FingerprintSpec]      # None when the file does not say how its fingerprints were made

    @property
    def count(self) -> int:
        """The number of molecules."""

    @property
    def fingerprint_params(self) -> dict:
        """The stored fingerprint parameters as a dict (empty when none are recorded)."""

    def info(self) -> List[Tuple[str, str]]:
        """(label, value) rows describing the database, as `kestrel info` prints them."""

    # alpha, beta: Tversky weights (finite, at least 0, not both 0); 1, 1 (the default) is Tanimoto. See
    # `kestrel.Database` for the score's arithmetic and the order of ties.
    def search(self, query: Any, threshold: float = 0.7, k: Optional[int] = None, *,
               with_smiles: bool = False, alpha: float = 1.0, beta: float = 1.0) -> np.ndarray: ...

    def top_k(self, query: Any, k: int = 10, threshold: float = 0.0, *,
              with_smiles: bool = False, alpha: float = 1.0, beta: float = 1.0) -> np.ndarray: ...

    def search_many(self, queries: Iterable[Any], threshold: float = 0.7, k: Optional[int] = None, *,
                    with_smiles: bool = False, on_error: str = "fail",
                    ids: Optional[Sequence[Any]] = None, alpha: float = 1.0,
                    beta: float = 1.0) -> Sequence[np.ndarray]: ...

    def fingerprint_of(self, query: Any) -> np.ndarray: ...

    def close(self) -> None: ...

    def __len__(self) -> int: ...

    def __enter__(self) -> Any: ...

    def __exit__(self, *exc: Any) -> None: ...


@runtime_checkable
class ReloadableDatabase(SearchDatabase, Protocol):
    """A database the search page can watch (`kestrel serve --watch`): it tells whether its file changed since
    it was loaded, and opens again as `type(db)(path, mode=, verbose=, timeout=)`. `kestrel.Database` is one;
    a shard set is not (its shards are loaded by actors and replaced whole by a new build)."""

    timeout: float

    def changed(self) -> bool:
        """Whether the file at `path` is no longer the state this database loaded."""


class DatabaseMixin:
    """What `SearchDatabase` asks that both databases do alike, from their `fp_params` text, `__len__`, search
    and query converter."""

    fp_params: str

    @property
    def count(self) -> int:
        """The number of molecules."""
        return len(self)  # type: ignore[arg-type]

    @property
    def fingerprint_params(self) -> dict:
        """The stored fingerprint parameters as a dict (empty when none are recorded)."""
        return params_of(self.fp_params)

    def fingerprint_of(self, query: Any) -> np.ndarray:
        """The packed bytes (uint8) a query is searched with."""
        return self._convert(query)  # type: ignore[attr-defined]

    def top_k(self, query: Any, k: int = 10, threshold: float = 0.0, *, with_smiles: bool = False,
              alpha: float = 1.0, beta: float = 1.0) -> np.ndarray:
        """The `k` best molecules for `query` (scores at least `threshold`), best first; Tanimoto, or Tversky
        with weights `alpha` and `beta` as in `search`."""
        from ._database import _check_k

        return self.search(query, threshold=threshold, k=_check_k(k), with_smiles=with_smiles,  # type: ignore
                           alpha=alpha, beta=beta)

    def __enter__(self):
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()  # type: ignore[attr-defined]


def params_of(fp_params: str) -> dict:
    """The stored fingerprint parameters text as a dict (empty for an empty text)."""
    import json

    return dict(json.loads(fp_params)) if fp_params else {}
