"""Search past one machine: a database split into shards, each held in memory by one long-lived Ray actor.

    kestrel shard mols.h5 -o mols-4/ --shards 4          # or: kestrel build mols.smi -o mols-4/ --shards 4
    with kestrel.distributed.open("mols-4/manifest.json") as db:     # address=None starts a local Ray
        hits = db.search("CC(=O)Nc1ccc(O)cc1", threshold=0.6, with_smiles=True)

Every query goes to every shard (scatter) and the answers are merged (gather): the hits of a threshold search are
concatenated and sorted by score, a top-k takes the k best through a heap over the shards' own best-first lists.
The score of a molecule depends only on its own fingerprint and the query's, so the merged answer equals the
answer of one file holding all the molecules, hit for hit and score for score; only which of several molecules
tied at the k-th score are returned may differ.

Molecules are dealt to shards round-robin (or by a hash of their ID), never by popcount: every shard then holds
the same mix of popcounts and does the same share of each query's work, so a query costs about as long as its
slowest shard and N shards on N cores answer a batch about N times as fast.

The manifest (JSON, next to the shard files) records the fingerprint, each shard's file (a path relative to the
manifest's folder that may not leave it), molecule count and store identity (the file's random "storeId"), and a
format version; see `Manifest`. A shard whose file is not the one written for it (another database put in its
place, or another shard copied over it) is refused when it is loaded.
"""
from __future__ import annotations

import builtins
import heapq
import json
import os
import re
import sys
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from . import _replace
from ._build import _append
from ._output import quiet_native

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = "kestrel-shards"
MANIFEST_VERSION = 1
ASSIGNMENTS = ("round-robin", "hash")

_INT_MAX = 2**31 - 1
_TABLE_CHUNK = 50_000       # molecule-table rows read at a time from the source


class ShardError(RuntimeError):
    """A shard could not answer: its actor died (it is restarted and reloads its shard), timed out, or its file
    does not match the manifest. The message names the shard."""


class ManifestError(ValueError):
    """A manifest that cannot be used: not JSON, a newer format, a path leaving its folder, a missing file."""


# ---------------------------------------------------------------------------------------------------------
# The manifest

@dataclass(frozen=True)
class ShardEntry:
    """One shard as the manifest lists it: its file, its molecule count and the store identity it had when the
    manifest was written (a swapped or copied shard no longer matches it and is refused at load)."""

    path: str           # as written in the manifest: relative to the manifest's folder
    num_mols: int
    full_path: str      # resolved, checked to lie inside the manifest's folder
    store_id: Optional[str] = None  # the file's "storeId"; None in manifests written before it was recorded


@dataclass(frozen=True)
class Manifest:
    """A sharded database: what the manifest file says, checked.

    JSON fields: "format" ("kestrel-shards"), "version" (1), "fingerprint" {"fp_params": the shards' fp_params
    text, "bits": fingerprint size in bits}, "mol_id_max_chars", "cluster_threshold", "info", "assignment"
    ("round-robin" or "hash"), "num_mols" (the sum of the shards'), "shards" [{"path", "num_mols", "store_id"},
    ...] ("store_id": the shard file's root attribute "storeId", 32 hex digits; older manifests lack it).
    """

    path: str
    fp_params: str
    bits: int
    mol_id_max_chars: int
    cluster_threshold: float
    info: str
    assignment: str
    num_mols: int
    shards: Tuple[ShardEntry, ...] = field(default_factory=tuple)

    @property
    def folder(self) -> str:
        """The folder that holds the manifest; shard paths are relative to it."""
        return os.path.dirname(self.path)

    def to_json(self) -> dict:
        """The manifest as the JSON document written beside the shards."""
        return {
            "format": MANIFEST_FORMAT,
            "version": MANIFEST_VERSION,
            "fingerprint": {"fp_params": self.fp_params, "bits": self.bits},
            "mol_id_max_chars": self.mol_id_max_chars,
            "cluster_threshold": self.cluster_threshold,
            "info": self.info,
            "assignment": self.assignment,
            "num_mols": self.num_mols,
            "shards": [{"path": s.path, "num_mols": s.num_mols,
                        **({"store_id": s.store_id} if s.store_id is not None else {})} for s in self.shards],
        }


def _inside(folder: str, rel: str, manifest: str) -> str:
    """The real path of shard file `rel`, refusing anything that leaves `folder` (absolute paths, '..', links)."""
    if not isinstance(rel, str) or not rel:
        raise ManifestError(f"{manifest}: a shard path must be a non-empty text, got {rel!r}")
    if os.path.isabs(rel) or rel.startswith(("/", "\\")) or "\\" in rel or "\0" in rel:
        raise ManifestError(f"{manifest}: shard path {rel!r} must be relative to the manifest's folder")
    root = os.path.realpath(folder)
    full = os.path.realpath(os.path.join(root, rel))
    if os.path.commonpath([root, full]) != root or full == root:
        raise ManifestError(f"{manifest}: shard path {rel!r} leaves the manifest's folder")
    return full


