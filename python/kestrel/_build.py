"""Building a database from molecules, and adding to or updating one.

The source is read in chunks by this process; worker processes parse the molecules and make their
fingerprints (RDKit holds the interpreter lock, so threads would not help); this process checks IDs, writes
rejects and appends the fingerprints in batches through the native module. At most 2 x jobs chunks are in
flight at any time, so memory stays bounded however long the source is (besides the set of IDs seen, which
duplicate detection needs). Chunks are appended in source order, so a build is reproducible.

A new database is written under a temporary name next to the target and put in place only when the build
succeeded, under the writer's lock of the file it replaces (see _replace): a failed or interrupted build leaves
the target as it was, and a target that a store has open is never replaced.
"""
from __future__ import annotations

import multiprocessing
import os
import re
import secrets
import signal
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

import kestrelLib

from ._csv import cell
from ._fingerprint import FingerprintSpec
from ._output import native_output, run_native, to_logging
from . import _replace
from ._sources import (MAX_LINE_BYTES, MAX_RECORD_BYTES, SMILES_MAX_BYTES, Reject, Source, SourceError, open_source,
                       printable)

CHUNK = 1000          # molecules per work item
APPEND_BATCH = 20000  # molecules per native append


class BuildError(ValueError):
    """The build stopped (on_error="fail" and a molecule was rejected, or the source is unreadable)."""


@dataclass
class BuildSummary:
    path: str
    read: int = 0
    added: int = 0
    updated: int = 0
    rejected: int = 0
    duplicates: int = 0
    reject_file: Optional[str] = None
    seconds: float = 0.0
    rejects: List[Reject] = field(default_factory=list, repr=False)  # the first 100, for a quick look

    def __str__(self) -> str:
        parts = [f"{self.path}: {self.read:,} read, {self.added:,} added"]
        if self.updated:
            parts.append(f"{self.updated:,} updated")
        parts.append(f"{self.rejected:,} rejected")
        if self.duplicates:
            parts[-1] += f" ({self.duplicates:,} duplicate IDs)"
        text = ", ".join(parts) + f" in {self.seconds:.1f} s"
        if self.reject_file:
            text += f"; rejects listed in {self.reject_file}"
        return text


# ---- worker side -------------------------------------------------------------------------------------------
_maker_cache: dict = {}


def _maker(spec_json: str):
    m = _maker_cache.get(spec_json)
    if m is None:
        from rdkit import RDLogger

        RDLogger.DisableLog("rdApp.*")  # a reason goes into the reject file instead of a console line
        m = _maker_cache[spec_json] = FingerprintSpec.from_json(spec_json).maker()
    return m


def _parse(payload: Any) -> Tuple[Any, str, str]:
    """(mol, smiles to store, reason if the molecule is unusable)."""
    from rdkit import Chem

    if isinstance(payload, str):
        if "\n" in payload:  # an SDF record
            mol = Chem.MolFromMolBlock(payload)
            if mol is None:
                return None, "", "RDKit cannot read the record's molecule"
            return mol, Chem.MolToSmiles(mol), ""
        mol = Chem.MolFromSmiles(payload)
        if mol is None:
            return None, payload, "RDKit cannot parse the SMILES"
        return mol, payload, ""
    return payload, Chem.MolToSmiles(payload), ""


def fingerprint_chunk(spec_json: str, items: List[Tuple[int, str, Any]]):
    """Worker: fingerprints one chunk. Returns (numbers, ids, smiles, packed (m, bytes), rejects)."""
    make = _maker(spec_json)
    numbers, ids, smiles, rows, rejects = [], [], [], [], []
    for number, mol_id, payload in items:
        try:
            mol, smi, reason = _parse(payload)
            if mol is not None:
                row = make(mol)
        except Exception as e:  # RDKit raises on some molecules it parsed (valence, kekulisation)
            mol, smi, reason = None, payload if isinstance(payload, str) and "\n" not in payload else "", \
                f"RDKit failed: {e}"
        if mol is None:
            rejects.append(Reject(number, mol_id, reason, smi))
            continue
        numbers.append(number)
        ids.append(mol_id)
        smiles.append(smi)
        rows.append(row)
    packed = np.stack(rows) if rows else None
    return numbers, ids, smiles, packed, rejects


# ---- main side ---------------------------------------------------------------------------------------------
def _unblock_sigterm_in_child() -> None:
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})


