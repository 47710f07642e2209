"""kestrel: exact Tanimoto similarity search over molecular fingerprints kept in one HDF5 file.

    import kestrel
    kestrel.build("mols.smi", "mols.h5")                    # SMILES file -> database (Morgan r=2, 2048 bits)
    with kestrel.open("mols.h5") as db:
        hits = db.search("CC(=O)Nc1ccc(O)cc1", threshold=0.6, with_smiles=True)
        print(kestrel.to_pandas(hits))

The native engine is the extension module `kestrelLib`; this package is the layer chemists use: building from
SMILES/SDF files and Python iterables, queries as SMILES, Mol, ExplicitBitVect, numpy or text, results as numpy
structured arrays.
"""
from __future__ import annotations

import os
from typing import Any, List, Sequence, Union

import numpy as np

__version__ = "0.2.0"

from ._build import BuildError, BuildSummary, build  # noqa: E402
from ._database import DEFAULT_TIMEOUT, Database  # noqa: E402
from ._fingerprint import KINDS as FINGERPRINTS  # noqa: E402
from ._fingerprint import FingerprintSpec  # noqa: E402
from ._query import QueryError, SearchResults  # noqa: E402
from ._replace import DatabaseBusyError  # noqa: E402
from ._sources import Reject, SourceError  # noqa: E402

__all__ = ["open", "build", "Database", "to_pandas", "BuildSummary", "BuildError", "SourceError", "Reject",
           "DatabaseBusyError", "SearchResults", "QueryError",
           "FingerprintSpec", "FINGERPRINTS", "__version__"]


def open(path: Union[str, os.PathLike], mode: str = "memory", *, verbose: bool = True,  # noqa: A001
         timeout: float = DEFAULT_TIMEOUT) -> Database:
    """Opens the database `path` for searching: mode "memory" loads every fingerprint, "disk" reads them per
    search. Use it as a context manager or call close(). A shard manifest (or its folder) opens as a
    `kestrel.distributed` database with the same searches, on the Ray this process is connected to or on one
    started on this machine.

    A memory-mode database keeps no lock on its file once loaded: writers may commit meanwhile, and
    `refresh()` reloads it when they did. A disk-mode one holds a reader's lock while open. While another
    process writes the file, opening waits up to `timeout` seconds (0: refuse at once) for it to finish."""
    from . import distributed

    if distributed.is_manifest(path):
        return distributed.open(path, mode=mode)
    return Database(path, mode=mode, verbose=verbose, timeout=timeout)


def to_pandas(results: Union[np.ndarray, Sequence[np.ndarray]], queries: Sequence[Any] | None = None):
    """A pandas DataFrame of one result array, or of a list of them (search_many) with a "query" column (the
    query's position, or the given `queries`)."""
    try:
        import pandas as pd
    except ImportError:
        raise ImportError("kestrel.to_pandas needs pandas: pip install pandas") from None
    if isinstance(results, np.ndarray):
        return pd.DataFrame({name: results[name] for name in results.dtype.names})
    frames: List[Any] = []
    results = list(results)
    if queries is not None and len(queries) != len(results):
        raise ValueError(f"{len(queries)} queries for {len(results)} result arrays")
    for k, r in enumerate(results):
        f = pd.DataFrame({name: r[name] for name in r.dtype.names})
        f.insert(0, "query", queries[k] if queries is not None else k)
        frames.append(f)
    if not frames:
        return pd.DataFrame({"query": [], "id": [], "score": np.array([], np.float32)})
    return pd.concat(frames, ignore_index=True)