def _field(doc: dict, name: str, kind, manifest: str, where: str = ""):
    value = doc.get(name)
    ok = isinstance(value, kind) and not (kind is not bool and isinstance(value, bool))
    if not ok:
        want = kind.__name__ if isinstance(kind, type) else "/".join(k.__name__ for k in kind)
        raise ManifestError(f"{manifest}: {where}{name!r} must be {want}, got {value!r}")
    return value


def load_manifest(path: str | os.PathLike) -> Manifest:
    """Reads and checks a manifest: format and version, field types, counts adding up, every shard path inside
    the manifest's folder and naming an existing file, no file listed twice."""
    path = os.path.abspath(os.fspath(path))
    if os.path.isdir(path):
        path = os.path.join(path, MANIFEST_NAME)
    try:
        with builtins.open(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        raise FileNotFoundError(f"no shard manifest at {path}") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise ManifestError(f"{path}: not a JSON manifest ({e})") from None
    if not isinstance(doc, dict) or doc.get("format") != MANIFEST_FORMAT:
        raise ManifestError(f"{path}: not a kestrel shard manifest (no \"format\": \"{MANIFEST_FORMAT}\")")
    version = _field(doc, "version", int, path)
    if version > MANIFEST_VERSION:
        raise ManifestError(f"{path}: manifest format version {version} is newer than this kestrel reads "
                            f"({MANIFEST_VERSION}); upgrade kestrel")
    if version < 1:
        raise ManifestError(f"{path}: manifest format version {version} is not valid")
    fp = _field(doc, "fingerprint", dict, path)
    fp_params = _field(fp, "fp_params", str, path, "fingerprint ")
    bits = _field(fp, "bits", int, path, "fingerprint ")
    if bits < 64 or bits % 64:
        raise ManifestError(f"{path}: fingerprint bits must be a positive multiple of 64, got {bits}")
    assignment = _field(doc, "assignment", str, path)
    if assignment not in ASSIGNMENTS:
        raise ManifestError(f"{path}: unknown assignment {assignment!r} (one of {', '.join(ASSIGNMENTS)})")
    shards_doc = _field(doc, "shards", list, path)
    if not shards_doc:
        raise ManifestError(f"{path}: the manifest lists no shards")
    folder = os.path.dirname(path)
    shards: List[ShardEntry] = []
    seen = set()
    for i, s in enumerate(shards_doc):
        if not isinstance(s, dict):
            raise ManifestError(f"{path}: shards[{i}] must be an object, got {s!r}")
        rel = s.get("path")
        full = _inside(folder, rel, path)
        n = _field(s, "num_mols", int, path, f"shards[{i}] ")
        if n < 0:
            raise ManifestError(f"{path}: shards[{i}] num_mols must not be negative, got {n}")
        if full in seen:
            raise ManifestError(f"{path}: shard file {rel!r} is listed twice")
        seen.add(full)
        if not os.path.isfile(full):
            raise ManifestError(f"{path}: shard {i} file {rel!r} does not exist")
        store_id = s.get("store_id")
        if store_id is not None and (not isinstance(store_id, str) or not re.fullmatch(r"[0-9a-f]{32}", store_id)):
            raise ManifestError(f"{path}: shards[{i}] store_id must be 32 lowercase hex digits, got {store_id!r}")
        shards.append(ShardEntry(rel, n, full, store_id))
    total = _field(doc, "num_mols", int, path)
    if total != sum(s.num_mols for s in shards):
        raise ManifestError(f"{path}: num_mols {total} is not the sum of the shards' counts "
                            f"({sum(s.num_mols for s in shards)})")
    threshold = doc.get("cluster_threshold", 0.15)
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float)):
        raise ManifestError(f"{path}: 'cluster_threshold' must be a number, got {threshold!r}")
    return Manifest(path=path, fp_params=fp_params, bits=bits,
                    mol_id_max_chars=_field(doc, "mol_id_max_chars", int, path),
                    cluster_threshold=float(threshold), info=str(doc.get("info", "")),
                    assignment=assignment, num_mols=total, shards=tuple(shards))


# ---------------------------------------------------------------------------------------------------------
# Writing shards from one database file

def store_id_of(path: str) -> Optional[str]:
    """The file's store identity (root attribute "storeId"), read with h5py; None when it has none."""
    import h5py

    with h5py.File(path, "r", locking=False) as f:
        value = f.attrs.get("storeId")
    if value is None:
        return None
    if isinstance(value, bytes):
        value = value.decode("ascii", "replace")
    return str(value)


def check_shard_identity(index: int, entry_path: str, expected: Optional[str], found: Optional[str]) -> None:
    """Refuses a shard file that is not the one the manifest lists."""
    if expected is None or found == expected:
        return
    raise ShardError(f"shard {index} ({entry_path}) is not the file the manifest lists: its store identity is "
                     f"{found or 'missing'}, the manifest says {expected} (the file was replaced by another "
                     f"database or copied from another shard); run 'kestrel shard' again")


def shard_of_ids(ids: Sequence[bytes], shards: int) -> np.ndarray:
    """The shard of each ID under the "hash" assignment: CRC-32 of the ID's bytes modulo the shard count (stable
    across runs, machines and Python versions, unlike hash())."""
    return np.fromiter((zlib.crc32(i) % shards for i in ids), dtype=np.int64, count=len(ids))


