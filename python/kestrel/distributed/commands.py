"""The command line of sharded databases: `kestrel shard`, `kestrel build --shards N`, `kestrel search
--cluster ADDRESS` and `kestrel info MANIFEST`."""
from __future__ import annotations

import os
import sys
import time

from .manifest import ASSIGNMENTS, MANIFEST_NAME, is_manifest, load_manifest
from .ray_start import connect
from .writer import shard_database


def add_build_options(build) -> None:
    """`kestrel build ... --shards N [--assign hash]`."""
    build.add_argument("--shards", type=int, metavar="N", help="write N shard files and a manifest into the "
                       "folder given by -o instead of one database file")
    build.add_argument("--assign", choices=ASSIGNMENTS, default="round-robin",
                       help="with --shards: deal molecules round-robin (default) or by a hash of their ID")


def add_search_options(search) -> None:
    """`kestrel search --cluster ADDRESS [--timeout S] MANIFEST ...`."""
    search.add_argument("--cluster", metavar="ADDRESS", help="DB is a shard manifest: search it on the Ray "
                        "cluster at ADDRESS, or on a Ray started on this machine with 'local'")
    search.add_argument("--timeout", type=float, metavar="S", help="with --cluster: seconds a search waits for "
                        "every shard (default: no limit)")


def add_serve_options(serve) -> None:
    """`kestrel serve --cluster ADDRESS MANIFEST`."""
    serve.add_argument("--cluster", metavar="ADDRESS", help="DB is a shard manifest served from the Ray "
                       "cluster at ADDRESS (default: a Ray started on this machine)")


def add_shard_parser(sub) -> None:
    """`kestrel shard DB -o OUT --shards N`."""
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


def route(args):
    """The handler that replaces a plain command's when it works on shards (`build --shards`), or None; refuses
    a plain command given a manifest it cannot work on; joins the Ray cluster that `serve --cluster` names."""
    command = args.command
    if command == "build" and getattr(args, "shards", None) is not None:
        return build_sharded
    if command == "search" and getattr(args, "cluster", None):
        return None     # the plain search, on the database `open_cluster` opens
    if command == "serve" and getattr(args, "cluster", None):
        if not is_manifest(args.db):
            raise ValueError(f"--cluster serves a shard manifest; {args.db} is not one")
        connect(args.cluster)
        return None     # the plain server: kestrel.open(manifest) uses the Ray this process joined
    db = getattr(args, "db", None)
    if db is not None and command != "shard" and is_manifest(db):
        if command == "search":
            raise ValueError(f"{db} is a shard manifest: add --cluster local (a Ray on this machine) or "
                             "--cluster ADDRESS")
        if command in ("add", "update"):
            raise ValueError(f"{db} is a shard manifest; molecules cannot be added to shards: add them to the "
                             "source database and run 'kestrel shard' again")
        if command == "delete":
            raise ValueError(f"{db} is a shard manifest; delete the molecules from the source database and run "
                             "'kestrel shard' again")
    return None


def open_cluster(args):
    """The sharded database `kestrel search --cluster ADDRESS MANIFEST` searches."""
    from .client import open as open_sharded

    if not is_manifest(args.db):
        raise ValueError(f"--cluster searches a shard manifest; {args.db} is not one (make one with 'kestrel "
                         "shard')")
    return open_sharded(args.db, None if args.cluster == "local" else args.cluster, mode=args.mode,
                        timeout=args.timeout)


def cmd_shard(args) -> int:
    t0 = time.perf_counter()
    path = shard_database(args.db, args.output, args.shards, assign=args.assign, jobs=args.jobs,
                          overwrite=args.overwrite, verbose=not args.quiet)
    m = load_manifest(path)
    print(f"{m.num_mols:,} molecules in {len(m.shards)} shards ({', '.join(f'{s.num_mols:,}' for s in m.shards)})"
          f" written in {time.perf_counter() - t0:.1f} s; manifest {path}", file=sys.stderr)
    return 0


def build_sharded(args) -> int:
    """`kestrel build SOURCE -o DIR --shards N`: one database built in DIR, split, then removed."""
    from .. import build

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
        return cmd_shard(args)
    finally:
        if os.path.exists(whole):
            os.remove(whole)
