"""The `kestrel` command: build, search, info, add, update, delete.

    kestrel build mols.smi -o mols.h5 [--fp morgan] [--radius 2] [--bits 2048] [--jobs 4]
    kestrel search mols.h5 "CC(=O)Nc1ccc(O)cc1" -t 0.6 -k 10
    kestrel search mols.h5 --queries queries.smi --format csv -o hits.csv --times
    kestrel search mols.h5 "CC(=O)Nc1ccc(O)cc1" --tversky 0.9,0.1 -t 0.8
    kestrel info mols.h5

Errors print one line ("kestrel: error: ...") and exit with status 1; --help works on every command. An
interrupt (Ctrl-C, SIGTERM) stops a command with status 130 or 143 after it removed its temporary files.
`kestrel search` answers every good query and exits with status 3 when it had to skip a bad one (each is
named on standard error); 2 stays argparse's status for a wrong command line.
"""
from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
import time
from typing import Any, List, Optional, Sequence

from ._csv import SafeWriter
from ._results import write_results
from ._sources import MAX_LINE_BYTES, MAX_RECORD_BYTES

PROG = "kestrel"
QUERIES_REJECTED = 3  # `kestrel search` skipped at least one query (its results for the others are written)


class CliError(Exception):
    pass


class Terminated(BaseException):
    """SIGTERM, raised in the main thread so that every `finally` of the command runs (temporary files go)."""


def _source_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--id-column", metavar="C", help="ID column (name in a header line, or 1-based number) or SDF "
                   "data item (default: the second field of a SMILES file, the title of an SDF record)")
    p.add_argument("--smiles-column", metavar="C", help="SMILES column of a .csv/.tsv (default: the one named "
                   "'smiles')")
    p.add_argument("--jobs", "-j", type=int, metavar="J", help="fingerprinting processes (default: all cores)")
    p.add_argument("--on-error", choices=["skip", "fail"], default="skip",
                   help="skip: list bad molecules in the reject file and go on (default); fail: stop at the first")
    p.add_argument("--reject-file", metavar="FILE", help="where rejects are listed (default: DB.rejects.tsv); each "
                   "run rewrites the list, and a run without rejects removes an earlier run's list")
    p.add_argument("--max-line-bytes", type=int, default=MAX_LINE_BYTES, metavar="N",
                   help=f"a longer input line is a reject, skipped unread (default {MAX_LINE_BYTES})")
    p.add_argument("--max-record-bytes", type=int, default=MAX_RECORD_BYTES, metavar="N",
                   help=f"a longer SDF record is a reject, skipped unread (default {MAX_RECORD_BYTES})")
    p.add_argument("--quiet", "-q", action="store_true", help="no progress bars or progress lines")


def _wait_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--wait", type=_seconds, default=5.0, metavar="SECONDS",
                   help="while another process writes DB (or, for add, update and delete, has it open), wait up to "
                        "SECONDS for it before giving up (default 5; 0: at once)")