def _read_source(source: str):
    """Yields (ids as bytes, fingerprint words, SMILES as bytes) of every molecule of a database file, in the
    order of its molecule table, a chunk at a time. A molecule's record is the one its table row points at
    (popcount bin and word offset), which skips the records that updates vacated."""
    import h5py

    with h5py.File(source, "r") as f:
        a = f.attrs
        cfp = int(a["CFPSize"])
        off = int(a["molIdOffset"])
        words = int(a["fpSize"])
        if "MoleculeDataTable" not in f:
            return
        bins = {}
        if "popCountArray" in f:
            for p in f["popCountArray"][()].tolist():
                name = f"popCountBins/popCountBin_{p}/cfpData"
                if name not in f:
                    raise ValueError(f"{source}: popcount {p} is listed but its bin group is missing")
                bins[p] = f[name][()].reshape(-1, cfp)[:, off:off + words]
        table = f["MoleculeDataTable"]
        for start in range(0, table.shape[0], _TABLE_CHUNK):
            rows = table[start:start + _TABLE_CHUNK]
            fps = np.zeros((len(rows), words), np.uint64)
            pops = rows["popcount"]
            index = rows["fpIndex"] // cfp
            for p in np.unique(pops).tolist():
                sel = np.nonzero(pops == p)[0]
                if p not in bins:
                    raise ValueError(f"{source}: molecule {rows['ID'][sel[0]]!r} points at popcount bin {p}, "
                                     "which the file does not hold")
                if index[sel].max() >= len(bins[p]):
                    raise ValueError(f"{source}: a molecule of popcount {p} points past the end of its bin")
                fps[sel] = bins[p][index[sel]]
            yield rows["ID"], fps, rows["SMILES"]


def shard_database(source: str | os.PathLike, out_dir: str | os.PathLike, shards: int, *,
                   assign: str = "round-robin", jobs: int = 1, overwrite: bool = False,
                   verbose: bool = False) -> str:
    """Splits the database file `source` into `shards` files under `out_dir` and writes their manifest; returns
    the manifest's path. Every shard keeps the source's fingerprint parameters, info, ID length, fingerprint
    size, clustering threshold and storage form (default or compact), and is clustered (`jobs` shards at a
    time). The shards are written under temporary names and put in place together, each under its writer lock,
    only when all are complete; shards already there are replaced only with `overwrite`, and never while a
    store has one open. The manifest is written last, so a folder with a manifest holds a complete set."""
    import kestrelLib

    if isinstance(shards, bool) or not isinstance(shards, (int, np.integer)) or shards < 1:
        raise ValueError(f"shards must be an integer of at least 1, got {shards!r}")
    if assign not in ASSIGNMENTS:
        raise ValueError(f"assign must be one of {', '.join(ASSIGNMENTS)}, got {assign!r}")
    source = os.fspath(source)
    if not os.path.isfile(source):
        raise FileNotFoundError(f"no database file at {source}")
    out_dir = os.path.abspath(os.fspath(out_dir))
    manifest_path = os.path.join(out_dir, MANIFEST_NAME)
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

    src = kestrelLib.FingerprintStore(source, mode="r")
    try:
        geometry = dict(mol_id_max_chars=int(src.mol_id_max_chars), fpSize=int(src.fp_bits_size),
                        fp_params=src.fp_params_json, info=src.info,
                        cluster_threshold=float(src.inner_clustering_threshold))
        compact = bool(kestrelLib._is_compact(src))  # shards are stored in the source's form
    finally:
        src.close()

    os.makedirs(out_dir, exist_ok=True)
    for t in targets:
        _replace.remove_dead_leftovers(t)
    temps = [_replace.temp_name(t) for t in targets]
    stores: list = []
    counts = [0] * shards
    try:
        stores = [kestrelLib.FingerprintStore(tmp, mode="w", **geometry) for tmp in temps]
        for st in stores:
            kestrelLib._set_compact(st, compact)
        row = 0
        for ids, fps, smiles in _read_source(source):
            if assign == "round-robin":
                where = (np.arange(row, row + len(ids)) % shards)
            else:
                where = shard_of_ids(ids, shards)
            row += len(ids)
            packed = fps.astype(">u8").view(np.uint8)   # bytes most significant bit first, as the text reads
            for s in range(shards):
                sel = np.nonzero(where == s)[0]
                if len(sel):
                    _append(stores[s], [i.decode("utf-8") for i in ids[sel].tolist()], packed[sel],
                            [m.decode("utf-8") for m in smiles[sel].tolist()], update=False)
                    counts[s] += len(sel)

        def cluster(s: int) -> None:
            stores[s].perform_clustering_write()
            stores[s].close()

        # Clustering releases the interpreter lock, so threads cluster several shards at once. The native
        # output sink is process-wide: it is set once around the pool, not per thread.
        with quiet_native(verbose), ThreadPoolExecutor(max_workers=max(1, min(int(jobs), shards))) as pool:
            list(pool.map(cluster, range(shards)))
        for st in stores:
            st.close()
        store_ids = [store_id_of(tmp) for tmp in temps]

        manifest = Manifest(path=manifest_path, fp_params=geometry["fp_params"], bits=geometry["fpSize"],
                            mol_id_max_chars=geometry["mol_id_max_chars"],
                            cluster_threshold=geometry["cluster_threshold"], info=geometry["info"],
                            assignment=assign, num_mols=sum(counts),
                            shards=tuple(ShardEntry(n, c, t, i)
                                         for n, c, t, i in zip(names, counts, targets, store_ids)))
        # Every old shard stays locked until the whole new set is in place; the old manifest goes first, so
        # that no manifest ever describes a mix of old and new shards.
        with _replace.locked(targets) as held:
            if os.path.exists(manifest_path):
                os.remove(manifest_path)
            for tmp, target in zip(temps, targets):
                _replace.install(tmp, target, overwrite=True, held=target in held)
            tmp = manifest_path + ".tmp"
            with builtins.open(tmp, "w", encoding="utf-8") as f:
                json.dump(manifest.to_json(), f, indent=2)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, manifest_path)
    finally:
        for st in stores:
            st.close()
        for tmp in temps:
            _replace.remove_quietly(_replace.temp_files(tmp))
    return manifest_path