if hasattr(signal, "pthread_sigmask"):
    os.register_at_fork(after_in_child=_unblock_sigterm_in_child)


def _pool(ctx, jobs: int):
    """A process pool whose helper threads never take SIGTERM: a signal delivered to one of them would leave a
    handler of the main thread waiting until its blocking read returns (a slow pipe: for ever). Its workers
    are forked with the signal unblocked again."""
    if not hasattr(signal, "pthread_sigmask") or threading.current_thread() is not threading.main_thread():
        return ctx.Pool(jobs)
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    try:
        return ctx.Pool(jobs)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _chunks_done(source: Source, fp_spec: FingerprintSpec, jobs: int):
    """Yields each chunk's (worker result, reader rejects) in source order, fingerprinted by `jobs` processes
    (in this process when jobs == 1), with at most 2 x jobs chunks in flight."""
    spec_json = fp_spec.to_json()
    if jobs <= 1:
        for items, reader_rejects in source.chunks(CHUNK):
            yield fingerprint_chunk(spec_json, items), reader_rejects
        return
    ctx = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else None)
    with _pool(ctx, jobs) as pool:
        window: deque = deque()
        for items, reader_rejects in source.chunks(CHUNK):
            window.append((pool.apply_async(fingerprint_chunk, (spec_json, items)), reader_rejects))
            if len(window) >= 2 * jobs:
                res, rr = window.popleft()
                yield res.get(), rr
        while window:
            res, rr = window.popleft()
            yield res.get(), rr


REJECTS_HEADER = "number\tid\treason\tinput\n"


