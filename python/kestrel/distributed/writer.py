"""Splitting one database file into shard files and writing their manifest."""
from __future__ import annotations

import builtins
import json
import os
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional, Sequence

import numpy as np

from .. import _replace
from .._build import _append
from .._output import quiet_native
from .manifest import ASSIGNMENTS, MANIFEST_NAME, Manifest, ShardEntry
from .source import read_molecules


def store_id_of(path: str) -> Optional[str]:
    """The file's store identity (root attribute "storeId"), read through kestrelLib under the reader's lock;
    None when the file has none."""
    import kestrelLib

    with quiet_native(False):
        store_id = kestrelLib._file_stamp(os.fspath(path))[3]
    return store_id or None


def shard_of_ids(ids: Sequence[bytes], shards: int) -> np.ndarray:
    """The shard of each ID under the "hash" assignment: CRC-32 of the ID's bytes modulo the shard count (stable
    across runs, machines and Python versions, unlike hash())."""
    return np.fromiter((zlib.crc32(i) % shards for i in ids), dtype=np.int64, count=len(ids))


def shard_database(source: str | os.PathLike, out_dir: str | os.PathLike, shards: int, *,
                   assign: str = "round-robin", jobs: int = 1, overwrite: bool = False,
                   verbose: bool = False) -> str:
    """Splits the database file `source` into `shards` files under `out_dir` and writes their manifest; returns
    the manifest's path. Every shard keeps the source's fingerprint parameters, info, ID length, fingerprint
    size, clustering threshold and storage form (default or compact), and is clustered (`jobs` shards at a
    time). The shards are written under temporary names and put in place together, each under its writer lock,
    only when all are complete; shards already there are replaced only with `overwrite`, and never while a
    store has one open. The manifest is written last, so a folder with a manifest holds a complete set."""
    source, out_dir, names, targets = _checked_request(source, out_dir, shards, assign, overwrite)
    geometry, compact = _source_geometry(source)
    os.makedirs(out_dir, exist_ok=True)
    for t in targets:
        _replace.remove_dead_leftovers(t)
    temps = [_replace.temp_name(t) for t in targets]
    stores: list = []
    try:
        stores = open_shard_stores(temps, geometry, compact)
        counts = _deal(source, stores, assign)
        _cluster_all(stores, jobs, verbose)
        store_ids = [store_id_of(tmp) for tmp in temps]
        manifest = Manifest(path=os.path.join(out_dir, MANIFEST_NAME), fp_params=geometry["fp_params"],
                            bits=geometry["fpSize"], mol_id_max_chars=geometry["mol_id_max_chars"],
                            cluster_threshold=geometry["cluster_threshold"], info=geometry["info"],
                            assignment=assign, num_mols=sum(counts),
                            shards=tuple(ShardEntry(n, c, t, i)
                                         for n, c, t, i in zip(names, counts, targets, store_ids)))
        _install(manifest, temps, targets)
    finally:
        for st in stores:
            st.close()
        for tmp in temps:
            _replace.remove_quietly(_replace.temp_files(tmp))
    return manifest.path


def _checked_request(source, out_dir, shards, assign: str, overwrite: bool):
    """The source path, the output folder, the shard file names and their resolved targets, once the request is
    known to be sound: a shard count, an assignment, a source that exists and is not among the targets, targets
    that are free (and absent, without `overwrite`)."""
    if isinstance(shards, bool) or not isinstance(shards, (int, np.integer)) or shards < 1:
        raise ValueError(f"shards must be an integer of at least 1, got {shards!r}")
    if assign not in ASSIGNMENTS:
        raise ValueError(f"assign must be one of {', '.join(ASSIGNMENTS)}, got {assign!r}")
    source = os.fspath(source)
    if not os.path.isfile(source):
        raise FileNotFoundError(f"no database file at {source}")
    out_dir = os.path.abspath(os.fspath(out_dir))
    names = [f"shard_{i:03d}.h5" for i in range(shards)]
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise ValueError(f"{out_dir} exists and is not a folder")
    targets = [_replace.resolve_target(os.path.join(out_dir, n)) for n in names]
    if any(os.path.exists(t) and _replace.same_file(source, t) for t in targets) or \
            os.path.realpath(source) in set(targets):
        raise ValueError(f"the source {source} would be overwritten by a shard")
    if not overwrite:
        taken = [n for n in [MANIFEST_NAME] + names if os.path.lexists(os.path.join(out_dir, n))]
        if taken:
            raise FileExistsError(f"{out_dir} already holds {', '.join(taken)}; choose another folder or "
                                  "overwrite (--force)")
    for t in targets:
        _replace.check_free(t)  # refused now rather than after the whole split
    return source, out_dir, names, targets


def _source_geometry(source: str):
    """The store options every shard copies from the source, and whether the source is stored compact."""
    import kestrelLib

    src = kestrelLib.FingerprintStore(source, mode="r")
    try:
        geometry = dict(mol_id_max_chars=int(src.mol_id_max_chars), fpSize=int(src.fp_bits_size),
                        fp_params=src.fp_params_json, info=src.info,
                        cluster_threshold=float(src.inner_clustering_threshold))
        return geometry, bool(kestrelLib._is_compact(src))  # shards are stored in the source's form
    finally:
        src.close()


def open_shard_stores(paths: Sequence[str], geometry: dict, compact: bool) -> list:
    """A new store on each path, opened for writing; when one cannot be opened, those opened before it are closed
    before the error goes on."""
    import kestrelLib

    stores: list = []
    try:
        for path in paths:
            stores.append(kestrelLib.FingerprintStore(path, mode="w", **geometry))
            kestrelLib._set_compact(stores[-1], compact)
    except BaseException:
        for st in stores:
            st.close()
        raise
    return stores


def _deal(source: str, stores: list, assign: str) -> List[int]:
    """Appends every molecule of `source` to its shard's store; the number of molecules each shard got."""
    shards = len(stores)
    counts = [0] * shards
    row = 0
    for ids, packed, smiles in read_molecules(source):
        if assign == "round-robin":
            where = np.arange(row, row + len(ids)) % shards
        else:
            where = shard_of_ids([i.encode("utf-8") for i in ids], shards)
        row += len(ids)
        for s in range(shards):
            sel = np.nonzero(where == s)[0].tolist()
            if sel:
                _append(stores[s], [ids[j] for j in sel], packed[sel], [smiles[j] for j in sel], update=False)
                counts[s] += len(sel)
    return counts


def _cluster_all(stores: list, jobs: int, verbose: bool) -> None:
    """Clusters and closes every store. Clustering releases the interpreter lock, so threads cluster several
    shards at once; the native output sink is process-wide, so it is set once around the pool."""
    def cluster(store) -> None:
        store.perform_clustering_write()
        store.close()

    with quiet_native(verbose), ThreadPoolExecutor(max_workers=max(1, min(int(jobs), len(stores)))) as pool:
        list(pool.map(cluster, stores))


def _install(manifest: Manifest, temps: Sequence[str], targets: Sequence[str]) -> None:
    """Puts the finished shards in place and writes the manifest. Every old shard stays locked until the whole
    new set is in place; the old manifest goes first, so that no manifest ever describes a mix of old and new
    shards."""
    with _replace.locked(targets) as held:
        if os.path.exists(manifest.path):
            os.remove(manifest.path)
        for tmp, target in zip(temps, targets):
            _replace.install(tmp, target, overwrite=True, held=target in held)
        tmp = manifest.path + ".tmp"
        with builtins.open(tmp, "w", encoding="utf-8") as f:
            json.dump(manifest.to_json(), f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, manifest.path)