# ---------------------------------------------------------------------------------------------------------
# Ray: the shard actors

def _ray():
    try:
        import ray
    except ImportError:
        raise ImportError("kestrel.distributed needs Ray: pip install -r requirements.txt (ray)") from None
    return ray


def worker_pythonpath() -> str:
    """PYTHONPATH for Ray's worker processes: the folders this process imports kestrel and kestrelLib from
    (a development tree is not installed, and Ray does not pass the driver's sys.path on), then the caller's."""
    import kestrelLib

    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parts = [here, os.path.dirname(os.path.abspath(kestrelLib.__file__))]
    parts += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join(dict.fromkeys(parts))


LOOPBACK = "127.0.0.1"


def start_local(num_cpus: Optional[int] = None, **init_options: Any) -> bool:
    """Starts a Ray instance on this machine (no dashboard) whose workers import this kestrel; does nothing when
    this process is already connected to Ray. True when it started one.

    The instance is for this machine only: its GCS, raylet, object manager, agents and workers listen on
    127.0.0.1, so nothing on the network can reach it (Ray's processes run whatever a caller sends them).
    A cluster spanning machines is joined only through an explicit address (`connect`)."""
    ray = _ray()
    if ray.is_initialized():
        return False
    env = {"PYTHONPATH": worker_pythonpath()}
    options = dict(address="local", num_cpus=num_cpus, include_dashboard=False, dashboard_host=LOOPBACK,
                   _node_ip_address=LOOPBACK, log_to_driver=False, runtime_env={"env_vars": env},
                   logging_level="WARNING")
    options.update(init_options)
    with _loopback_node(ray):
        ray.init(**options)
    node_ip = ray.util.get_node_ip_address()
    if options.get("_node_ip_address") == LOOPBACK and not _is_loopback_address(node_ip):
        ray.shutdown()
        raise RuntimeError(f"the local Ray instance came up on {node_ip}, not on 127.0.0.1; this version of Ray "
                           f"({getattr(ray, '__version__', '?')}) does not keep a local instance on loopback")
    return True


class _loopback_node:
    """While entered, Ray keeps a loopback node address as it is. Ray replaces 127.0.0.1 by the machine's
    outward address so that other machines can reach a node, except where it runs single-machine instances
    (its switch ENABLE_RAY_CLUSTER, set from RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER when Ray is imported and read
    at each look-up); a local instance of ours is such an instance."""

    def __init__(self, ray: Any):
        self.constants = getattr(getattr(ray, "_private", None), "ray_constants", None)
        self.saved = getattr(self.constants, "ENABLE_RAY_CLUSTER", None)

    def __enter__(self) -> None:
        if self.saved is not None:
            self.constants.ENABLE_RAY_CLUSTER = False

    def __exit__(self, *exc: Any) -> None:
        if self.saved is not None:
            self.constants.ENABLE_RAY_CLUSTER = self.saved


def _is_loopback_address(host: str) -> bool:
    import ipaddress

    try:
        ip = ipaddress.ip_address(host.strip("[]"))
    except ValueError:
        return host == "localhost"
    mapped = getattr(ip, "ipv4_mapped", None)
    return (mapped or ip).is_loopback


def connect(address: str) -> bool:
    """Joins the Ray cluster at `address` ("local" starts one on this machine); does nothing when this process is
    already connected. True when it connected."""
    ray = _ray()
    if address == "local":
        return start_local()
    if ray.is_initialized():
        return False
    # Workers of a cluster look for kestrel in this process's folders first (a shared file system, a
    # development tree), then where their node's own PYTHONPATH says.
    env = {"PYTHONPATH": worker_pythonpath() + os.pathsep + "${PYTHONPATH}"}
    options: dict = dict(address=address, log_to_driver=False, logging_level="WARNING",
                         runtime_env={"env_vars": env})
    loopback = "://" not in address and _is_loopback_address(address.rsplit(":", 1)[0])
    if loopback:
        # an instance on this machine's loopback (one `start_local` made): this driver's node is 127.0.0.1 too,
        # or it would look for its raylet at the machine's outward address and wait for ever
        options["_node_ip_address"] = LOOPBACK
        with _loopback_node(ray):
            ray.init(**options)
    else:
        ray.init(**options)
    return True


