"""`kestrel neighbours`, `kestrel cluster` and `kestrel pick`: all-against-all work on one database."""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
from contextlib import contextmanager
from typing import Iterator

import numpy as np

from ._csv import SafeWriter


def add_neighbours_parser(sub) -> None:
    n = sub.add_parser("neighbours", help="every pair of molecules of a database scoring at least a threshold",
                       description="Search every molecule of DB against all the others. OUT.npz holds a "
                       "scipy.sparse CSR matrix (scipy.sparse.load_npz reads it) of float32 scores whose rows and "
                       "columns are in table order, with the IDs in that order as the array 'ids'; OUT.tsv lists "
                       "query, id, score, each query's neighbours best first.")
    n.add_argument("db", help="database file")
    n.add_argument("-t", "--threshold", type=float, default=0.7, help="lowest score kept (default 0.7)")
    n.add_argument("-k", type=int, default=None, help="at most the K best neighbours of each molecule")
    n.add_argument("--include-self", action="store_true", help="keep each molecule's pair with itself")
    n.add_argument("-o", "--output", required=True, metavar="OUT", help="OUT.npz or OUT.tsv")
    _common_options(n)


def add_cluster_parser(sub) -> None:
    c = sub.add_parser("cluster", help="Taylor-Butina clusters of a database",
                       description="Taylor-Butina clustering: molecules with the most neighbours (score at least "
                       "the threshold) become centroids first (among equal counts, the later one in table order) "
                       "and take their neighbours not yet in a cluster. OUT lists one line per molecule: cluster "
                       "number (from 0, in the order found), centroid ID, cluster size, member ID; the "
                       "centroid's own line comes first.")
    c.add_argument("db", help="database file")
    c.add_argument("-t", "--threshold", type=float, default=0.6, help="similarity of a neighbour (default 0.6)")
    c.add_argument("-o", "--output", required=True, metavar="OUT", help="clusters file (.tsv)")
    _common_options(c)


def add_pick_parser(sub) -> None:
    p = sub.add_parser("pick", help="a diverse subset of a database (MaxMin)",
                       description="MaxMin diversity picking on Tanimoto distance: the first molecule is drawn "
                       "with the seed, each next one is the molecule whose nearest pick is farthest (among equals "
                       "the first in table order). OUT lists the picks in the order picked: ID, SMILES, and the "
                       "row (position in table order, from 0).")
    p.add_argument("db", help="database file")
    p.add_argument("-n", type=_count, required=True, metavar="N", help="how many molecules to pick")
    p.add_argument("--seed", type=_count, default=None, metavar="S",
                   help="seed of the first pick (default: a different one each run)")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="picks file (.tsv)")
    # The picks read the fingerprints from the file's table and the SMILES by ID: nothing is loaded.
    _common_options(p, modes=False)


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def _common_options(p, modes: bool = True) -> None:
    from .cli import _seconds

    if modes:
        p.add_argument("--mode", choices=["memory", "disk"], default="memory",
                       help="memory: load the fingerprints (default); disk: read them per search")
    p.add_argument("--progress", action="store_true", help="show a progress bar even when standard error "
                   "is not a terminal")
    p.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    p.add_argument("--wait", type=_seconds, default=5.0, metavar="SECONDS",
                   help="while another process writes DB, wait up to SECONDS for it (default 5)")


@contextmanager
def _progress_bar(args, total: int, unit: str = "mol", desc: str = "searching", scale: bool = True) -> Iterator:
    show = args.progress or (not args.quiet and sys.stderr.isatty())
    if not show:
        yield None
        return
    from tqdm import tqdm

    with tqdm(total=total, unit=unit, unit_scale=scale, desc=desc, file=sys.stderr, leave=False) as bar:
        yield bar.update


@contextmanager
def _replacing(path: str, binary: bool) -> Iterator:
    """A file written beside `path` and renamed onto it only when complete (removed on any failure)."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".kestrel-", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb" if binary else "w", **({} if binary else {"encoding": "utf-8", "newline": ""})) as f:
            yield f
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _open(args):
    from ._database import Database

    if not os.path.isfile(args.db):
        raise FileNotFoundError(2, "no database file", args.db)
    return Database(args.db, mode=getattr(args, "mode", "disk"), verbose=not args.quiet, timeout=args.wait)


def cmd_neighbours(args) -> int:
    from .cli import CliError
    from .neighbours import neighbours_with_ids

    kind = os.path.splitext(args.output)[1].lower()
    if kind not in (".npz", ".tsv"):
        raise CliError(f"the output must end in .npz or .tsv, got {args.output}")
    with _open(args) as db, _progress_bar(args, len(db)) as tick:
        ids, m = neighbours_with_ids(db, args.threshold, args.k, args.include_self, progress=tick)
    with _replacing(args.output, binary=kind == ".npz") as f:
        if kind == ".npz":
            # the keys scipy.sparse.save_npz writes, plus the IDs of the rows
            np.savez_compressed(f, format=np.array(b"csr"), shape=np.array(m.shape), data=m.data,
                                indices=m.indices, indptr=m.indptr, ids=np.array(ids, dtype=str))
        else:
            w = SafeWriter(f, delimiter="\t")
            w.writerow(["query", "id", "score"])
            for q, name in enumerate(ids):
                a, b = m.indptr[q], m.indptr[q + 1]
                cols, scores = m.indices[a:b], m.data[a:b]
                for j in np.lexsort((cols, -scores)):
                    w.writerow([name, ids[cols[j]], f"{float(scores[j]):.6f}"])
    print(f"{m.nnz:,} pairs of {len(ids):,} molecules at {args.threshold:g} written to {args.output}",
          file=sys.stderr)
    return 0


def cmd_cluster(args) -> int:
    from .neighbours import butina_with_ids

    with _open(args) as db, _progress_bar(args, len(db)) as tick:
        ids, clusters = butina_with_ids(db, args.threshold, progress=tick)
    with _replacing(args.output, binary=False) as f:
        w = SafeWriter(f, delimiter="\t")
        w.writerow(["cluster", "centroid", "size", "member"])
        for number, members in enumerate(clusters):
            centroid = ids[members[0]]
            for r in members:
                w.writerow([number, centroid, len(members), ids[r]])
    singletons = sum(1 for c in clusters if len(c) == 1)
    print(f"{len(clusters):,} clusters ({singletons:,} singletons) of {len(ids):,} molecules at "
          f"{args.threshold:g} written to {args.output}", file=sys.stderr)
    return 0



def cmd_pick(args) -> int:
    from .diversity import pick_diverse_with_ids

    with _open(args) as db:
        with _progress_bar(args, args.n, unit="pick", desc="picking", scale=False) as tick:
            ids, rows = pick_diverse_with_ids(db, args.n, seed=args.seed, progress=tick)
        names = [ids[r] for r in rows]
        smiles = db.smiles_for(names)
    with _replacing(args.output, binary=False) as f:
        w = SafeWriter(f, delimiter="\t")
        w.writerow(["id", "smiles", "row"])
        for name, smi, r in zip(names, smiles, rows):
            w.writerow([name, smi, int(r)])
    print(f"{len(rows):,} of {len(ids):,} molecules picked, written to {args.output}", file=sys.stderr)
    return 0
