"""Molecule sources: SMILES files (.smi, .csv, .tsv, gzip'd too), SDF files (.sdf, .sdf.gz) and Python
iterables of (id, smiles), (id, Mol) or Mol.

A source is read as a stream of chunks; each chunk is a list of items (number, id, payload) where number is
the line (SMILES files) or record (SDF, iterables) it came from, counted from 1, and payload is a SMILES, a
molblock (SDF) or an RDKit Mol. Items whose ID or molecule cannot be read at all are reported as rejects by
the reader itself (payload None, reason in place of the molecule): nothing is dropped silently.

Input is bounded: files are read a line at a time in pieces of at most `max_line_bytes`, so a longer line is a
reject skipped to its end without being held whole; an SDF record longer than `max_record_bytes` is a reject
too; a SMILES longer than the store holds, and an ID or SMILES that is not valid UTF-8, are rejects before any
worker sees them. A damaged compressed file stops the read with a SourceError naming the file and where it got.

Query files are read by the same readers (``queries=True``): there an ID is optional (the item's ID is then
empty), and the store's SMILES size does not apply, so that a 0/1 fingerprint text can stand as a query.
A file's content may also be handed over as bytes (``data``), read exactly as the file would be.
"""
from __future__ import annotations

import csv
import gzip
import io
import os
import zlib
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional, Tuple, Union

Item = Tuple[int, str, Any]  # (number, id, payload)

SMILES_MAX_BYTES = 1023          # the molecule table's SMILES field, without its terminating NUL
MAX_LINE_BYTES = 100 * 1024      # default longest input line
MAX_RECORD_BYTES = 1024 * 1024   # default longest SDF record
_HEAD = 80                       # characters of an over-long input kept for its reject line


@dataclass
class Reject:
    number: int
    id: str
    reason: str
    text: str = ""


class SourceError(ValueError):
    """The source cannot be read at all (unknown format, missing column, unreadable file)."""


def printable(text: str) -> str:
    """`text` with the bytes that are not UTF-8 (read as lone surrogates) shown as \\xNN escapes."""
    try:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def early_reject(number: int, mol_id: str, smiles: str,
                 max_smiles: Optional[int] = SMILES_MAX_BYTES) -> Optional[Reject]:
    """A reject for an ID or SMILES the store cannot hold, found before the SMILES is parsed (max_smiles None:
    any length)."""
    if not _utf8(mol_id):
        return Reject(number, mol_id, "ID is not valid UTF-8", smiles[:_HEAD])
    if not _utf8(smiles):
        return Reject(number, mol_id, "SMILES is not valid UTF-8", smiles[:_HEAD])
    if max_smiles is not None and (len(smiles) > max_smiles or len(smiles.encode("utf-8")) > max_smiles):
        return Reject(number, mol_id, f"SMILES longer than {max_smiles} bytes", smiles[:_HEAD])
    return None


def file_kind(path: str) -> str:
    name = path.lower()
    if name.endswith(".gz"):
        name = name[:-3]
    for ext, kind in ((".smi", "smi"), (".smiles", "smi"), (".txt", "smi"), (".csv", "csv"), (".tsv", "tsv"),
                      (".sdf", "sdf"), (".sd", "sdf"), (".mol", "sdf")):
        if name.endswith(ext):
            return kind
    raise SourceError(f"{path}: unknown file type; use .smi, .csv, .tsv or .sdf (optionally .gz)")


class Source:
    """A stream of items with a progress position (bytes of the file read, or items of an iterable)."""

    total: Optional[int] = None
    unit: str = "mol"

    def position(self) -> int:
        return 0

    def chunks(self, size: int) -> Iterator[Tuple[List[Item], List[Reject]]]:
        raise NotImplementedError

    def close(self) -> None:
        pass