class _ShardActor:
    """Holds one shard's engine for as long as it lives. Ray calls __init__ again when it restarts the actor
    after a crash, so a restarted actor reloads its shard from the file."""

    def __init__(self, index: int, path: str, expected: int, mode: str, store_id: Optional[str] = None):
        from ._database import Database

        self.index = index
        self.path = path
        self.db = Database(path, mode=mode, verbose=False)
        try:
            check_shard_identity(index, path, store_id, store_id_of(path) if store_id is not None else None)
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

    def search(self, packed: np.ndarray, threshold: float, limit: Optional[int], with_smiles: bool):
        """Hits of each query (rows of packed bytes), as one structured array (query after query, each best
        first) and the number of hits of each query."""
        lim = self.limit_all if limit is None else limit
        if len(packed) == 1:
            lists = [self.db._search_packed(packed[0], threshold, lim)]
        else:
            lists = self.db._batch_packed(packed, threshold, lim)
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
    from ._database import result_dtype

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


# ---------------------------------------------------------------------------------------------------------
# The sharded database

class DistributedDatabase:
    """A sharded database served by one Ray actor per shard (see `open`). Searches take the queries a
    `kestrel.Database` takes and return the same arrays: fields ``id`` and ``score`` (best first), plus
    ``smiles`` with ``with_smiles=True``."""

    def __init__(self, manifest: str | os.PathLike, address: Optional[str] = None, *, mode: str = "memory",
                 timeout: Optional[float] = None, max_restarts: int = 3, num_cpus: Optional[int] = None,
                 actor_options: Optional[dict] = None):
        from ._fingerprint import FingerprintSpec
        from ._query import QueryConverter

        if mode not in ("memory", "disk"):
            raise ValueError(f"mode must be 'memory' or 'disk', got {mode!r}")
        if timeout is not None and not timeout > 0:
            raise ValueError(f"timeout must be a positive number of seconds or None, got {timeout!r}")
        self.manifest = load_manifest(manifest)
        self.path = self.manifest.path
        self.mode = mode
        self.timeout = timeout
        self.fp_params = self.manifest.fp_params
        self.stored_bits = self.manifest.bits
        self.id_max_chars = self.manifest.mol_id_max_chars
        try:
            fp_spec: Optional[FingerprintSpec] = FingerprintSpec.from_json(self.fp_params)
        except ValueError:
            fp_spec = None
        if fp_spec is not None and fp_spec.stored_bits != self.stored_bits:
            fp_spec = None
        self.fingerprint = fp_spec
        self._convert = QueryConverter(self.stored_bits, fp_spec)
        self._actors: list = []
        self._suspect: set = set()     # shards whose actor died in a call; the next call waits for them

        ray = _ray()
        if address is None or address == "local":
            self._owns_ray = start_local(num_cpus)
        else:
            self._owns_ray = connect(address)
        try:
            options = dict(max_restarts=max_restarts, max_task_retries=0, num_cpus=0,
                           scheduling_strategy="SPREAD")
            options.update(actor_options or {})
            actor = ray.remote(_ShardActor).options(**options)
            self._actors = [actor.remote(i, s.full_path, s.num_mols, mode, s.store_id)
                            for i, s in enumerate(self.manifest.shards)]
            self.shards = self._gather("describe", ())
            for d in self.shards:
                if d["bits"] != self.stored_bits or d["fp_params"] != self.fp_params:
                    raise ShardError(f"shard {d['index']} ({d['path']}) holds {d['bits']}-bit fingerprints with "
                                     f"fp_params {d['fp_params']!r}; the manifest says {self.stored_bits} bits "
                                     f"and {self.fp_params!r}")
        except BaseException:
            self.close()
            raise

    # ---- plumbing
    def _gather(self, method: str, args: tuple) -> list:
        """Calls `method` on every shard's actor at once and returns their answers in shard order. A shard that
        fails is reported by number and file."""
        ray = _ray()
        if not self._actors:
            raise ValueError(f"the sharded database {self.path} is closed")
        if self._suspect:
            # A shard failed in an earlier call: wait until Ray has restarted its actor and it reloaded the shard.
            self.wait_ready(self.timeout if self.timeout is not None else 300.0, set(self._suspect))
        refs = [getattr(a, method).remote(*args) for a in self._actors]
        try:
            return ray.get(refs, timeout=self.timeout)
        except Exception:
            pass
        # Find which shard failed, in shard order; the others' answers are dropped.
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        for i, ref in enumerate(refs):
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                ray.get(ref, timeout=left)
            except Exception as e:  # noqa: BLE001 - every Ray failure becomes a ShardError naming the shard
                raise self._shard_error(i, e) from e
        return ray.get(refs)

    def _shard_error(self, i: int, e: Exception) -> Exception:
        from ray import exceptions as rx

        where = self._where(i)
        if isinstance(e, rx.GetTimeoutError):
            return ShardError(f"{where} did not answer within {self.timeout:g} s")
        if isinstance(e, rx.ActorUnavailableError):
            self._suspect.add(i)
            return ShardError(f"{where} failed: its actor died during the search; Ray restarts it and it reloads "
                              f"the shard, and the next search waits for it. Cause: {_first_line(e)}")
        if isinstance(e, rx.RayActorError) and "creation task" in str(e):
            return ShardError(f"{where} could not be loaded: {_first_line(e).split(' ... ')[-1]}")
        if isinstance(e, rx.RayActorError):
            return ShardError(f"{where} failed: its actor is dead and will not be restarted (its restarts are used "
                              f"up, or it cannot load its shard); open the manifest again. Cause: {_first_line(e)}")
        if isinstance(e, rx.RayTaskError):
            cause = e.cause if getattr(e, "cause", None) is not None else e
            return ShardError(f"{where} failed: {type(cause).__name__}: {_first_line(cause)}")
        return ShardError(f"{where} failed: {type(e).__name__}: {_first_line(e)}")

    def _where(self, i: int) -> str:
        return f"shard {i} of {len(self.manifest.shards)} ({self.manifest.shards[i].path})"

    def wait_ready(self, timeout: float = 300.0, shards: Optional[Iterable[int]] = None) -> None:
        """Waits until every shard's actor answers again, for instance after Ray restarted one and it reloaded
        its shard; ShardError names a shard that is not back within `timeout` seconds or is gone for good."""
        ray = _ray()
        from ray import exceptions as rx

        deadline = time.monotonic() + timeout
        for i in (range(len(self._actors)) if shards is None else sorted(shards)):
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ShardError(f"{self._where(i)} is not back after {timeout:g} s")
                try:
                    ray.get(self._actors[i].ping.remote(), timeout=left)
                    break
                except rx.ActorUnavailableError:
                    time.sleep(0.1)     # restarting: its __init__ is reloading the shard
                except rx.GetTimeoutError:
                    raise ShardError(f"{self._where(i)} is not back after {timeout:g} s") from None
                except rx.RayActorError as e:
                    raise self._shard_error(i, e) from e
        self._suspect.difference_update(range(len(self._actors)) if shards is None else shards)

    @property
    def bits(self) -> int:
        """The fingerprint size in bits of every shard."""
        return self.fingerprint.bits if self.fingerprint is not None else self.stored_bits

    @property
    def num_shards(self) -> int:
        """How many shard files the manifest lists."""
        return len(self.manifest.shards)

    def close(self) -> None:
        """Ends the shard actors, and the local Ray instance if this object started it."""
        actors, self._actors = self._actors, []
        if actors or getattr(self, "_owns_ray", False):
            ray = _ray()
            for a in actors:
                try:
                    ray.kill(a, no_restart=True)
                except Exception:  # noqa: BLE001 - an actor that is already gone needs no ending
                    pass
            if getattr(self, "_owns_ray", False):
                self._owns_ray = False
                ray.shutdown()

    def __enter__(self) -> "DistributedDatabase":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __len__(self) -> int:
        return self.manifest.num_mols

    def __repr__(self) -> str:
        fp = self.fingerprint.describe() if self.fingerprint is not None else f"{self.stored_bits} bits"
        state = "" if self._actors else ", closed"
        return (f"<kestrel.distributed.DistributedDatabase {self.path!r}: {len(self):,} molecules in "
                f"{self.num_shards} shards, {fp}, mode={self.mode!r}{state}>")

    def fingerprint_of(self, query: Any) -> np.ndarray:
        """The packed bytes (uint8) a query is searched with."""
        return self._convert(query)

    def ping(self) -> list:
        """A round trip to every actor that does no work (a health check; measures the fan-out cost)."""
        return self._gather("ping", ())

    def pids(self) -> List[int]:
        """The process ID of each shard's actor now (it changes when Ray restarts one)."""
        return [d["pid"] for d in self._gather("describe", ())]

    # ---- searching
    def search(self, query: Any, threshold: float = 0.7, k: Optional[int] = None, *,
               with_smiles: bool = False) -> np.ndarray:
        """Molecules whose Tanimoto score with `query` reaches `threshold`, best first, at most `k` of them."""
        from ._database import _check_k, _check_threshold

        t = _check_threshold(threshold)
        limit = _check_k(k) if k is not None else None
        packed = self._convert(query)[None, :]
        answers = self._gather("search", (packed, t, limit, bool(with_smiles)))
        return self._merged([a[0] for a in answers], limit, with_smiles)

    def top_k(self, query: Any, k: int = 10, threshold: float = 0.0, *, with_smiles: bool = False) -> np.ndarray:
        """The `k` best molecules for `query` (scores at least `threshold`), best first."""
        from ._database import _check_k

        return self.search(query, threshold=threshold, k=_check_k(k), with_smiles=with_smiles)

    def search_many(self, queries: Iterable[Any], threshold: float = 0.7, k: Optional[int] = None, *,
                    with_smiles: bool = False, on_error: str = "fail", ids: Optional[Sequence[Any]] = None):
        """One result array per query, as `search` gives; every shard answers the whole batch in one call.
        on_error and ids as in `Database.search_many`: "skip" gives a query that cannot be searched an empty
        result and lists it in the result's `errors`."""
        from ._database import _check_k, _check_threshold

        t = _check_threshold(threshold)
        limit = _check_k(k) if k is not None else None
        batch = self._convert.batch(queries, on_error, ids)
        packed = batch.packed
        found: List[np.ndarray] = []
        if len(packed):
            answers = self._gather("search", (packed, t, limit, bool(with_smiles)))
            starts = [np.concatenate([[0], np.cumsum(c)]) for _, c in answers]
            found = [self._merged([a[s[q]:s[q + 1]] for (a, _), s in zip(answers, starts)], limit, with_smiles)
                     for q in range(len(packed))]
        return batch.spread(found, lambda: self._merged([], limit, with_smiles))

    def _merged(self, parts: List[np.ndarray], limit: Optional[int], with_smiles: bool) -> np.ndarray:
        if not any(len(p) for p in parts):
            return np.empty(0, _result_dtype(self.id_max_chars, [] if with_smiles else None))
        return merge(parts, limit)

    def smiles_for(self, ids: Sequence[str]) -> List[str]:
        """The stored SMILES of each ID ('' for an ID no shard holds)."""
        ids = list(ids)
        if not ids:
            return []
        found = [""] * len(ids)
        for answer in self._gather("smiles_for", (ids,)):
            for j, s in enumerate(answer):
                if s and not found[j]:
                    found[j] = s
        return found


