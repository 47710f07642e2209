"""Limits of the search server, kept apart from the application so that the command line can read their
defaults without importing the web stack."""
from __future__ import annotations

import os
from dataclasses import dataclass, field


@dataclass
class Settings:
    """Limits on what one request may ask, and how long a client may take. Each is a `kestrel serve` option
    too."""
    max_k: int = 1000                 # most hits returned for one query (also caps a threshold-only search)
    max_queries: int = 1000           # most queries in one search_many request
    max_body_bytes: int = 1_000_000   # largest request body accepted
    max_smiles_length: int = 1000     # longest query SMILES, in characters
    max_depictions: int = 200         # hits drawn per request; hits past that come without a drawing
    max_total_hits: int = 100_000     # most hits in one answer, all its queries together (see Searcher)
    search_timeout: float = 30.0      # seconds of searching one request may take; later queries are not searched
    header_timeout: float = 10.0      # seconds for a request's header, from the connection's start or last answer
    body_timeout: float = 30.0        # seconds for a request's body, from the end of its header
    keep_alive_timeout: float = 5.0   # seconds an idle connection stays open between requests
    max_connections: int = 500        # connections and requests at once; past it a request is answered 503
                                      # (well below the usual 1,024 open files a process may have)
    threads: int = field(default_factory=lambda: max(2, os.cpu_count() or 1))
