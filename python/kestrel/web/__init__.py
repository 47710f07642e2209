"""`kestrel serve`: the search page and JSON API over one database (see app.py). The command line (cli.py)
takes the subcommand from `add_serve_parser`."""
from __future__ import annotations

import ipaddress
import sys
from typing import Optional

from .settings import Settings

__all__ = ["Settings", "create_app", "serve", "add_serve_parser"]

DEFAULT_WAIT = 5.0  # seconds; kestrel.DEFAULT_TIMEOUT (not imported here: the command line starts fast)


def create_app(*args, **kwargs):
    """The ASGI application; see app.create_app. Imported on use so that the command line starts fast."""
    from .app import create_app as _create_app
    return _create_app(*args, **kwargs)


def serve(path: str, host: str = "127.0.0.1", port: int = 8000, mode: str = "memory",
          settings: Optional[Settings] = None, root_path: str = "", log_level: str = "info",
          watch: Optional[float] = None, timeout: Optional[float] = None) -> None:
    """Opens the database once and serves it until interrupted. Binds to the loopback interface unless `host`
    says otherwise; behind a reverse proxy under a path prefix, pass that prefix as `root_path`.
    watch: check the file every that many seconds and serve it anew when a writer changed it. timeout: how
    long opening (and reloading) waits for a writer to finish, in seconds."""
    import uvicorn

    from .. import DEFAULT_TIMEOUT
    from .. import open as open_db

    if not _is_loopback(host):
        print(f"kestrel serve: listening on {host}, reachable from other machines; the API has no "
              f"authentication, so put it behind a proxy that has", file=sys.stderr)
    from .protocol import guarded_protocol

    settings = settings or Settings()
    with open_db(path, mode=mode, timeout=DEFAULT_TIMEOUT if timeout is None else timeout) as db:
        app = create_app(db, settings, watch=watch)
        # a client gets a bounded time for each request it sends and for idling between them, and the
        # connections (with their requests) are capped: past the cap, requests are answered 503 at once
        uvicorn.run(app, host=host, port=port, log_level=log_level, root_path=root_path, proxy_headers=True,
                    forwarded_allow_ips="127.0.0.1", server_header=False,
                    http=guarded_protocol(settings.header_timeout, settings.body_timeout),
                    timeout_keep_alive=settings.keep_alive_timeout, limit_concurrency=settings.max_connections)


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def add_serve_parser(subparsers) -> None:
    """Adds the `serve` subcommand to the command line's subparsers; its handler is `run_serve(args)`."""
    d = Settings()
    p = subparsers.add_parser("serve", help="serve a search page and JSON API for a database",
                              description="Serve a web page and a JSON API (under /api, described at "
                                          "/api/openapi.json) that search DB by SMILES.")
    p.add_argument("db", metavar="DB", help="the database file")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1: this machine only)")
    p.add_argument("--port", type=int, default=8000, help="port (default 8000)")
    p.add_argument("--mode", choices=["memory", "disk"], default="memory",
                   help="load the fingerprints into memory (default) or search from disk")
    p.add_argument("--root-path", default="", help="path prefix when served behind a reverse proxy, e.g. /kestrel")
    p.add_argument("--max-k", type=int, default=d.max_k, help=f"most hits per query (default {d.max_k})")
    p.add_argument("--max-queries", type=int, default=d.max_queries,
                   help=f"most queries per request (default {d.max_queries})")
    p.add_argument("--max-body", type=int, default=d.max_body_bytes,
                   help=f"largest request body in bytes (default {d.max_body_bytes})")
    p.add_argument("--max-smiles-length", type=int, default=d.max_smiles_length,
                   help=f"longest query SMILES in characters (default {d.max_smiles_length})")
    p.add_argument("--max-depictions", type=int, default=d.max_depictions,
                   help=f"hit drawings per request (default {d.max_depictions})")
    p.add_argument("--max-total-hits", type=int, default=d.max_total_hits,
                   help=f"most hits in one answer, all its queries together; queries past it are not searched "
                        f"and come back flagged truncated (default {d.max_total_hits})")
    p.add_argument("--search-timeout", type=float, default=d.search_timeout, metavar="SECONDS",
                   help=f"searching time one request may take; later queries are not searched "
                        f"(default {d.search_timeout:g})")
    p.add_argument("--header-timeout", type=float, default=d.header_timeout, metavar="SECONDS",
                   help=f"time a client has to send a request's header; the connection is closed past it "
                        f"(default {d.header_timeout:g})")
    p.add_argument("--body-timeout", type=float, default=d.body_timeout, metavar="SECONDS",
                   help=f"time a client has to send a request's body after its header; answered 408 past it "
                        f"(default {d.body_timeout:g})")
    p.add_argument("--keep-alive-timeout", type=float, default=d.keep_alive_timeout, metavar="SECONDS",
                   help=f"an idle connection is closed after this (default {d.keep_alive_timeout:g})")
    p.add_argument("--max-connections", type=int, default=d.max_connections,
                   help=f"connections open at once; past it requests are answered 503 (default "
                        f"{d.max_connections})")
    p.add_argument("--threads", type=int, default=d.threads,
                   help=f"searches run at once (default {d.threads})")
    p.add_argument("--watch", type=float, nargs="?", const=1.0, default=None, metavar="SECONDS",
                   help="check the file every SECONDS (default 1) and serve it anew when it changed (an add, an "
                        "update, a rebuild); searches under way finish on the database they started on")
    p.add_argument("--wait", type=float, default=DEFAULT_WAIT, metavar="SECONDS",
                   help=f"while another process writes DB, wait up to SECONDS for it to finish before giving up "
                        f"(default {DEFAULT_WAIT:g}; 0: at once)")
    p.set_defaults(func=run_serve)


def run_serve(args) -> int:
    for name in ("max_k", "max_queries", "max_body", "max_smiles_length", "max_total_hits", "max_connections",
                 "threads"):
        if getattr(args, name) < 1:
            raise ValueError(f"--{name.replace('_', '-')} must be at least 1")
    for name in ("search_timeout", "header_timeout", "body_timeout", "keep_alive_timeout"):
        value = getattr(args, name)
        if not 0 < value < float("inf"):
            raise ValueError(f"--{name.replace('_', '-')} must be a positive number of seconds, got {value:g}")
    if args.max_depictions < 0:
        raise ValueError("--max-depictions must be at least 0")
    if args.watch is not None and not args.watch > 0:
        raise ValueError(f"--watch must be above 0 seconds, got {args.watch:g}")
    if not args.wait >= 0:
        raise ValueError(f"--wait must be 0 or more seconds, got {args.wait:g}")
    if not 0 < args.port < 65536:
        raise ValueError(f"--port must lie in [1, 65535], got {args.port}")
    settings = Settings(max_k=args.max_k, max_queries=args.max_queries, max_body_bytes=args.max_body,
                        max_smiles_length=args.max_smiles_length, max_depictions=args.max_depictions,
                        max_total_hits=args.max_total_hits, search_timeout=args.search_timeout,
                        header_timeout=args.header_timeout, body_timeout=args.body_timeout,
                        keep_alive_timeout=args.keep_alive_timeout, max_connections=args.max_connections,
                        threads=args.threads)
    serve(args.db, host=args.host, port=args.port, mode=args.mode, settings=settings, root_path=args.root_path,
          watch=args.watch, timeout=args.wait)
    return 0