def _first_line(e: BaseException) -> str:
    """The gist of an error: its first line, and its last when that differs (Ray puts the actor's own exception,
    for instance a shard that failed to load, at the end of a traceback)."""
    lines = [ln.strip() for ln in re.sub(r"\x1b\[[0-9;]*m", "", str(e)).splitlines() if ln.strip()]
    if not lines:
        return type(e).__name__
    return lines[0] if len(lines) == 1 else f"{lines[0]} ... {lines[-1]}"


def open(manifest: str | os.PathLike, address: Optional[str] = None, **options: Any) -> DistributedDatabase:  # noqa: A001
    """Opens a sharded database for searching: one Ray actor per shard loads its file in memory.

    manifest: the manifest file written by `shard_database` (or its folder). address: None (or "local") starts
    a Ray instance on this machine, or uses the one this process is already connected to; otherwise the address
    of a running Ray cluster to join ("auto", "HOST:PORT", "ray://HOST:PORT"), whose nodes must import kestrel
    and read the shard files at the manifest's paths. Options: mode ("memory" or "disk"), timeout (seconds a
    search waits for every shard, None: no limit), max_restarts (times Ray restarts a crashed actor),
    num_cpus (of a local Ray), actor_options (passed to Ray's actor options)."""
    return DistributedDatabase(manifest, address, **options)