def _seconds(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not v >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds, got {text!r}")
    return v


def _tversky(text: str):
    from ._similarity import parse_tversky

    try:
        return parse_tversky(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def parser() -> argparse.ArgumentParser:
    from . import __version__

    ap = argparse.ArgumentParser(prog=PROG, description="Exact Tanimoto similarity search over molecular "
                                 "fingerprints kept in one HDF5 file.")
    ap.add_argument("--version", action="version", version=f"kestrel {__version__}")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for _name, add_parser, _run in commands():
        add_parser(sub)
    return ap


def _build_parser(sub) -> None:
    from . import FINGERPRINTS
    from .distributed.commands import add_build_options

    b = sub.add_parser("build", help="build a database from a SMILES or SDF file",
                       description="Build a database from a SMILES file (.smi: SMILES then ID; .csv/.tsv with a "
                       "header naming a 'smiles' column; .gz too) or an SDF file (.sdf, .sdf.gz).")
    b.add_argument("source", help="molecule file")
    b.add_argument("-o", "--output", required=True, metavar="DB", help="database file to write")
    b.add_argument("--force", "-f", action="store_true", help="replace DB if it exists (never while it is open "
                   "for searching or writing)")
    b.add_argument("--fp", default="morgan", choices=list(FINGERPRINTS), help="fingerprint kind (default morgan)")
    b.add_argument("--radius", type=int, default=2, help="radius of the Morgan kinds (default 2)")
    b.add_argument("--bits", type=int, default=None, help="fingerprint size (default 2048; MACCS keys: 167)")
    b.add_argument("--max-id-length", type=int, default=31, metavar="N",
                   help="longest ID the database stores, in bytes (default 31, at most 63)")
    b.add_argument("--compact", action="store_true", help="store the fingerprints deflated: a smaller file, "
                   "slower disk-mode searches (later adds and updates keep it compact)")
    _source_options(b)
    add_build_options(b)  # build --shards N


def _search_parser(sub) -> None:
    from .distributed.commands import add_search_options

    s = sub.add_parser("search", help="search a database",
                       description="Search a database by SMILES (or 0/1 fingerprint text). Prints one line per "
                       "hit: query, id, score, smiles. Scores are Tanimoto similarities, or Tversky ones with "
                       "--tversky.",
                       epilog="Exit status: 0 when every query was answered; 3 when some queries were skipped "
                       "(unparsable SMILES, empty molecule, over-long line, unreadable SDF record): the results "
                       "of the others are written and each skipped one is named on standard error with its "
                       "line or record number, its ID and the reason (JSON output also carries it in its "
                       "query's place, --errors FILE lists them as TSV); 1 on an error that stops the search "
                       "(with --on-error fail, the first bad query); 2 for a wrong command line.")
    s.add_argument("db", help="database file")
    s.add_argument("query", nargs="*", help="query SMILES")
    s.add_argument("--queries", metavar="FILE", help="file of queries, read as build reads molecules: .smi "
                   "(SMILES or 0/1 text, then an optional ID), .csv/.tsv with a header, .sdf, or any of these "
                   ".gz; the query column of the results holds each query's ID (its SMILES when it has none)")
    s.add_argument("--smiles-column", metavar="C", help="with --queries: SMILES column of a .csv/.tsv "
                   "(default: the one named 'smiles')")
    s.add_argument("--id-column", metavar="C", help="with --queries: ID column (name in the header, or 1-based "
                   "number) or SDF data item (default: the second field of a SMILES file, the first other column "
                   "of a .csv/.tsv, the title of an SDF record)")
    s.add_argument("--max-line-bytes", type=int, default=MAX_LINE_BYTES, metavar="N",
                   help=f"with --queries: a longer line is a bad query, skipped unread (default {MAX_LINE_BYTES})")
    s.add_argument("--max-record-bytes", type=int, default=MAX_RECORD_BYTES, metavar="N",
                   help=f"with --queries: a longer SDF record is a bad query, skipped unread (default "
                   f"{MAX_RECORD_BYTES})")
    s.add_argument("--on-error", choices=["skip", "fail"], default="skip",
                   help="skip: answer the good queries, name each bad one on standard error and exit with status "
                   "3 (default); fail: stop at the first bad query (status 1, nothing written)")
    s.add_argument("--errors", metavar="FILE", help="also list the skipped queries in FILE (TSV: where, number, "
                   "id, reason)")
    s.add_argument("-t", "--threshold", type=float, default=None, help="lowest score reported (default 0.7; "
                   "0 with -k)")
    s.add_argument("-k", type=int, default=None, help="at most K hits per query, best first")
    s.add_argument("--tversky", type=_tversky, metavar="A,B", help="score by Tversky similarity c / (c + A*(a-c) + "
                   "B*(b-c)) instead of Tanimoto (a: bits of the query, b: bits of the molecule, c: bits of both); "
                   "A and B are 0 or more, not both 0: 0.9,0.1 scores how much of the query a molecule holds, "
                   "0.5,0.5 is Dice, 1,1 is Tanimoto. JSON output and --times name the similarity used")
    s.add_argument("--format", choices=["tsv", "csv", "json", "table"], default="tsv",
                   help="tsv (default), csv, json, or table: aligned columns for reading; in tsv and csv a "
                   "text cell starting with = + - @ gets a leading ' so that spreadsheets show it as text")
    s.add_argument("-o", "--output", metavar="OUT", help="write the results here (default: standard output)")
    s.add_argument("--times", action="store_true", help="report open and search times on standard error")
    s.add_argument("--mode", choices=["memory", "disk"], default="memory",
                   help="memory: load the fingerprints (default); disk: read them per search")
    s.add_argument("--no-smiles", action="store_true", help="leave out the smiles column")
    _wait_option(s)
    add_search_options(s)  # search --cluster ADDRESS


def _info_parser(sub) -> None:
    i = sub.add_parser("info", help="describe a database", description="Describe a database file.")
    i.add_argument("db", help="database file")
    _wait_option(i)


def _write_parser(name: str, what: str):
    def add(sub) -> None:
        a = sub.add_parser(name, help=what, description=what[0].upper() + what[1:] + "; the molecules are "
                           "fingerprinted as the database records.")
        a.add_argument("db", help="database file")
        a.add_argument("source", help="molecule file")
        _source_options(a)
        _wait_option(a)
    return add


DELETE_EPILOG = """IDs come from the command line and from --ids FILE (one ID a line; blank lines are skipped, spaces
around an ID are dropped); an ID longer than the database's ID limit is an error, and nothing is deleted then.
The deletion is one transaction: interrupted or killed, it leaves the database as it was or with every given
molecule deleted. Prints "deleted N, unknown M" on standard output and each unknown ID on standard error.
Exit status: 0 when it ran, also when some IDs were not stored (deleting is safe to repeat); 1 on an error
(nothing deleted); 2 for a wrong command line."""


def _delete_parser(sub) -> None:
    d = sub.add_parser("delete", help="delete stored molecules by ID",
                       description="Delete stored molecules by ID: their rows, index entries and fingerprint\n"
                                   "records go, and the bins they leave are clustered again.",
                       epilog=DELETE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    d.add_argument("db", help="database file")
    d.add_argument("ids", nargs="*", metavar="ID", help="molecule IDs")
    d.add_argument("--ids", dest="ids_file", metavar="FILE", help="a file of molecule IDs, one a line")
    d.add_argument("--quiet", "-q", action="store_true", help="no progress lines")
    _wait_option(d)


def _serve_parser(sub) -> None:
    from .distributed.commands import add_serve_options
    from .web import add_serve_parser  # the search page and API (kestrel.web), options and handler there

    add_serve_parser(sub)
    add_serve_options(sub.choices["serve"])  # serve --cluster ADDRESS


class _Entry:
    """One query of a `kestrel search`: where it came from, its name in the results, the query (None when it was
    rejected while reading) and the reason it was rejected."""
    __slots__ = ("where", "number", "name", "query", "error")

    def __init__(self, where: str, number: int, name: str, query: Any, error: Optional[str] = None):
        self.where, self.number, self.name, self.query, self.error = where, number, name, query, error

    def describe(self) -> str:
        return f"{self.where} {self.number:,}" + (f" ({self.name})" if self.name else "") + f": {self.error}"


def _read_queries(args) -> List[_Entry]:
    """The queries of the command line, then those of --queries FILE (read by the build's readers) with the
    rejects of the file in their places."""
    from ._query import read_query_file
    from ._sources import SourceError, printable

    entries = [_Entry("argument", i, q, q) for i, q in enumerate(args.query, 1)]
    if args.queries:
        for opt in ("max_line_bytes", "max_record_bytes"):
            if getattr(args, opt) < 1:
                raise CliError(f"--{opt.replace('_', '-')} must be at least 1, got {getattr(args, opt)}")
        try:
            items, rejects, unit = read_query_file(args.queries, id_column=args.id_column,
                                                   smiles_column=args.smiles_column,
                                                   max_line_bytes=args.max_line_bytes,
                                                   max_record_bytes=args.max_record_bytes)
        except FileNotFoundError:
            raise CliError(f"cannot read queries from {args.queries}: no such file") from None
        except OSError as e:
            raise CliError(f"cannot read queries from {args.queries}: {e.strerror or e}") from None
        except SourceError as e:
            raise CliError(f"cannot read queries from {e}") from None
        found = [_Entry(unit, it.number, it.id, it.query) for it in items]
        # a rejected line may hold bytes that are not UTF-8: its ID and reason are shown with escapes (a line
        # skipped unread has no ID to show)
        found += [_Entry(unit, r.number, printable(r.id), None, printable(r.reason)) for r in rejects]
        entries += sorted(found, key=lambda e: e.number)
    elif args.smiles_column or args.id_column:
        raise CliError("--smiles-column and --id-column apply to a --queries file")
    return entries


def _open_for_search(args):
    """The database `kestrel search` opens: the sharded one on Ray with --cluster, else the file."""
    if getattr(args, "cluster", None):
        from .distributed.commands import open_cluster

        return open_cluster(args)
    from . import open as open_db

    return open_db(args.db, mode=args.mode, verbose=False, timeout=args.wait)


def cmd_search(args) -> int:
    entries = _read_queries(args)
    if not entries:
        raise CliError("no query: give SMILES after the database or --queries FILE")
    from ._similarity import describe, fields, is_tanimoto

    threshold = args.threshold
    if threshold is None:
        threshold = 0.0 if args.k is not None else 0.7  # -k alone asks for the k best, whatever their score
    alpha, beta = args.tversky or (1.0, 1.0)
    # a Tanimoto search writes what it always wrote; any other similarity is named in the JSON output
    meta = None if is_tanimoto(alpha, beta) else fields(alpha, beta)
    t0 = time.perf_counter()
    db = _open_for_search(args)
    t_open = time.perf_counter() - t0
    with db:
        with_smiles = not args.no_smiles
        if args.on_error == "fail":
            _fail_at_first(db, entries)
        todo = [e for e in entries if e.error is None]
        t = time.perf_counter()
        found = db.search_many([e.query for e in todo], threshold=threshold, k=args.k, with_smiles=with_smiles,
                               on_error="skip", ids=[e.name for e in todo], alpha=alpha,
                               beta=beta) if todo else []
        t_search = time.perf_counter() - t
        for err in getattr(found, "errors", ()):
            todo[err.index].error = err.reason
    hits = dict(zip(map(id, todo), found))
    results = [(e.name, hits[id(e)] if e.error is None else ()) for e in entries]
    errors = {i: e for i, e in enumerate(entries) if e.error is not None}
    columns = ["id", "score"] + (["smiles"] if with_smiles else [])
    if args.output:
        with open(args.output, "w", encoding="utf-8", newline="") as out:
            write_results(results, args.format, out, columns, errors, meta)
    else:
        write_results(results, args.format, sys.stdout, columns, errors, meta)
    for e in errors.values():
        print(f"{PROG}: skipped query at {e.describe()}", file=sys.stderr)
    if args.errors:
        with open(args.errors, "w", encoding="utf-8", newline="") as f:
            w = SafeWriter(f, delimiter="\t")
            w.writerow(["where", "number", "id", "reason"])
            for e in errors.values():
                w.writerow([e.where, e.number, e.name, e.error])
    if args.times:
        n = len(todo)
        ms = 1000 * t_search
        what = "with SMILES look-up" if with_smiles else "IDs and scores only"
        print(f"open {t_open:.3f} s; {n} queries searched as one batch ({what}) in {ms:.1f} ms, "
              f"{ms / max(n, 1):.2f} ms per query; {sum(len(r) for _, r in results)} hits"
              + ("" if meta is None else f"; {describe(alpha, beta)}"), file=sys.stderr)
    if errors:
        print(f"{PROG}: {len(errors)} of {len(entries)} queries skipped", file=sys.stderr)
        return QUERIES_REJECTED
    return 0


def _fail_at_first(db, entries: List[_Entry]) -> None:
    """--on-error fail: the queries in order are made fingerprints (packed bytes, searched as they are) until the
    first that cannot be, which stops the search."""
    for e in entries:
        if e.error is None:
            try:
                e.query = db.fingerprint_of(e.query).tobytes()
            except (ValueError, TypeError) as x:
                e.error = str(x)[len("query: "):] if str(x).startswith("query: ") else str(x)
        if e.error is not None:
            raise CliError(f"query at {e.describe()}")


def cmd_build(args) -> int:
    import kestrel

    summary = kestrel.build(args.source, args.output, fingerprint=args.fp, radius=args.radius, bits=args.bits,
                            id_column=args.id_column, smiles_column=args.smiles_column, jobs=args.jobs,
                            on_error=args.on_error, reject_file=args.reject_file,
                            max_id_length=args.max_id_length, progress=not args.quiet, verbose=not args.quiet,
                            overwrite=args.force, max_line_bytes=args.max_line_bytes,
                            max_record_bytes=args.max_record_bytes, compact=args.compact)
    print(summary, file=sys.stderr)
    return 0


def cmd_write(args) -> int:
    import kestrel

    # opened in disk mode: the write needs only the file's fingerprint kind, not its molecules in memory
    with kestrel.open(args.db, mode="disk", verbose=not args.quiet, timeout=args.wait) as db:
        fn = db.add if args.command == "add" else db.update
        summary = fn(args.source, timeout=args.wait, id_column=args.id_column, smiles_column=args.smiles_column,
                     jobs=args.jobs,
                     on_error=args.on_error, reject_file=args.reject_file, progress=not args.quiet,
                     max_line_bytes=args.max_line_bytes, max_record_bytes=args.max_record_bytes)
    print(summary, file=sys.stderr)
    return 0


def _read_id_file(path: str, limit: int) -> List[str]:
    """The IDs of an --ids file, one a line; a line longer than `limit` bytes (after its spaces) is an error, and
    is never read whole."""
    ids: List[str] = []
    cap = limit + 1024  # room for the spaces around an ID and the line end
    with open(path, "rb") as f:
        number = 0
        while True:
            line = f.readline(cap)
            if not line:
                break
            number += 1
            text = line.strip()
            if len(text) > limit or (len(line) == cap and not line.endswith(b"\n")):
                raise CliError(f"--ids {path} line {number:,}: an ID longer than the {limit} bytes this database "
                               "holds (one ID a line)")
            if not text:
                continue
            try:
                ids.append(text.decode("utf-8"))
            except UnicodeDecodeError:
                raise CliError(f"--ids {path} line {number:,}: not UTF-8 text") from None
    return ids


def cmd_delete(args) -> int:
    import kestrel

    if not args.ids and not args.ids_file:
        print(f"{PROG} delete: error: give the IDs to delete as arguments or with --ids FILE", file=sys.stderr)
        return 2
    with kestrel.open(args.db, mode="disk", verbose=not args.quiet, timeout=args.wait) as db:
        limit = min(db.id_max_chars, 63)
        ids = list(args.ids)
        for i, text in enumerate(ids, 1):
            if len(text.encode("utf-8", "surrogateescape")) > limit:
                raise CliError(f"ID argument {i} is longer than the {limit} bytes this database holds")
        if args.ids_file:
            ids += _read_id_file(args.ids_file, limit)
        unknown = db.delete(ids, timeout=args.wait)
    from ._sources import printable

    for u in unknown:
        print(f"{PROG}: unknown ID: {printable(u)}", file=sys.stderr)
    print(f"deleted {len(dict.fromkeys(ids)) - len(unknown):,}, unknown {len(unknown):,}")
    return 0


def cmd_info(args) -> int:
    from .distributed import is_manifest

    if is_manifest(args.db):  # described from the manifest alone, without starting Ray
        from .distributed.manifest import load_manifest, manifest_info

        rows = manifest_info(load_manifest(args.db))
    else:
        import kestrel

        with kestrel.open(args.db, mode="disk", verbose=False, timeout=args.wait) as db:
            rows = db.info()
    width = max(len(k) for k, _ in rows)
    for k, v in rows:
        print(f"{k:<{width}}  {v}")
    return 0


def _run_serve(args) -> int:
    return args.func(args)  # set by the serve parser (kestrel.web)


def commands():
    """Every command, in the order --help lists them: (name, adds its parser to the subparsers, runs it)."""
    from ._cli_neighbours import (add_cluster_parser, add_neighbours_parser, add_pick_parser, cmd_cluster,
                                  cmd_neighbours, cmd_pick)
    from .distributed.commands import add_shard_parser, cmd_shard

    return (("build", _build_parser, cmd_build),
            ("search", _search_parser, cmd_search),
            ("info", _info_parser, cmd_info),
            ("add", _write_parser("add", "append molecules (IDs already stored are rejected)"), cmd_write),
            ("update", _write_parser("update", "replace stored molecules by ID and append new ones"), cmd_write),
            ("delete", _delete_parser, cmd_delete),
            ("serve", _serve_parser, _run_serve),
            ("shard", add_shard_parser, cmd_shard),
            ("neighbours", add_neighbours_parser, cmd_neighbours),
            ("cluster", add_cluster_parser, cmd_cluster),
            ("pick", add_pick_parser, cmd_pick))


def _on_sigterm(main_pid: int):
    def handler(signum, frame):
        if os.getpid() != main_pid:  # a forked child that has not yet reset the signal: end as SIGTERM ends
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        raise Terminated()
    return handler


def _default_sigterm_in_child(handler) -> None:
    # A forked fingerprinting worker must die of the SIGTERM its pool sends when it is torn down, even while
    # stuck in a lock: a Python-level handler would only run between bytecodes.
    if signal.getsignal(signal.SIGTERM) is handler:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    logging.basicConfig(format="kestrel: %(message)s", level=logging.WARNING)
    if args.command != "serve":  # the server stops on SIGTERM its own way
        handler = _on_sigterm(os.getpid())
        try:
            signal.signal(signal.SIGTERM, handler)
            os.register_at_fork(after_in_child=lambda: _default_sigterm_in_child(handler))
        except ValueError:  # not the main thread: leave the signal as it is
            pass
    try:
        from .distributed.commands import route

        run = {name: run for name, _add, run in commands()}[args.command]
        return (route(args) or run)(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 143
    except (CliError, ValueError, TypeError, OSError, RuntimeError, ImportError, MemoryError) as e:
        text = str(e) or type(e).__name__
        if isinstance(e, OSError) and e.filename and e.strerror and str(e.filename) not in text:
            text = f"{e.strerror}: {e.filename}"
        elif isinstance(e, OSError) and e.strerror and e.filename:
            text = f"{e.strerror}: {e.filename}"
        print(f"{PROG}: error: {text}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