class _TextFile(Source):
    """A source read from a (possibly gzipped) text file, a line at a time and never more than `max_line_bytes`
    of a line at once; progress is the position in the raw file."""

    unit = "B"

    def __init__(self, path: str, max_line_bytes: int = MAX_LINE_BYTES, data: Optional[bytes] = None):
        self.path = path
        self.total = os.path.getsize(path) if data is None else len(data)
        self.max_line_bytes = max_line_bytes
        self.line_number = 0
        self.raw = open(path, "rb") if data is None else io.BytesIO(data)
        self.stream = gzip.GzipFile(fileobj=self.raw, mode="rb") if path.lower().endswith(".gz") else self.raw

    def position(self) -> int:
        try:
            return self.raw.tell()
        except (ValueError, OSError):
            return self.total or 0

    def where(self) -> str:
        return f"after line {self.line_number:,}"

    def _readline(self, size: int) -> bytes:
        try:
            return self.stream.readline(size)
        except (EOFError, zlib.error, OSError) as e:  # gzip.BadGzipFile is an OSError
            what = "the compressed file is damaged or cut short" if self.stream is not self.raw else \
                "the file cannot be read"
            raise SourceError(f"{self.path}: {what} {self.where()}: {e}") from None

    def lines(self) -> Iterator[Tuple[int, str, bool]]:
        """(line number, text with its line end, too long). A line longer than max_line_bytes is read in pieces
        and dropped up to its end; it comes as its first characters with too long set."""
        limit = self.max_line_bytes
        while True:
            line = self._readline(limit + 1)
            if not line:
                return
            self.line_number += 1
            if len(line) > limit and not line.endswith(b"\n"):
                head = line[:_HEAD]
                while True:
                    piece = self._readline(1 << 16)
                    if not piece or piece.endswith(b"\n"):
                        break
                yield self.line_number, head.decode("utf-8", "surrogateescape"), True
                continue
            yield self.line_number, line.decode("utf-8", "surrogateescape"), False

    def long_line(self, number: int, head: str) -> Reject:
        return Reject(number, "", f"line longer than {self.max_line_bytes:,} bytes (skipped unread)", head)

    def close(self) -> None:
        if self.stream is not self.raw:
            self.stream.close()
        self.raw.close()


class SmilesFile(_TextFile):
    """One molecule per line: SMILES, then the ID as the second field, or named columns in .csv/.tsv files
    with a header line (the SMILES column is the one called "smiles", any case, unless `smiles_column`
    names it; the ID column is `id_column`, or the first other column)."""

    def __init__(self, path: str, id_column: Union[str, int, None] = None,
                 smiles_column: Union[str, int, None] = None, max_line_bytes: int = MAX_LINE_BYTES,
                 queries: bool = False, data: Optional[bytes] = None):
        self.kind = file_kind(path)
        super().__init__(path, max_line_bytes, data)
        self.id_column, self.smiles_column = id_column, smiles_column
        self.queries = queries

    @staticmethod
    def _column(header: List[str], want: Union[str, int, None], what: str, path: str) -> Optional[int]:
        if want is None:
            return None
        if isinstance(want, int) or (isinstance(want, str) and want.isdigit()):
            k = int(want) - 1
            if not 0 <= k < max(len(header), 1) and header:
                raise SourceError(f"{path}: {what} column {want} does not exist (the file has {len(header)})")
            return k
        lowered = [h.strip().lower() for h in header]
        if want.strip().lower() not in lowered:
            raise SourceError(f"{path}: no {what} column {want!r}; the header has {', '.join(header)}")
        return lowered.index(want.strip().lower())

    def _rows(self) -> Iterator[Tuple[int, Union[List[str], str]]]:
        """(line number, fields), or (line number, first characters) for a line too long to read."""
        if self.kind == "smi":
            for n, line, too_long in self.lines():
                yield n, (line if too_long else line.split())
            return
        skipped: List[Tuple[int, str]] = []

        def text():
            for n, line, too_long in self.lines():
                if too_long:
                    skipped.append((n, line))
                    yield "\n"     # a blank line in its place keeps the reader's line numbers
                else:
                    yield line

        reader = csv.reader(text(), delimiter="," if self.kind == "csv" else "\t")
        try:
            for fields in reader:
                while skipped:
                    yield skipped.pop(0)
                yield reader.line_num, fields
        except csv.Error as e:
            raise SourceError(f"{self.path}: line {reader.line_num:,} cannot be read as "
                              f"{self.kind.upper()}: {e}") from None

    def chunks(self, size: int):
        rows = self._rows()
        first = next(rows, None)
        if first is None:
            return
        n0, fields0 = first
        if isinstance(fields0, str):
            if self.kind != "smi":
                raise SourceError(f"{self.path}: the header line is longer than {self.max_line_bytes:,} bytes")
            fields0 = []
        header = [f.strip() for f in fields0]
        has_header = self.kind != "smi" or (header and header[0].lower() in ("smiles", "smi"))
        if self.kind != "smi" and not any(h.lower() == "smiles" for h in header) and self.smiles_column is None:
            raise SourceError(f"{self.path}: the header line has no 'smiles' column ({', '.join(header)}); "
                              "name it with smiles_column")
        if has_header:
            lowered = [h.lower() for h in header]
            s_col = self._column(header, self.smiles_column, "SMILES", self.path)
            if s_col is None:
                s_col = lowered.index("smiles") if "smiles" in lowered else 0
            i_col = self._column(header, self.id_column, "ID", self.path)
            if i_col is None:
                others = [k for k in range(len(header)) if k != s_col]
                i_col = others[0] if others else None
            pending = []
        else:
            s_col = self._column([], self.smiles_column, "SMILES", self.path)
            s_col = 0 if s_col is None else s_col
            i_col = self._column([], self.id_column, "ID", self.path)
            i_col = 1 if i_col is None else i_col
            pending = [first]

        def items():
            yield from pending
            yield from rows

        chunk: List[Item] = []
        rejects: List[Reject] = []
        for n, fields in items():
            if isinstance(fields, str):
                rejects.append(self.long_line(n, fields))
                continue
            if not fields or (self.kind == "smi" and fields[0].startswith("#")):
                continue  # blank lines and comments hold no molecule
            smiles = fields[s_col].strip() if s_col < len(fields) else ""
            mol_id = fields[i_col].strip() if i_col is not None and i_col < len(fields) else ""
            early = early_reject(n, mol_id, smiles, None if self.queries else SMILES_MAX_BYTES) \
                if smiles and (mol_id or self.queries) else None
            if not smiles:
                rejects.append(Reject(n, mol_id, "no SMILES on the line", " ".join(fields)))
            elif not mol_id and not self.queries:
                rejects.append(Reject(n, "", "no ID on the line", " ".join(fields)))
            elif early is not None:
                rejects.append(early)
            else:
                chunk.append((n, mol_id, smiles))
                if len(chunk) >= size:
                    yield chunk, rejects
                    chunk, rejects = [], []
            if len(rejects) >= size:  # a file of nothing but rejects is held a chunk at a time too
                yield chunk, rejects
                chunk, rejects = [], []
        if chunk or rejects:
            yield chunk, rejects