def is_manifest(path: Any) -> bool:
    """Whether `path` names a shard manifest (or a folder holding one) rather than a database file."""
    try:
        p = os.fspath(path)
    except TypeError:
        return False
    if os.path.isdir(p):
        p = os.path.join(p, MANIFEST_NAME)
    if not os.path.isfile(p):
        return False
    with builtins.open(p, "rb") as f:
        head = f.read(512)
    return head.lstrip().startswith(b"{") and MANIFEST_FORMAT.encode() in head


# ---------------------------------------------------------------------------------------------------------
# The command line: `kestrel build ... --shards N`, `kestrel shard`, `kestrel search --cluster`

def add_cli(sub, build, search) -> None:
    """Adds the sharding options to the `build` and `search` parsers and the `shard` command."""
    build.add_argument("--shards", type=int, metavar="N", help="write N shard files and a manifest into the "
                       "folder given by -o instead of one database file")
    search.add_argument("--cluster", metavar="ADDRESS", help="DB is a shard manifest: search it on the Ray "
                        "cluster at ADDRESS, or on a Ray started on this machine with 'local'")
    search.add_argument("--timeout", type=float, metavar="S", help="with --cluster: seconds a search waits for "
                        "every shard (default: no limit)")
    build.add_argument("--assign", choices=ASSIGNMENTS, default="round-robin",
                       help="with --shards: deal molecules round-robin (default) or by a hash of their ID")
    serve = sub.choices.get("serve")
    if serve is not None:
        serve.add_argument("--cluster", metavar="ADDRESS", help="DB is a shard manifest served from the Ray "
                           "cluster at ADDRESS (default: a Ray started on this machine)")
    s = sub.add_parser("shard", help="split a database into shards for searching on Ray",
                       description="Split a database file into N shard files and a manifest (manifest.json) in "
                       "the folder OUT; search them with 'kestrel search --cluster local OUT/manifest.json'.")
    s.add_argument("db", help="database file")
    s.add_argument("-o", "--output", required=True, metavar="OUT", help="folder to write the shards into")
    s.add_argument("--shards", type=int, required=True, metavar="N", help="number of shards")
    s.add_argument("--assign", choices=ASSIGNMENTS, default="round-robin",
                   help="deal molecules round-robin (default) or by a hash of their ID")
    s.add_argument("--jobs", "-j", type=int, default=1, metavar="J", help="shards clustered at once (default 1)")
    s.add_argument("--force", "--overwrite", dest="overwrite", action="store_true",
                   help="replace shards already in OUT (never while one is open)")
    s.add_argument("--quiet", "-q", action="store_true", help="no progress lines")


