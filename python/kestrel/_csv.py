"""Text cells that are safe to open in a spreadsheet.

A spreadsheet reads a CSV or TSV cell that begins with = + - @ (or a tab or carriage return, which some
programs skip before looking for those) as a formula and runs it: an ID such as ``=HYPERLINK("http://...")``
taken from a molecule file would become a live link or worse. Every CSV/TSV file kestrel writes (the API's CSV
answer, ``kestrel search --format csv/tsv``, the rejects file) passes its text cells through `cell`, which puts a
single quote before such a cell; the spreadsheet then shows the text as it is. A stored SMILES never begins with
one of these characters, an ID may begin with anything. Numbers (scores, ranks, line numbers) are written as
numbers: they are never negative, so they never begin with '-'.
"""
from __future__ import annotations

import csv
from typing import Any, Iterable, TextIO

FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def cell(value: Any) -> Any:
    """`value` unchanged unless it is a text a spreadsheet would run as a formula; that text gets a leading '."""
    if isinstance(value, str) and value.startswith(FORMULA_START):
        return "'" + value
    return value


class SafeWriter:
    """A csv.writer whose text cells go through `cell`."""

    def __init__(self, out: TextIO, delimiter: str = ","):
        self._w = csv.writer(out, delimiter=delimiter, lineterminator="\n")

    def writerow(self, row: Iterable[Any]) -> None:
        self._w.writerow([cell(v) for v in row])
