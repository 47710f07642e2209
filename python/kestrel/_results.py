"""The one writer of search results, for `kestrel search` and the page's CSV answer.

Results are (query name, hits) per query, a hit being anything indexed by column name (a row of a result
array, a dict of the page's answer); a column a hit lacks is written empty."""
from __future__ import annotations

import json
from typing import Any, Optional, Sequence, TextIO, Tuple

from ._csv import SafeWriter

FORMATS = ("tsv", "csv", "json", "table")
Results = Sequence[Tuple[str, Sequence[Any]]]


def _get(hit: Any, column: str) -> Any:
    try:
        return hit[column]
    except (KeyError, ValueError, IndexError):
        return ""


def _text(value: Any, column: str, score_digits: int) -> Any:
    if column == "score":
        return f"{float(value):.{score_digits}f}"
    if column == "rank":
        return int(value)
    return str(value)


def write_results(results: Results, fmt: str, out: TextIO, columns: Sequence[str],
                  errors: Optional[dict] = None, meta: Optional[dict] = None) -> None:
    """Writes `results` as fmt: "tsv" and "csv" (a header, one line per hit; text cells a spreadsheet would run
    as formulas are quoted), "table" (aligned columns for reading) or "json" (one object per query with its
    hits). columns: the hit columns after "query". errors: {index in results: an object with `where`, `number`
    and `error`}, a rejected query that JSON shows in its place (the other formats have no rows for it).
    meta: fields JSON gives every query between its name and its hits (the similarity of a Tversky search)."""
    if fmt == "json":
        doc = [{"query": name, **(meta or {}),
                "hits": [{c: float(h[c]) if c == "score" else str(h[c]) for c in columns} for h in hits]}
               for name, hits in results]
        for i, e in (errors or {}).items():
            doc[i].update({e.where: e.number, "error": e.error})
        json.dump(doc, out, indent=1)
        out.write("\n")
        return
    head = ["query", *columns]
    if fmt == "table":
        body = [[name] + [str(_text(_get(h, c), c, 4)) for c in columns] for name, hits in results for h in hits]
        widths = [max(len(row[c]) for row in [head] + body) for c in range(len(head))]
        for row in [head] + body:
            out.write("  ".join(v.ljust(w) for v, w in zip(row, widths)).rstrip() + "\n")
        return
    if fmt not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, got {fmt!r}")
    w = SafeWriter(out, delimiter="\t" if fmt == "tsv" else ",")  # IDs that look like formulas stay text
    w.writerow(head)
    for name, hits in results:
        for h in hits:
            w.writerow([name] + [_text(_get(h, c), c, 6) for c in columns])