class SdfFile(_TextFile):
    """Records separated by "$$$$" lines; the ID is the record's title line, or the data item `id_column`. A
    record longer than `max_record_bytes`, or holding a line longer than `max_line_bytes`, is a reject; its
    lines are dropped as they are read."""

    def __init__(self, path: str, id_column: Optional[str] = None, max_line_bytes: int = MAX_LINE_BYTES,
                 max_record_bytes: int = MAX_RECORD_BYTES, queries: bool = False, data: Optional[bytes] = None):
        super().__init__(path, max_line_bytes, data)
        self.id_column = id_column
        self.queries = queries
        self.max_record_bytes = max_record_bytes
        self.record = 0

    def where(self) -> str:
        return f"in record {self.record + 1:,} (after line {self.line_number:,})"

    def _item(self, lines: List[str], title: str, problem: str) -> Tuple[Optional[Item], Optional[Reject]]:
        number = self.record
        if problem:
            mol_id = title.strip() if self.id_column is None else ""
            return None, Reject(number, mol_id, problem)
        block = "".join(lines)
        mol_id = sdf_id(block, self.id_column)
        if not mol_id and not self.queries:
            what = f"no data item <{self.id_column}>" if self.id_column else "an empty title line"
            return None, Reject(number, "", f"no ID: the record has {what}")
        if not _utf8(mol_id):
            return None, Reject(number, mol_id, "ID is not valid UTF-8")
        if not _utf8(block):
            return None, Reject(number, mol_id, "the record is not valid UTF-8")
        return (number, mol_id, block), None

    def chunks(self, size: int):
        chunk: List[Item] = []
        rejects: List[Reject] = []
        lines: List[str] = []
        title, held, problem = "", 0, ""

        def take(item, reject):
            if item is not None:
                chunk.append(item)
            if reject is not None:
                rejects.append(reject)

        for _, line, too_long in self.lines():
            if not too_long and line.rstrip("\r\n") == "$$$$":
                self.record += 1
                take(*self._item(lines, title, problem))
                lines, title, held, problem = [], "", 0, ""
                if len(chunk) >= size or len(rejects) >= size:
                    yield chunk, rejects
                    chunk, rejects = [], []
                continue
            if not lines and not held:
                title = line
            held += len(line)
            if problem:
                continue
            if too_long:
                problem = f"a line of the record is longer than {self.max_line_bytes:,} bytes (skipped unread)"
            elif held > self.max_record_bytes:
                problem = f"record longer than {self.max_record_bytes:,} bytes (skipped unread)"
            if problem:
                lines = []
            else:
                lines.append(line)
        if problem or "".join(lines).strip():
            self.record += 1
            item, reject = self._item(lines, title, problem)
            if reject is not None and reject.reason.startswith("no ID: "):
                reject = Reject(reject.number, "", "no ID on the last record")
            take(item, reject)
        if chunk or rejects:
            yield chunk, rejects