def cli_handler(args):
    """The handler for a command that works on shards, or None when the plain command applies."""
    command = args.command
    if command == "shard":
        return _cli_shard
    if command == "build" and getattr(args, "shards", None) is not None:
        return _cli_build
    if command == "search" and getattr(args, "cluster", None):
        return None     # the plain search, opened through open_for_cli
    if command == "serve" and getattr(args, "cluster", None):
        if not is_manifest(args.db):
            raise ValueError(f"--cluster serves a shard manifest; {args.db} is not one")
        connect(args.cluster)
        return None     # the plain server: kestrel.open(manifest) uses the Ray this process joined
    db = getattr(args, "db", None)
    if db is not None and is_manifest(db):
        if command == "info":
            return _cli_info
        if command == "search":
            raise ValueError(f"{db} is a shard manifest: add --cluster local (a Ray on this machine) or "
                             "--cluster ADDRESS")
        if command in ("add", "update"):
            raise ValueError(f"{db} is a shard manifest; molecules cannot be added to shards: add them to the "
                             "source database and run 'kestrel shard' again")
    return None


def open_for_cli(args):
    """The database a `kestrel search` opens: the sharded one when --cluster is given."""
    from . import open as open_db

    cluster = getattr(args, "cluster", None)
    if not cluster:
        return open_db(args.db, mode=args.mode, verbose=False, timeout=getattr(args, "wait", 5.0))
    if not is_manifest(args.db):
        raise ValueError(f"--cluster searches a shard manifest; {args.db} is not one (make one with 'kestrel "
                         "shard')")
    return open(args.db, None if cluster == "local" else cluster, mode=args.mode, timeout=args.timeout)


def _cli_shard(args) -> int:
    t0 = time.perf_counter()
    path = shard_database(args.db, args.output, args.shards, assign=args.assign, jobs=args.jobs,
                          overwrite=args.overwrite, verbose=not args.quiet)
    m = load_manifest(path)
    print(f"{m.num_mols:,} molecules in {len(m.shards)} shards ({', '.join(f'{s.num_mols:,}' for s in m.shards)})"
          f" written in {time.perf_counter() - t0:.1f} s; manifest {path}", file=sys.stderr)
    return 0


def _cli_build(args) -> int:
    """`kestrel build SOURCE -o DIR --shards N`: one database built in DIR, split, then removed."""
    from . import build

    if args.shards < 1:
        raise ValueError(f"--shards must be at least 1, got {args.shards}")
    out = os.path.abspath(args.output)
    if os.path.exists(out) and not os.path.isdir(out):
        raise ValueError(f"with --shards, -o names a folder; {args.output} is a file")
    if os.path.exists(os.path.join(out, MANIFEST_NAME)) and not getattr(args, "force", False):
        raise FileExistsError(f"{out} already holds a manifest.json; choose another folder or use --force")
    os.makedirs(out, exist_ok=True)
    whole = os.path.join(out, ".whole.h5")
    try:
        summary = build(args.source, whole, fingerprint=args.fp, radius=args.radius, bits=args.bits,
                        id_column=args.id_column, smiles_column=args.smiles_column, jobs=args.jobs,
                        on_error=args.on_error, reject_file=args.reject_file or os.path.join(out, "rejects.tsv"),
                        max_id_length=args.max_id_length, progress=not args.quiet, verbose=not args.quiet,
                        overwrite=True, max_line_bytes=args.max_line_bytes, max_record_bytes=args.max_record_bytes,
                        compact=getattr(args, "compact", False))
        print(summary, file=sys.stderr)
        args.db, args.overwrite = whole, getattr(args, "force", False)
        args.jobs = args.jobs or os.cpu_count() or 1
        return _cli_shard(args)
    finally:
        if os.path.exists(whole):
            os.remove(whole)


def _cli_info(args) -> int:
    m = load_manifest(args.db)
    try:
        from ._fingerprint import FingerprintSpec

        fp = FingerprintSpec.from_json(m.fp_params).describe()
    except ValueError:
        fp = "not recorded"
    rows = [("manifest", m.path), ("molecules", f"{m.num_mols:,}"), ("shards", str(len(m.shards))),
            ("assignment", m.assignment), ("fingerprint", fp), ("fp_params", m.fp_params or "(none)"),
            ("stored bits", str(m.bits)), ("max ID length", str(m.mol_id_max_chars)),
            ("clustering threshold", f"{m.cluster_threshold:g}"), ("info", m.info or "(none)")]
    rows += [(f"shard {i}", f"{s.path}: {s.num_mols:,} molecules, "
              f"{os.path.getsize(s.full_path) / 1e6:,.1f} MB") for i, s in enumerate(m.shards)]
    width = max(len(k) for k, _ in rows)
    for k, v in rows:
        print(f"{k:<{width}}  {v}")
    return 0