class _RejectLog:
    """The rejects of one run. They go to a temporary file beside `path`, which replaces `path` only when the run
    completes, so the list at `path` always belongs to the last completed run: a completed run without rejects
    removes the list an earlier run left there, a failed or interrupted run leaves `path` as it was (its
    database is unchanged too). Only a rejects list is ever removed: a file at `path` that does not begin with
    the list's header line was not written by us and stays.

    The list is meant to be opened in a spreadsheet as well as read by programs: text cells that a spreadsheet
    would run as a formula get a leading quote (see _csv)."""

    def __init__(self, path: Optional[str], summary: BuildSummary, on_error: str):
        self.path = path
        self.summary = summary
        self.on_error = on_error
        self.file = None
        self.tmp: Optional[str] = None

    def add(self, r: Reject) -> None:
        s = self.summary
        s.rejected += 1
        if len(s.rejects) < 100:
            s.rejects.append(r)
        if self.on_error == "fail":
            where = f"line/record {r.number}" + (f" (ID {r.id!r})" if r.id else "")
            raise BuildError(f"{where}: {r.reason}" + (f": {r.text}" if r.text else ""))
        if self.path is not None:
            if self.file is None:
                self.tmp = f"{self.path}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
                fd = os.open(self.tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                self.file = open(fd, "w", encoding="utf-8")
                self.file.write(REJECTS_HEADER)
            clean = lambda t: cell(printable(str(t)).replace("\t", " ").replace("\n", " ").replace("\r", " "))
            self.file.write(f"{r.number}\t{clean(r.id)}\t{clean(r.reason)}\t{clean(r.text)}\n")

    def close(self) -> None:
        if self.file is not None:
            self.file.close()

    def finish(self) -> None:
        """The run completed: its list takes the place of the last one (or the last one goes)."""
        if self.path is None:
            return
        _remove_dead_lists(self.path)
        if self.tmp is not None:
            with open(self.tmp, "rb") as f:
                os.fsync(f.fileno())
            os.replace(self.tmp, self.path)
            self.tmp = None
            self.summary.reject_file = self.path
        elif _is_rejects_list(self.path):
            os.remove(self.path)

    def discard(self) -> None:
        self.close()
        if self.tmp is not None:
            _replace.remove_quietly([self.tmp])
            self.tmp = None


def _remove_dead_lists(path: str) -> None:
    """Removes the temporary lists that runs killed before their end left beside `path` (PATH.PID.HEX.tmp of a
    process that no longer runs)."""
    folder, base = os.path.split(os.path.abspath(path))
    pattern = re.compile(re.escape(base) + r"\.(\d+)\.[0-9a-f]{8}\.tmp")
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        m = pattern.fullmatch(name)
        if m is None or int(m.group(1)) == os.getpid():
            continue
        try:
            os.kill(int(m.group(1)), 0)
        except ProcessLookupError:
            _replace.remove_quietly([os.path.join(folder, name)])
        except OSError:  # alive, under another user
            pass


def _is_rejects_list(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(len(REJECTS_HEADER)) == REJECTS_HEADER.encode()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return False


def _check_reject_file(reject_file: Optional[str], source: Any, database: str) -> None:
    """Refuses, before any work, a rejects list that would take the place of the source or the database."""
    if not reject_file or not os.path.lexists(reject_file):
        return
    if os.path.isdir(reject_file):
        raise IsADirectoryError(f"the reject file {reject_file} is a folder")
    for what, other in (("the source file", source), ("the database", database)):
        if isinstance(other, (str, os.PathLike)) and os.path.exists(other) and \
                _replace.same_file(reject_file, os.fspath(other)):
            raise BuildError(f"the reject file {reject_file} is {what}: name another one")


def _check_jobs(jobs: Optional[int]) -> int:
    if jobs is None:
        return max(1, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1)
    if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"jobs must be an integer of at least 1, got {jobs!r}")
    return jobs


def _append(store: Any, ids: List[str], packed: np.ndarray, smiles: List[str], update: bool) -> None:
    native = getattr(kestrelLib, "update_packed" if update else "append_packed", None)
    if native is not None:
        native(store, ids, packed, smiles)
        return
    texts = (np.unpackbits(packed, axis=1) + 48).view(f"S{packed.shape[1] * 8}").ravel()
    triples = [(i, t.decode("ascii"), s) for i, t, s in zip(ids, texts, smiles)]
    (store.update_fingerprints if update else store.append_fingerprints)(triples)


def _existing(store: Any, ids: List[str]) -> List[bool]:
    native = getattr(kestrelLib, "get_smiles_for_ids", None)
    if native is not None:
        return [s is not None for s in native(store, ids)]
    return [bool(store.get_smiles_for_id(i)) for i in ids]


def _append_source(src, fp_spec: FingerprintSpec, jobs: int, appender: "_Appender", rejects: "_RejectLog",
                   summary: BuildSummary, max_id_length: int, progress: Any) -> None:
    """Reads and fingerprints the source chunk by chunk (`_chunks_done`), screens each chunk (`_screen_chunk`),
    logs what is rejected and hands what is kept to `appender`, flushing it in batches. The progress bar is made
    when the first chunk is in, so that a source refused at its header shows none."""
    bar = None
    seen: dict = {}
    try:
        for (numbers, ids, smiles, packed, worker_rejects), reader_rejects in _chunks_done(src, fp_spec, jobs):
            summary.read += len(numbers) + len(reader_rejects) + len(worker_rejects)
            keep, chunk_rejects = _screen_chunk(numbers, ids, smiles, max_id_length, seen, summary)
            for r in sorted(reader_rejects + worker_rejects + chunk_rejects, key=lambda r: r.number):
                rejects.add(r)
            if keep:
                appender.take([numbers[k] for k in keep], [ids[k] for k in keep],
                              [smiles[k] for k in keep], packed[keep] if len(keep) != len(ids) else packed)
            if bar is None and progress:
                bar = _progress(src, progress)
            if bar is not None:
                bar.update(src.position() - bar.n)
            if appender.pending >= APPEND_BATCH:
                appender.flush()
        appender.flush()
        if bar is not None:
            bar.update(src.position() - bar.n)
    finally:
        if bar is not None:
            bar.close()


def write_molecules(source: Any, path: str, fp_spec: FingerprintSpec, *, how: str = "build",
                    id_column: Any = None, smiles_column: Any = None, jobs: Optional[int] = None,
                    on_error: str = "skip", reject_file: Optional[str] = None, max_id_length: int = 31,
                    cluster_threshold: float = 0.15, progress: Optional[bool] = None, verbose: bool = True,
                    info: str = "", overwrite: bool = False, max_line_bytes: int = MAX_LINE_BYTES,
                    max_record_bytes: int = MAX_RECORD_BYTES, compact: bool = False) -> BuildSummary:
    """Builds the database `path` from `source` (how="build"), or adds or updates its molecules ("add",
    "update"): the source is read and fingerprinted in chunks (`_chunks_done`), each chunk is screened
    (`_screen_chunk`), the molecules kept are appended in batches (`_Appender`), then the bins are clustered and
    the ID index written. A build writes a temporary file put in place at the end; add and update commit as one
    transaction."""
    jobs = _check_write_options(on_error, max_id_length, jobs, compact, max_line_bytes, max_record_bytes)
    path = os.fspath(path)
    if progress is None:
        progress = verbose
    summary = BuildSummary(path)
    started = time.perf_counter()
    target = path
    real = None
    if how == "build":
        real = _build_target(path, source, overwrite)
        path = _replace.temp_name(real)
    try:
        src = open_source(source, id_column, smiles_column, max_line_bytes=max_line_bytes,
                          max_record_bytes=max_record_bytes)
    except SourceError as e:
        raise BuildError(str(e)) from None
    if reject_file is None:
        reject_file = target + ".rejects.tsv"
    reject_file = os.fspath(reject_file)
    _check_reject_file(reject_file, source, target)
    rejects = _RejectLog(reject_file or None, summary, on_error)
    ok = False
    try:
        def report(stream: str, line: str) -> None:
            # an update hands new IDs to the store, which says for each that it is not stored yet
            if how == "update" and line.endswith("not found in molecule data table"):
                return
            to_logging(stream, line)

        with native_output(report if verbose else None):
            store = _open_store(path, how, fp_spec, max_id_length, info, cluster_threshold, compact)
            if how != "build":
                max_id_length = store.mol_id_max_chars
            # add and update: the rows, their clustering and the ID index commit as one transaction, so a
            # kill leaves the database as before or after the whole call
            span = how != "build" and hasattr(kestrelLib, "_begin_write")
            if span:
                kestrelLib._begin_write(store, f"kestrel {how}")
            try:
                appender = _Appender(store, how, summary, rejects)
                _append_source(src, fp_spec, jobs, appender, rejects, summary, max_id_length, progress)
                _cluster(store, len(appender.popcounts), progress, verbose)
                # the stored ID index lets every later session look SMILES up without scanning the table
                run_native(store.build_mol_id_index_table)
                if span:
                    span = False
                    run_native(kestrelLib._end_write, store, True, f"kestrel {how}")
            except BaseException:
                if span:
                    kestrelLib._end_write(store, False, f"kestrel {how}")
                raise
            finally:
                store.close()
        ok = True
    except SourceError as e:
        raise BuildError(str(e)) from None
    finally:
        try:
            src.close()
            rejects.close()
            if how == "build" and ok:
                _replace.install(path, real, overwrite, also=[os.path.abspath(target)])
            if ok:
                rejects.finish()
        finally:
            rejects.discard()
            if how == "build":
                _replace.remove_quietly(_replace.temp_files(path))
    summary.path = target
    summary.seconds = time.perf_counter() - started
    return summary


def _check_write_options(on_error: str, max_id_length: Any, jobs: Optional[int], compact: Any,
                         max_line_bytes: Any, max_record_bytes: Any) -> int:
    """Refuses bad options before any work; the number of fingerprinting processes."""
    if on_error not in ("skip", "fail"):
        raise ValueError(f"on_error must be 'skip' or 'fail', got {on_error!r}")
    if isinstance(max_id_length, bool) or not isinstance(max_id_length, int) or not 1 <= max_id_length <= 63:
        raise ValueError(f"max_id_length must lie in [1, 63], got {max_id_length!r}")
    jobs = _check_jobs(jobs)
    if not isinstance(compact, (bool, np.bool_)):
        raise ValueError(f"compact must be True or False, got {compact!r}")
    for name, value in (("max_line_bytes", max_line_bytes), ("max_record_bytes", max_record_bytes)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise ValueError(f"{name} must be a positive number of bytes, got {value!r}")
    return jobs


def _build_target(path: str, source: Any, overwrite: bool) -> str:
    """The file a build will put in place (`path`, links followed), refused now rather than after the build
    when it is a folder, the source itself, or taken (without `overwrite`, or open in a store)."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"no such directory: {directory}")
    real = _replace.resolve_target(path)
    if os.path.isdir(real):
        raise IsADirectoryError(f"{path} is a folder, not a database file")
    if isinstance(source, (str, os.PathLike)) and os.path.exists(real) and \
            _replace.same_file(os.fspath(source), real):
        raise BuildError(f"{path} is the source file {os.fspath(source)}: write the database elsewhere")
    if os.path.lexists(real):
        if not overwrite:
            raise FileExistsError(_replace.exists_message(path))
        _replace.check_free(real)
    _replace.remove_dead_leftovers(real)
    return real


def _open_store(path: str, how: str, fp_spec: FingerprintSpec, max_id_length: int, info: str,
                cluster_threshold: float, compact: bool):
    """A new store at `path` for a build, the existing one opened for appending otherwise."""
    if how != "build":
        return kestrelLib.FingerprintStore(path, mode="a")
    store = kestrelLib.FingerprintStore(path, max_id_length, "w", fp_spec.stored_bits, fp_spec.to_json(), info,
                                        cluster_threshold)
    if compact:  # the records of every later write to the file take the same form
        kestrelLib._set_compact(store, True)
    return store


def _screen_chunk(numbers: Sequence[int], ids: Sequence[str], smiles: Sequence[str], max_id_length: int,
                  seen: dict, summary: BuildSummary):
    """The positions in a fingerprinted chunk of the molecules the store can take, and the rejects of the
    others: an ID or SMILES the store cannot hold, an ID the source gave before (`seen`: ID -> where)."""
    keep: List[int] = []
    found: List[Reject] = []
    for k, (number, mol_id) in enumerate(zip(numbers, ids)):
        reason = _stored_text_problem(mol_id, smiles[k], max_id_length)
        if reason:
            text = smiles[k][:80] if reason.startswith("SMILES") else smiles[k]
            found.append(Reject(number, mol_id, reason, text))
            continue
        first = seen.get(mol_id)
        if first is not None:
            summary.duplicates += 1
            found.append(Reject(number, mol_id, f"duplicate ID: first seen at {first}", smiles[k]))
            continue
        seen[mol_id] = number
        keep.append(k)
    return keep, found


class _Appender:
    """Gathers the screened molecules and appends them to the store a batch at a time. An add refuses the IDs
    the database already holds; an update counts the replaced and the new ones."""

    def __init__(self, store: Any, how: str, summary: BuildSummary, rejects: _RejectLog):
        self.store, self.how, self.summary, self.rejects = store, how, summary, rejects
        self.popcounts: set = set()
        self._clear()

    def _clear(self) -> None:
        self.numbers: List[int] = []
        self.ids: List[str] = []
        self.smiles: List[str] = []
        self.rows: List[np.ndarray] = []
        self.pending = 0

    def take(self, numbers: List[int], ids: List[str], smiles: List[str], rows: np.ndarray) -> None:
        self.numbers += numbers
        self.ids += ids
        self.smiles += smiles
        self.rows.append(rows)
        self.pending += len(ids)
        self.popcounts.update(np.unique(np.unpackbits(rows, axis=1).sum(axis=1)).tolist())

    def flush(self) -> None:
        if not self.pending:
            return
        ids, smiles, packed = self.ids, self.smiles, np.concatenate(self.rows)
        summary = self.summary
        if self.how == "add":
            # refuse IDs already in the database, the others go in
            present = _existing(self.store, ids)
            if any(present):
                keep = [k for k, p in enumerate(present) if not p]
                for k, p in enumerate(present):
                    if p:
                        summary.duplicates += 1
                        self.rejects.add(Reject(self.numbers[k], ids[k], "duplicate ID: already in the database",
                                                smiles[k]))
                ids = [ids[k] for k in keep]
                smiles = [smiles[k] for k in keep]
                packed = packed[keep]
        if self.how == "update":
            present = _existing(self.store, ids)
            summary.updated += sum(present)
            summary.added += len(present) - sum(present)
        else:
            summary.added += len(ids)
        if ids:
            _append(self.store, ids, packed, smiles, self.how == "update")
        self._clear()


def _stored_text_problem(mol_id: str, smiles: str, max_id_length: int) -> str:
    """Why the store cannot hold this ID or SMILES ('' when it can)."""
    return _field_problem("ID", mol_id, max_id_length) or _field_problem("SMILES", smiles, SMILES_MAX_BYTES)


def _field_problem(name: str, text: str, max_bytes: int) -> str:
    """Why one text field cannot be stored: not UTF-8, a NUL, or longer than the field ('' when it can)."""
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        return f"{name} is not valid UTF-8"
    if "\0" in text:
        return f"{name} holds a NUL character"
    if size > max_bytes:
        return f"{name} longer than {max_bytes} bytes"
    return ""


def _progress(src: Source, enabled: bool):
    if not enabled:
        return None
    from tqdm.auto import tqdm

    tqdm.monitor_interval = 0  # no monitor thread: the fingerprinting pool forks this process
    return tqdm(total=src.total, unit=src.unit, unit_scale=True, desc="fingerprinting", leave=False)


def _cluster(store: Any, bins: int, progress: bool, verbose: bool) -> None:
    """Clusters every bin on a helper thread; the native per-bin lines move a progress bar (or go to
    logging)."""
    if not progress:
        run_native(store.perform_clustering_write)
        return
    from tqdm.auto import tqdm

    bar = tqdm(total=bins or None, unit="bin", desc="clustering", leave=False)

    def on_line(stream: str, line: str) -> None:
        if line.startswith("PopCount:"):
            bar.update(1)
        elif stream == "stderr" and verbose:
            to_logging(stream, line)

    try:
        with native_output(on_line):
            run_native(store.perform_clustering_write)
    finally:
        bar.close()


def build(source: Any, path: str | os.PathLike, fingerprint: str = "morgan", radius: Optional[int] = 2,
          bits: Optional[int] = 2048, *, id_column: Any = None, smiles_column: Any = None,
          jobs: Optional[int] = None, on_error: str = "skip", reject_file: Optional[str] = None,
          max_id_length: int = 31, cluster_threshold: float = 0.15, progress: Optional[bool] = None,
          verbose: bool = True, overwrite: bool = False, max_line_bytes: int = MAX_LINE_BYTES,
          max_record_bytes: int = MAX_RECORD_BYTES, timeout: float = 5.0, compact: bool = False,
          **fp_options: Any) -> BuildSummary:
    """Builds the database `path` from a molecule source and returns a summary.

    source: a SMILES file (.smi: SMILES then ID; .csv/.tsv with a header naming a "smiles" column; gzip'd
    too), an SDF file (.sdf, .sdf.gz; ID from the title line or the data item `id_column`), or an iterable of
    (id, smiles), (id, Mol) or Mol (ID from its title).
    fingerprint: "morgan", "featmorgan", "rdkit", "atompair", "torsion" or "maccs"; `radius` (Morgan kinds),
    `bits` and further RDKit generator parameters (`fp_options`) are recorded in the file, so queries are
    fingerprinted the same way.
    Molecules that cannot be used are never dropped silently: each goes to `reject_file` (default
    PATH.rejects.tsv; "" for none) with its line or record number, ID and reason; on_error="fail" stops at the
    first instead. The list belongs to the run: a completed run with rejects replaces the file whole, one
    without removes the list an earlier run left there, a failed run leaves it as it was. A repeated ID is a reject. jobs: fingerprinting
    processes (default: all cores).
    An existing `path` is replaced only with overwrite=True (FileExistsError otherwise), and never while a store
    (a disk-mode search, an add or update, in any process) has it open: it waits up to `timeout` seconds for
    them, then raises DatabaseBusyError; the source file itself is refused as `path`. A memory-mode database
    keeps no lock once loaded: it goes on serving the old file.
    Input is bounded: a line longer than `max_line_bytes` (default 100 KB) or an SDF record longer than
    `max_record_bytes` (default 1 MB) is a reject, skipped without being read whole; so are a SMILES longer than
    the 1023 bytes a database stores (before RDKit parses it) and an ID that is not valid UTF-8.
    compact=True stores the fingerprint datasets deflated, in chunks sized to each popcount bin: a smaller file
    that any HDF5 reader reads unchanged (same names, types and shapes); later adds, updates and re-clustering
    keep it compact. Disk-mode searches inflate what they read, so they cost more CPU.
    """
    if fingerprint.lower() == "maccs":
        radius = None
        bits = None if bits in (None, 2048, 167) else bits
    elif "radius" not in FingerprintSpec.create(fingerprint).params:
        radius = None
    fp_spec = FingerprintSpec.create(fingerprint, radius=radius, bits=bits, **fp_options)
    from . import __version__
    from ._database import busy_timeout

    with busy_timeout(timeout):
        return write_molecules(source, os.fspath(path), fp_spec, how="build", id_column=id_column,
                               smiles_column=smiles_column, jobs=jobs, on_error=on_error,
                               reject_file=reject_file, max_id_length=max_id_length,
                               cluster_threshold=cluster_threshold, progress=progress, verbose=verbose,
                               info=f"built by kestrel {__version__}", overwrite=overwrite,
                               max_line_bytes=max_line_bytes, max_record_bytes=max_record_bytes,
                               compact=compact)
