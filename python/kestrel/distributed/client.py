"""`DistributedDatabase`: a sharded database searched through one Ray actor per shard (scatter, gather)."""
from __future__ import annotations

import os
import re
import time
from typing import Any, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from .actor import _ShardActor, _result_dtype, merge
from .errors import ShardError
from .._interface import DatabaseMixin
from .manifest import load_manifest, manifest_info
from .ray_start import _ray, connect, start_local


class DistributedDatabase(DatabaseMixin):
    """A sharded database served by one Ray actor per shard (see `open`). Searches take the queries a
    `kestrel.Database` takes and return the same arrays: fields ``id`` and ``score`` (best first), plus
    ``smiles`` with ``with_smiles=True``."""

    def __init__(self, manifest: str | os.PathLike, address: Optional[str] = None, *, mode: str = "memory",
                 timeout: Optional[float] = None, max_restarts: int = 3, num_cpus: Optional[int] = None,
                 actor_options: Optional[dict] = None):
        from .._fingerprint import FingerprintSpec
        from .._query import QueryConverter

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

    def __len__(self) -> int:
        return self.manifest.num_mols

    def __repr__(self) -> str:
        fp = self.fingerprint.describe() if self.fingerprint is not None else f"{self.stored_bits} bits"
        state = "" if self._actors else ", closed"
        return (f"<kestrel.distributed.DistributedDatabase {self.path!r}: {len(self):,} molecules in "
                f"{self.num_shards} shards, {fp}, mode={self.mode!r}{state}>")

    def info(self) -> List[Tuple[str, str]]:
        """(label, value) rows describing the sharded database, from its manifest."""
        return manifest_info(self.manifest)

    def ping(self) -> list:
        """A round trip to every actor that does no work (a health check; measures the fan-out cost)."""
        return self._gather("ping", ())

    def pids(self) -> List[int]:
        """The process ID of each shard's actor now (it changes when Ray restarts one)."""
        return [d["pid"] for d in self._gather("describe", ())]

    # ---- searching
    def search(self, query: Any, threshold: float = 0.7, k: Optional[int] = None, *,
               with_smiles: bool = False, alpha: float = 1.0, beta: float = 1.0) -> np.ndarray:
        """Molecules whose Tanimoto score with `query` reaches `threshold`, best first, at most `k` of them.
        alpha, beta: score by Tversky similarity instead, as `Database.search` does (1, 1 is Tanimoto)."""
        from .._database import _check_k, _check_threshold, check_weights

        t = _check_threshold(threshold)
        weights = check_weights(alpha, beta)
        limit = _check_k(k) if k is not None else None
        packed = self._convert(query)[None, :]
        answers = self._gather("search", (packed, t, limit, bool(with_smiles), *weights))
        return self._merged([a[0] for a in answers], limit, with_smiles)

    def search_many(self, queries: Iterable[Any], threshold: float = 0.7, k: Optional[int] = None, *,
                    with_smiles: bool = False, on_error: str = "fail", ids: Optional[Sequence[Any]] = None,
                    alpha: float = 1.0, beta: float = 1.0):
        """One result array per query, as `search` gives; every shard answers the whole batch in one call.
        on_error and ids as in `Database.search_many`: "skip" gives a query that cannot be searched an empty
        result and lists it in the result's `errors`. alpha, beta as in `search`."""
        from .._database import _check_k, _check_threshold, check_weights

        t = _check_threshold(threshold)
        weights = check_weights(alpha, beta)
        limit = _check_k(k) if k is not None else None
        batch = self._convert.batch(queries, on_error, ids)
        packed = batch.packed
        found: List[np.ndarray] = []
        if len(packed):
            answers = self._gather("search", (packed, t, limit, bool(with_smiles), *weights))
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