def sdf_id(block: str, prop: Optional[str]) -> str:
    if prop is None:
        return block.split("\n", 1)[0].strip()
    lines = block.split("\n")
    tag = f"<{prop}>"
    for k, line in enumerate(lines):
        if line.startswith(">") and tag in line and k + 1 < len(lines):
            return lines[k + 1].strip()
    return ""


class IterableSource(Source):
    """(id, smiles), (id, Mol), (smiles, id) is not guessed: the ID comes first. A bare Mol takes its ID from
    its title ("_Name")."""

    unit = "mol"

    def __init__(self, iterable: Any):
        try:
            self.total = len(iterable)
        except TypeError:
            self.total = None
        self.it = iter(iterable)
        self.count = 0

    def position(self) -> int:
        return self.count

    def chunks(self, size: int):
        chunk: List[Item] = []
        rejects: List[Reject] = []
        for n, entry in enumerate(self.it, 1):
            self.count = n
            if type(entry).__name__ == "Mol":
                mol_id = entry.GetProp("_Name").strip() if entry.HasProp("_Name") else ""
                payload = entry
            elif isinstance(entry, (tuple, list)) and len(entry) == 2:
                mol_id, payload = entry
                if not isinstance(payload, str) and type(payload).__name__ != "Mol":
                    raise TypeError(f"source item {n}: expected (id, SMILES) or (id, Mol), got a "
                                    f"{type(payload).__name__} as the molecule")
                mol_id = str(mol_id).strip()
            else:
                raise TypeError(f"source item {n}: expected (id, SMILES), (id, Mol) or a Mol, got "
                                f"{type(entry).__name__}")
            if not mol_id:
                rejects.append(Reject(n, "", "no ID", payload[:_HEAD] if isinstance(payload, str) else ""))
                continue
            if payload is None:
                rejects.append(Reject(n, mol_id, "no molecule (None)"))
                continue
            early = early_reject(n, mol_id, payload if isinstance(payload, str) and "\n" not in payload else "")
            if early is not None:
                rejects.append(early)
                continue
            chunk.append((n, mol_id, payload))
            if len(chunk) >= size:
                yield chunk, rejects
                chunk, rejects = [], []
        if chunk or rejects:
            yield chunk, rejects


def open_source(source: Any, id_column: Union[str, int, None] = None,
                smiles_column: Union[str, int, None] = None, *, max_line_bytes: int = MAX_LINE_BYTES,
                max_record_bytes: int = MAX_RECORD_BYTES, queries: bool = False,
                data: Optional[bytes] = None) -> Source:
    """The reader of `source`. queries: read it as a query file (IDs optional). data: the file's bytes, with
    `source` as its name (which tells the format)."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if data is None and not os.path.exists(path):
            raise FileNotFoundError(f"no such file: {path}")
        if file_kind(path) == "sdf":
            if smiles_column is not None:
                raise SourceError("smiles_column applies to SMILES files, not SDF")
            return SdfFile(path, None if id_column is None else str(id_column), max_line_bytes, max_record_bytes,
                           queries, data)
        return SmilesFile(path, id_column, smiles_column, max_line_bytes, queries, data)
    if isinstance(source, (bytes, dict)):
        raise TypeError(f"cannot read molecules from a {type(source).__name__}")
    return IterableSource(source)
