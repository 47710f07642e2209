"""Molecule sources: SMILES files (.smi, .csv, .tsv, gzip'd too), SDF files (.sdf, .sdf.gz) and Python
iterables of (id, smiles), (id, Mol) or Mol.

A source is read as a stream of chunks; each chunk is a list of items (number, id, payload) where number is
the line (SMILES files) or record (SDF, iterables) it came from, counted from 1, and payload is a SMILES, a
molblock (SDF) or an RDKit Mol. Items whose ID or molecule cannot be read at all are reported as rejects by
the reader itself (payload None, reason in place of the molecule): nothing is dropped silently.
"""
from __future__ import annotations

import csv
import gzip
import io
import os
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional, Tuple, Union

Item = Tuple[int, str, Any]  # (number, id, payload)


@dataclass
class Reject:
    number: int
    id: str
    reason: str
    text: str = ""


class SourceError(ValueError):
    """The source cannot be read at all (unknown format, missing column, unreadable file)."""


def _open_text(path: str):
    raw = open(path, "rb")
    if path.endswith(".gz"):
        return raw, io.TextIOWrapper(gzip.GzipFile(fileobj=raw), encoding="utf-8", errors="replace", newline="")
    return raw, io.TextIOWrapper(raw, encoding="utf-8", errors="replace", newline="")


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
    """A source read from a (possibly gzipped) text file; progress is the position in the raw file."""

    unit = "B"

    def __init__(self, path: str):
        self.path = path
        self.total = os.path.getsize(path)
        self.raw, self.text = _open_text(path)

    def position(self) -> int:
        try:
            return self.raw.tell()
        except (ValueError, OSError):
            return self.total or 0

    def close(self) -> None:
        self.text.close()
        self.raw.close()


class SmilesFile(_TextFile):
    """One molecule per line: SMILES, then the ID as the second field, or named columns in .csv/.tsv files
    with a header line (the SMILES column is the one called "smiles", any case, unless `smiles_column`
    names it; the ID column is `id_column`, or the first other column)."""

    def __init__(self, path: str, id_column: Union[str, int, None] = None,
                 smiles_column: Union[str, int, None] = None):
        self.kind = file_kind(path)
        super().__init__(path)
        self.id_column, self.smiles_column = id_column, smiles_column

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

    def _rows(self) -> Iterator[Tuple[int, List[str]]]:
        if self.kind == "smi":
            for n, line in enumerate(self.text, 1):
                fields = line.split()
                yield n, fields
        else:
            reader = csv.reader(self.text, delimiter="," if self.kind == "csv" else "\t")
            for fields in reader:
                yield reader.line_num, fields

    def chunks(self, size: int):
        rows = self._rows()
        first = next(rows, None)
        if first is None:
            return
        n0, fields0 = first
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
            if not fields or (self.kind == "smi" and fields[0].startswith("#")):
                continue  # blank lines and comments hold no molecule
            smiles = fields[s_col].strip() if s_col < len(fields) else ""
            mol_id = fields[i_col].strip() if i_col is not None and i_col < len(fields) else ""
            if not smiles:
                rejects.append(Reject(n, mol_id, "no SMILES on the line", " ".join(fields)))
            elif not mol_id:
                rejects.append(Reject(n, "", "no ID on the line", " ".join(fields)))
            else:
                chunk.append((n, mol_id, smiles))
                if len(chunk) >= size:
                    yield chunk, rejects
                    chunk, rejects = [], []
        if chunk or rejects:
            yield chunk, rejects


class SdfFile(_TextFile):
    """Records separated by "$$$$" lines; the ID is the record's title line, or the data item `id_column`."""

    def __init__(self, path: str, id_column: Optional[str] = None):
        super().__init__(path)
        self.id_column = id_column

    def chunks(self, size: int):
        chunk: List[Item] = []
        rejects: List[Reject] = []
        lines: List[str] = []
        number = 0
        for line in self.text:
            if line.rstrip("\r\n") == "$$$$":
                number += 1
                block = "".join(lines)
                lines = []
                mol_id = sdf_id(block, self.id_column)
                if not mol_id:
                    what = f"no data item <{self.id_column}>" if self.id_column else "an empty title line"
                    rejects.append(Reject(number, "", f"no ID: the record has {what}"))
                else:
                    chunk.append((number, mol_id, block))
                if len(chunk) >= size:
                    yield chunk, rejects
                    chunk, rejects = [], []
            else:
                lines.append(line)
        if "".join(lines).strip():
            number += 1
            block = "".join(lines)
            mol_id = sdf_id(block, self.id_column)
            if mol_id:
                chunk.append((number, mol_id, block))
            else:
                rejects.append(Reject(number, "", "no ID on the last record"))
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
                rejects.append(Reject(n, "", "no ID", payload if isinstance(payload, str) else ""))
                continue
            if payload is None:
                rejects.append(Reject(n, mol_id, "no molecule (None)"))
                continue
            chunk.append((n, mol_id, payload))
            if len(chunk) >= size:
                yield chunk, rejects
                chunk, rejects = [], []
        if chunk or rejects:
            yield chunk, rejects


def open_source(source: Any, id_column: Union[str, int, None] = None,
                smiles_column: Union[str, int, None] = None) -> Source:
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not os.path.exists(path):
            raise FileNotFoundError(f"no such file: {path}")
        if file_kind(path) == "sdf":
            if smiles_column is not None:
                raise SourceError("smiles_column applies to SMILES files, not SDF")
            return SdfFile(path, None if id_column is None else str(id_column))
        return SmilesFile(path, id_column, smiles_column)
    if isinstance(source, (bytes, dict)):
        raise TypeError(f"cannot read molecules from a {type(source).__name__}")
    return IterableSource(source)
