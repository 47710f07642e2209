"""The manifest of a sharded database: the JSON file beside the shards that lists them, read and checked."""
from __future__ import annotations

import builtins
import json
import os
import re
from dataclasses import dataclass, field
from typing import Any, List, Optional, Tuple

from .errors import ManifestError

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = "kestrel-shards"
MANIFEST_VERSION = 1
ASSIGNMENTS = ("round-robin", "hash")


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



def manifest_info(m: Manifest) -> List[Tuple[str, str]]:
    """(label, value) rows describing a sharded database from its manifest alone (no shard is opened)."""
    from .._fingerprint import FingerprintSpec

    try:
        fp = FingerprintSpec.from_json(m.fp_params).describe()
    except ValueError:
        fp = "not recorded"
    rows = [("manifest", m.path), ("molecules", f"{m.num_mols:,}"), ("shards", str(len(m.shards))),
            ("assignment", m.assignment), ("fingerprint", fp), ("fp_params", m.fp_params or "(none)"),
            ("stored bits", str(m.bits)), ("max ID length", str(m.mol_id_max_chars)),
            ("clustering threshold", f"{m.cluster_threshold:g}"), ("info", m.info or "(none)")]
    rows += [(f"shard {i}", f"{s.path}: {s.num_mols:,} molecules, "
              f"{os.path.getsize(s.full_path) / 1e6:,.1f} MB") for i, s in enumerate(m.shards)]
    return rows
