"""The search page and its JSON API: an ASGI application over one opened database.

One `Database` is opened when the server starts and shared by every request. Its searches release the
interpreter lock, so each request's work (parsing, searching, drawing) runs in a thread pool of `Settings.threads`
workers and concurrent requests overlap instead of queueing behind one another on the event loop.

Nothing a request sends reaches the file system or a shell: the database path is fixed at start-up, queries are
SMILES texts parsed by RDKit, and an uploaded query file comes as its bytes in the JSON body, read in memory by
the same readers as `kestrel build` (its name only tells the format).

A batch answers every good query: a query that cannot be searched gets an "error" in its place in the results
(and in the response's "errors" list) while the request succeeds.
"""
from __future__ import annotations

import base64
import binascii
import contextvars
import functools
import gzip
import io
import logging
import os
import threading
import time
import zlib
from contextlib import asynccontextmanager, contextmanager
from dataclasses import asdict, dataclass
from typing import Any, Literal, Optional, Union

import anyio
from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, JSONResponse, Response
from fastapi.staticfiles import StaticFiles
from pydantic import BaseModel, Field
from starlette.exceptions import HTTPException as StarletteHTTPException

from .._interface import ReloadableDatabase, SearchDatabase
from .._results import write_results
from .._similarity import fields as similarity_fields
from .._similarity import is_tanimoto
from . import depict
from .settings import Settings

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
# The page runs only its own script and shows only its own files and data: URLs (the drawings).
PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                               "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


# The structure editor runs in a frame of its own page: its script (Ketcher, from the ipyketcher package) needs
# inline styles, a worker made from a blob, WebAssembly and compiled validators, which the search page does not
# allow. That page holds no data of the server, loads nothing from elsewhere (connect-src 'self') and may be
# framed only by this site.
EDITOR_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                               "script-src 'self' 'unsafe-eval' 'wasm-unsafe-eval' blob:; worker-src 'self' blob:; "
                               "font-src 'self' data:; connect-src 'self' data: blob:; object-src 'none'; "
                               "base-uri 'none'; frame-ancestors 'self'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}
EDITOR_PACKAGE = "ipyketcher"
EDITOR_FILES = {"ketcher.js": ("ipyketcher/static/widget.js", "text/javascript; charset=utf-8"),
                "ketcher.css": ("ipyketcher/static/widget.css", "text/css; charset=utf-8")}
NO_EDITOR = (f"the structure editor is not installed on this server (pip install {EDITOR_PACKAGE}==0.1.0, or "
             f"kestrel[page]); SMILES searches work without it")


def editor_file(name: str) -> Optional[bytes]:
    """The editor's file `name` from the installed package, without its inline source map (half of the script's
    size, read only by a browser's developer tools); None when the package is not installed."""
    return _editor_file(name)


@functools.lru_cache(maxsize=4)
def _editor_file(name: str) -> Optional[bytes]:
    from importlib import metadata
    try:
        dist = metadata.distribution(EDITOR_PACKAGE)
    except metadata.PackageNotFoundError:
        return None
    path = dist.locate_file(EDITOR_FILES[name][0])
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    cut = data.rfind(b"\n//# sourceMappingURL=data:")
    if cut < 0:
        cut = data.rfind(b"/*# sourceMappingURL=data:")
    return data[:cut] if cut >= 0 else data


def editor_installed() -> bool:
    from importlib import metadata
    try:
        metadata.distribution(EDITOR_PACKAGE)
        return True
    except metadata.PackageNotFoundError:
        return False


UNPACKED_FACTOR = 20  # an uploaded .gz query file may unpack to at most this many times the body limit
BATCH = 64  # queries per batch search: the time budget is checked between batches


def _unreadable_text(text: str) -> str:
    """Why `text` cannot be a query ('' when it can): half of a UTF-16 surrogate pair (JSON's "\\ud800"), which
    no UTF-8 text holds, or a control character other than whitespace."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        return f"holds an unpaired surrogate ({text[e.start]!a}) at character {e.start + 1}"
    for i, ch in enumerate(text):
        if (ch < " " and ch not in "\t\n\r") or ch == "\x7f":
            return f"holds the control character {ch!a} at character {i + 1}"
    return ""


def _sendable(text: str) -> str:
    """`text`, with any character that UTF-8 cannot carry written as a backslash escape."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


class InputError(Exception):
    """A request the server understood but cannot answer: the message says what was wrong."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


# ---- request bodies ----

def _weight(what: str):
    return Field(1.0, ge=0.0, allow_inf_nan=False,
                 description=f"Tversky weight of {what} (0 or more; alpha and beta not both 0). With alpha = beta "
                             f"= 1 (the default) the score is Tanimoto; alpha 0.9, beta 0.1 scores how much of the "
                             f"query a molecule holds.")


ALPHA = "the query's bits the molecule lacks"
BETA = "the molecule's bits the query lacks"


class SearchOptions(BaseModel):
    """What every search request may set besides its queries."""
    threshold: float = Field(0.7, ge=0.0, le=1.0, allow_inf_nan=False,
                             description="Lowest similarity returned (Tanimoto, or Tversky with alpha and beta), "
                                         "in [0, 1].")
    alpha: float = _weight(ALPHA)
    beta: float = _weight(BETA)
    k: Optional[int] = Field(None, ge=1, strict=True, description="Most hits returned, best first (all above the threshold, "
                                                     "up to the server's max_k, when absent).")
    depict: bool = Field(False, description="Add an SVG drawing (data URL) of the query and of each hit.")
    with_smiles: bool = Field(True, description="Give each hit's stored SMILES (false: IDs and scores only, "
                                                "which skips the database's SMILES look-up; no drawings then).")
    format: Literal["json", "csv"] = Field("json", description="'csv' answers with a CSV file instead.")


class SearchRequest(SearchOptions):
    smiles: str = Field(description="The query molecule as SMILES.", examples=["CC(=O)Nc1ccc(O)cc1"])


class NamedQuery(BaseModel):
    smiles: str = Field(description="The query molecule as SMILES.")
    id: Optional[str] = Field(None, description="The query's name, given back with its result.")


class SearchManyRequest(SearchOptions):
    queries: list[Union[str, NamedQuery]] = Field(
        description="Query molecules: SMILES texts, or objects {\"smiles\": ..., \"id\": ...}.",
        examples=[["c1ccccc1O", {"smiles": "CCN(CC)CC", "id": "triethylamine"}]])


class SearchFileRequest(SearchOptions):
    filename: str = Field(description="The file's name; its ending tells the format: .smi/.txt, .csv, .tsv, .sdf, "
                                      "each optionally .gz.", max_length=255, examples=["queries.smi"])
    content: Optional[str] = Field(None, description="The file's text.")
    content_base64: Optional[str] = Field(None, description="The file's bytes in base64 (a .gz file comes so).")
    smiles_column: Optional[str] = Field(None, description="SMILES column of a .csv/.tsv (name or 1-based "
                                                           "number; default: the one named 'smiles').")
    id_column: Optional[str] = Field(None, description="ID column, or SDF data item (default: the second field, "
                                                       "the first other column, or the record's title).")


class DepictRequest(BaseModel):
    smiles: list[str] = Field(description="Stored SMILES to draw (the hits on screen), at most the server's "
                                          "max_depictions.", examples=[["CC(=O)Nc1ccc(O)cc1"]])
    query: Optional[str] = Field(None, description="The query's SMILES: each drawing marks the atoms the "
                                                   "molecule shares with it, and the query is drawn too.")


@dataclass
class Query:
    """One query of a request: the SMILES as sent (an SDF record's canonical SMILES), its ID when it has one, its
    line or record in an uploaded file, and either its molecule once checked or the reason it cannot be
    searched."""
    smiles: str
    id: Optional[str] = None
    where: Optional[tuple] = None   # ("line" | "record", number)
    mol: Any = None
    error: Optional[str] = None

    def describe(self) -> dict:
        """The query as the answer gives it back: a text that UTF-8 cannot carry (half of a surrogate pair) is
        given with that character escaped, so that the answer can always be sent."""
        out = {"smiles": _sendable(self.smiles)}
        if self.id is not None:
            out["id"] = _sendable(self.id)
        if self.where is not None:
            out[self.where[0]] = self.where[1]
        return out


# ---- the engine behind the API ----

class Searcher:
    """Runs searches on the shared database and shapes their answers."""

    def __init__(self, db: SearchDatabase, settings: Settings):
        self.db = db
        self.settings = settings
        self.params = db.fingerprint_params
        self.highlighter = depict.Highlighter.for_database(db)

    def warm_up(self) -> None:
        """One search with SMILES, so that the ID index the SMILES look-up needs is built before the first
        user's request rather than during it."""
        if len(self.db):
            self.db.search(depict.parse_smiles("C"), threshold=0.0, k=1, with_smiles=True)

    def info(self) -> dict:
        return {
            "molecules": len(self.db),
            "fingerprint": self.params,
            "description": describe(self.db, self.params),
            "mode": self.db.mode,
            "shared_atoms_marked": self.highlighter is not None,
            "editor": editor_installed(),
            "limits": {k: v for k, v in asdict(self.settings).items() if k != "threads"},
        }

    def check_query(self, smiles: str, where: str):
        s = self.settings
        bad = _unreadable_text(smiles)
        if bad:
            raise InputError(400, f"{where}: the SMILES {bad}")
        if not smiles.strip():
            raise InputError(400, f"{where}: the SMILES is empty")
        if len(smiles) > s.max_smiles_length:
            raise InputError(422, f"{where}: the SMILES is {len(smiles)} characters long; the limit is "
                                  f"{s.max_smiles_length}")
        try:
            mol = depict.parse_smiles(smiles.strip())
        except Exception as e:  # RDKit raises on a few texts instead of returning None
            raise InputError(400, f"{where}: RDKit cannot parse the SMILES {smiles.strip()!r} ({e})") from None
        if mol is None:
            raise InputError(400, f"{where}: RDKit cannot parse the SMILES {smiles.strip()!r}")
        if mol.GetNumAtoms() == 0:
            raise InputError(400, f"{where}: the SMILES {smiles.strip()!r} has no atoms")
        return mol

    def check_all(self, queries: list[Query]) -> None:
        """Sets each query's molecule, or its error (the reason, without the 'query N: ' the single search
        puts before it)."""
        for q in queries:
            if q.error is not None:
                continue
            bad_id = _unreadable_text(q.id) if q.id is not None else ""
            if bad_id:
                q.error = f"the ID {bad_id}"
                continue
            if q.mol is not None:
                if q.mol.GetNumAtoms() == 0:
                    q.mol, q.error = None, "the molecule has no atoms"
                continue
            try:
                q.mol = self.check_query(q.smiles, "query")
            except InputError as e:
                q.error = e.message[len("query: "):]

    def read_file(self, body: "SearchFileRequest") -> list[Query]:
        """The queries of an uploaded file, read by the build's readers; the file's rejects keep their places
        as queries with an error. Called in a worker thread."""
        from rdkit import Chem

        from .._query import read_query_file
        from .._sources import SourceError, file_kind, printable

        if (body.content is None) == (body.content_base64 is None):
            raise InputError(422, "send the file as content (text) or content_base64, one of them")
        if body.content is not None:
            data = body.content.encode("utf-8", "surrogatepass")
        else:
            try:
                data = base64.b64decode(body.content_base64, validate=True)
            except (binascii.Error, ValueError):
                raise InputError(400, "content_base64 is not valid base64") from None
        name = os.path.basename(body.filename.replace("\\", "/")) or "queries"
        try:
            file_kind(name)
        except SourceError as e:
            raise InputError(422, str(e)) from None
        if name.lower().endswith(".gz"):
            # inflated here, within a bound: a small compressed body must not unpack into an unbounded text
            limit = UNPACKED_FACTOR * self.settings.max_body_bytes
            try:
                with gzip.GzipFile(fileobj=io.BytesIO(data)) as f:
                    data = f.read(limit + 1)
            except (OSError, EOFError, zlib.error) as e:
                raise InputError(400, f"{name}: the compressed file is damaged or cut short: {e}") from None
            if len(data) > limit:
                raise InputError(413, f"{name} holds more than {limit} bytes uncompressed; that is the limit")
            name = name[:-3]
        try:
            items, rejects, unit = read_query_file(name, data=data, id_column=body.id_column,
                                                   smiles_column=body.smiles_column)
        except SourceError as e:
            raise InputError(400, str(e)) from None
        queries = [(it.number, Query(it.query, it.id, (unit, it.number)) if isinstance(it.query, str) else
                    Query(Chem.MolToSmiles(it.query), it.id, (unit, it.number), it.query)) for it in items]
        for r in rejects:
            queries.append((r.number, Query("", printable(r.id) or None, (unit, r.number), error=printable(r.reason))))
        if len(queries) > self.settings.max_queries:
            raise InputError(422, f"{name} holds {len(queries)} queries; the limit is {self.settings.max_queries} "
                                  f"per request")
        if not queries:
            raise InputError(422, f"{name} holds no query")
        return [q for _, q in sorted(queries, key=lambda x: x[0])]

    def check_k(self, k: Optional[int]) -> tuple[int, bool]:
        """The k to ask the engine for, and whether it was capped by max_k rather than asked for."""
        if k is None:
            return self.settings.max_k + 1, True  # one more, to tell the caller that hits were cut
        if k > self.settings.max_k:
            raise InputError(422, f"k is {k}; the largest k this server answers is {self.settings.max_k}")
        return k, False

    def run(self, queries: list, threshold: float, k: Optional[int], depict_hits: bool,
            with_smiles: bool = True, alpha: float = 1.0, beta: float = 1.0) -> list[dict]:
        """Searches one query (its error fails the request); called in a worker thread."""
        return self.run_many([Query(q) for q in queries], threshold, k, depict_hits, with_smiles, single=True,
                             alpha=alpha, beta=beta)

    def run_many(self, queries: list[Query], threshold: float, k: Optional[int], depict_hits: bool,
                 with_smiles: bool = True, single: bool = False, alpha: float = 1.0,
                 beta: float = 1.0) -> list[dict]:
        """Searches the queries (several at once through the batch search); each that cannot be searched gets an
        error result in its place, unless `single`, where its error is the request's. alpha, beta: the Tversky
        weights (1, 1: Tanimoto). Called in a worker thread."""
        if depict_hits and not with_smiles:
            raise InputError(422, "depict needs the hits' SMILES: leave with_smiles true")
        if single:
            for q in queries:
                q.mol = self.check_query(q.smiles, "query")
        else:
            self.check_all(queries)
        self.check_k(k)
        good = [q for q in queries if q.error is None]
        t0 = time.perf_counter()
        found = self.search_within_limits([q.mol for q in good], threshold, k, with_smiles, alpha, beta)
        t_search = (time.perf_counter() - t0) / max(len(good), 1)
        hits_of = {id(q): h for q, h in zip(good, found)}
        drawings = self.settings.max_depictions if depict_hits else 0
        out = []
        for index, q in enumerate(queries):
            if q.error is not None:
                out.append({"index": index, "query": q.describe(), "error": q.error, "count": 0,
                            "truncated": False, "limit_reached": None, "hits": []})
                continue
            hits, truncated, reached = hits_of[id(q)]
            answer = self._answer(q.smiles.strip(), q.mol, hits, depict_hits, drawings, t_search, truncated)
            answer["limit_reached"] = reached
            if not single:
                answer = {"index": index, **answer}
                answer["query"].update({k: v for k, v in q.describe().items() if k != "smiles"})
            drawings -= sum("depiction" in h for h in answer["hits"])
            out.append(answer)
        return out

    def search_within_limits(self, mols: list, threshold: float, k: Optional[int], with_smiles: bool,
                             alpha: float = 1.0, beta: float = 1.0) -> list:
        """(hits, truncated, limit reached or None) per query, within the request's hit and time budgets.

        Queries take their hits in order from `max_total_hits`: each gets up to its k (max_k without one), or
        what is left of the budget when that is less; once the budget is spent, or `search_timeout` has
        passed, the remaining queries are not searched and come back empty, flagged truncated. The engine is
        asked for one hit more than a query may keep (to know whether hits were cut) and only for as many
        queries at once as the budget can take in full, so it never holds much more than the budget."""
        s = self.settings
        asked = k if k is not None else s.max_k
        remaining = s.max_total_hits
        deadline = time.monotonic() + s.search_timeout
        out: list = []
        i = 0
        while i < len(mols):
            stop = "max_total_hits" if remaining <= 0 else "search_timeout" if time.monotonic() > deadline else None
            if stop:
                out.extend(([], True, stop) for _ in mols[i:])
                break
            limit = min(asked, remaining)
            cut = k is None or limit < k  # hits past `limit` are cut rather than not asked for
            want = limit + 1 if cut else limit
            n = min(len(mols) - i, max(1, remaining // limit), BATCH)
            chunk = mols[i:i + n]
            if len(mols) == 1:
                found = [self.db.search(chunk[0], threshold=threshold, k=want, with_smiles=with_smiles,
                                        alpha=alpha, beta=beta)]
            else:
                found = self.db.search_many(chunk, threshold=threshold, k=want, with_smiles=with_smiles,
                                            alpha=alpha, beta=beta)
            for hits in found:
                truncated = cut and len(hits) > limit
                out.append((hits[:limit], truncated,
                            None if not truncated else "max_k" if limit == asked else "max_total_hits"))
                remaining -= min(len(hits), limit)
            i += n
        return out

    def _answer(self, text, mol, hits, depict_hits, drawings, t_search, truncated) -> dict:
        from rdkit import Chem
        rows = [{"rank": i + 1, "id": str(h["id"]), "score": round(float(h["score"]), 6)} for i, h in enumerate(hits)]
        if "smiles" in (getattr(getattr(hits, "dtype", None), "names", None) or ()):
            for row, h in zip(rows, hits):
                row["smiles"] = str(h["smiles"])
        query = {"smiles": text, "canonical": Chem.MolToSmiles(mol)}
        if depict_hits:
            query["depiction"] = depict.data_url(depict.svg(mol))
            qbits = self.highlighter.query_bits(mol) if self.highlighter else None
            for row in rows[: max(drawings, 0)]:
                row["depiction"] = self._hit_svg(row["smiles"], qbits)
        # a batch's time is shared out evenly over its queries
        out = {"query": query, "count": len(rows), "truncated": truncated, "hits": rows,
               "search_ms": round(t_search * 1e3, 3)}
        if depict_hits:
            out["shared_atoms_marked"] = self.highlighter is not None
        return out

    def draw(self, body: "DepictRequest") -> dict:
        """Drawings of the given SMILES (None for one RDKit cannot read or that is not a SMILES at all), with the
        atoms shared with the query marked; called in a worker thread."""
        s = self.settings
        if len(body.smiles) > s.max_depictions:
            raise InputError(422, f"{len(body.smiles)} drawings asked for; the limit is {s.max_depictions} "
                                  f"per request")
        out: dict = {"depictions": [], "shared_atoms_marked": False}
        qbits = None
        if body.query is not None:
            mol = self.check_query(body.query, "query")
            out["query"] = depict.data_url(depict.svg(mol))
            if self.highlighter is not None:
                qbits = self.highlighter.query_bits(mol)
                out["shared_atoms_marked"] = True
        # a text no stored SMILES could be (a control character, far longer than any query) is not drawn
        out["depictions"] = [None if len(text) > 10 * s.max_smiles_length or _unreadable_text(text)
                             else self._hit_svg(text, qbits) for text in body.smiles]
        return out

    def _hit_svg(self, smiles: str, qbits) -> Optional[str]:
        if qbits is None:
            return depict.cached_svg(smiles)
        mol = depict.parse_smiles(smiles)
        if mol is None:
            return None
        return depict.cached_svg(smiles, tuple(self.highlighter.shared_atoms(mol, qbits)))


# ---- the database a request uses ----

_request_searcher: contextvars.ContextVar = contextvars.ContextVar("kestrel_request_searcher")
log = logging.getLogger("kestrel.web")


class SearcherHolder:
    """The server's current database (with its Searcher). Each request takes the current one when it starts
    and keeps it to its end (`use`), so that every answer comes from one database. `reload_if_changed` opens
    the file anew when it changed and swaps the new database in; the old one is closed when its last request
    ends."""

    def __init__(self, db: SearchDatabase, settings: Settings):
        self.settings = settings
        self._lock = threading.Lock()
        self._current = Searcher(db, settings)
        self._current.warm_up()
        self._users: dict = {}  # id of a Searcher -> requests using it

    @property
    def current(self) -> "Searcher":
        return self._current

    @contextmanager
    def use(self):
        with self._lock:
            s = self._current
            self._users[id(s)] = self._users.get(id(s), 0) + 1
        try:
            yield s
        finally:
            with self._lock:
                self._users[id(s)] -= 1
                retired = False
                if self._users[id(s)] == 0:
                    del self._users[id(s)]
                    # replaced meanwhile: this was its last request (the swap closes one that has none)
                    retired = s is not self._current
            if retired:
                s.db.close()

    def reload_if_changed(self) -> bool:
        """Opens the database again when its file changed (a commit, a rebuild) and serves the new one from
        the next request on; True when it did. Raises when the file cannot be read; the old database keeps
        serving then."""
        old = self._current
        if not old.db.changed():
            return False
        db = type(old.db)(old.db.path, mode=old.db.mode, verbose=False, timeout=old.db.timeout)
        try:
            new = Searcher(db, self.settings)
            new.warm_up()
        except BaseException:
            db.close()
            raise
        with self._lock:
            self._current = new
            idle = id(old) not in self._users
        if idle:
            old.db.close()
        return True

    def watch(self, period: float, stop: threading.Event) -> None:
        """Checks the file every `period` seconds until `stop` is set (run in a thread of its own). A failed
        reload (a file being rebuilt, a damaged one) is logged once; the old database keeps serving."""
        last_error = None
        while not stop.wait(period):
            try:
                if self.reload_if_changed():
                    log.info("kestrel serve: reloaded %s: %d molecules", self._current.db.path,
                             len(self._current.db))
                last_error = None
            except Exception as e:  # noqa: BLE001 - any failure leaves the old database serving
                text = f"{type(e).__name__}: {e}"
                if text != last_error:
                    log.warning("kestrel serve: cannot reload %s (%s); still serving the database as loaded",
                                self._current.db.path, text)
                last_error = text


class CurrentSearcher:
    """Stands for the Searcher of the request being answered (set by HoldSearcher), or the current one outside
    a request."""

    def __init__(self, holder: SearcherHolder):
        self._holder = holder

    def __getattr__(self, name: str):
        s = _request_searcher.get(None)
        return getattr(s if s is not None else self._holder.current, name)


class HoldSearcher:
    """Gives each request one Searcher from its start to its last byte."""

    def __init__(self, app, holder: SearcherHolder):
        self.app = app
        self.holder = holder

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        with self.holder.use() as s:
            token = _request_searcher.set(s)
            try:
                await self.app(scope, receive, send)
            finally:
                _request_searcher.reset(token)


def _budget_message(reached: list, settings: Settings) -> str:
    parts = {"max_total_hits": f"more than the {settings.max_total_hits:,} hits one answer may hold",
             "search_timeout": f"more than the {settings.search_timeout:g} s of searching one request may take"}
    return "the answer needs " + " and ".join(parts[r] for r in reached)


def describe(db: SearchDatabase, params: dict) -> str:
    if db.fingerprint is not None:
        return db.fingerprint.describe()
    if not params:
        return "fingerprint parameters not recorded"
    return ", ".join(f"{k} {v}" for k, v in params.items())


def similarity_header(alpha: float, beta: float) -> str:
    """The CSV answer's X-Similarity header: "tanimoto", or "tversky alpha=A beta=B"."""
    return "tanimoto" if is_tanimoto(alpha, beta) else f"tversky alpha={alpha:g} beta={beta:g}"


def to_csv(results: list[dict]) -> str:
    """The page's answers as CSV: one line per hit, the query's ID (its SMILES when it has none) first."""
    buf = io.StringIO()
    write_results([(r["query"].get("id") or r["query"]["smiles"], r["hits"]) for r in results], "csv", buf,
                  ["rank", "id", "score", "smiles"])
    return buf.getvalue()


# ---- the request body: its type, size and time ----

class _BodyRefused(Exception):
    def __init__(self, status: int, message: str):
        self.status = status
        self.message = message


class BodyLimit:
    """Guards the request bodies of the API: a POST must say it sends JSON (415 otherwise), a body larger than
    `limit` bytes is refused with 413, whether it announces its length or streams, and a body that has not
    arrived `timeout` seconds after its header is answered 408. Both refusals close the connection, whose
    unread rest of a body could not be told from the next request."""

    def __init__(self, app, limit: int, timeout: float = 30.0):
        self.app = app
        self.limit = limit
        self.timeout = timeout

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        if scope.get("method") == "POST":  # only the API takes a body
            ctype = dict(scope.get("headers", ())).get(b"content-type", b"").split(b";")[0].strip().lower()
            if ctype != b"application/json":
                shown = ctype.decode("latin-1") or "none"
                return await self._refuse(send, 415, f"the body must be JSON sent as Content-Type: "
                                                     f"application/json (this request says {shown})")
        for name, value in scope.get("headers", ()):
            if name == b"content-length":
                try:
                    n = int(value)
                except ValueError:
                    return await self._refuse(send, 400, "the Content-Length header is not a number")
                if n > self.limit:
                    return await self._refuse(send, 413, self._message(n))
        seen = 0
        refusal: Optional[_BodyRefused] = None
        answered = False
        body_done = False
        deadline = time.monotonic() + self.timeout

        async def guarded_receive():
            nonlocal seen, refusal, body_done
            if body_done:  # after the body only a disconnect can come, whenever it comes
                return await receive()
            try:
                with anyio.fail_after(max(deadline - time.monotonic(), 0)):
                    msg = await receive()
            except TimeoutError:
                refusal = _BodyRefused(408, f"the request body did not arrive within {self.timeout:g} s")
                raise refusal from None
            if msg["type"] == "http.request":
                seen += len(msg.get("body", b""))
                if seen > self.limit:
                    refusal = _BodyRefused(413, self._message(seen))
                    raise refusal
                body_done = not msg.get("more_body", False)
            return msg

        async def guarded_send(msg):
            # The framework turns a failure while reading the body into its own 400 answer; the refusal that
            # says why takes its place.
            nonlocal answered
            if refusal is not None:
                if msg["type"] == "http.response.start" and not answered:
                    answered = True
                    await self._refuse(send, refusal.status, refusal.message)
                return
            await send(msg)

        try:
            await self.app(scope, guarded_receive, guarded_send)
        except _BodyRefused as e:
            if not answered:
                answered = True
                await self._refuse(send, e.status, e.message)

    def _message(self, n: int) -> str:
        return f"the request body is {n} bytes or more; the limit is {self.limit} bytes"

    @staticmethod
    async def _refuse(send, status: int, message: str):
        headers = {"Connection": "close"} if status in (408, 413) else None
        resp = JSONResponse({"detail": message}, status_code=status, headers=headers)
        await send({"type": "http.response.start", "status": status, "headers": resp.raw_headers})
        await send({"type": "http.response.body", "body": resp.body})


# ---- the application ----

def create_app(db: SearchDatabase, settings: Optional[Settings] = None, watch: Optional[float] = None) -> FastAPI:
    """The ASGI application serving `db` (an opened `kestrel.Database`). The caller keeps ownership of `db`.
    Behind a proxy under a path prefix, give the prefix to the ASGI server (uvicorn's root_path), which
    passes it in each request's scope; the page's links are relative and follow it.
    watch: every that many seconds, a thread checks the file and serves it anew when a writer changed it
    (the replaced databases, `db` included, are closed once their last request ends)."""
    settings = settings or Settings()
    if watch is not None and not (watch > 0 and isinstance(db, ReloadableDatabase)):
        raise ValueError("watch needs a database file (not a shard manifest) and a period above 0 seconds")
    holder = SearcherHolder(db, settings)
    searcher = CurrentSearcher(holder)
    limiter = anyio.CapacityLimiter(settings.threads)

    @asynccontextmanager
    async def lifespan(app):
        # The watching thread runs while the server does.
        stop = threading.Event()
        watcher = None
        if watch is not None:
            watcher = threading.Thread(target=holder.watch, args=(watch, stop), name="kestrel-watch", daemon=True)
            watcher.start()
        try:
            yield
        finally:
            stop.set()
            if watcher is not None:
                await anyio.to_thread.run_sync(watcher.join)

    app = FastAPI(
        title="kestrel similarity search",
        description="Exact Tanimoto (or Tversky) similarity search over one kestrel database, by SMILES.",
        version=_version(),
        # No interactive docs page: it would load its script from the internet.
        docs_url=None, redoc_url=None, openapi_url="/api/openapi.json", lifespan=lifespan,
    )
    app.state.searcher = searcher
    app.state.holder = holder

    @app.exception_handler(InputError)
    async def _input_error(request: Request, exc: InputError):
        return JSONResponse({"detail": exc.message}, status_code=exc.status)

    @app.exception_handler(StarletteHTTPException)
    async def _http_error(request: Request, exc: StarletteHTTPException):
        detail = exc.detail
        if exc.status_code == 400 and detail == "There was an error parsing the body":
            detail = "the body could not be read as JSON (not UTF-8 text, or nested too deeply)"
        return JSONResponse({"detail": detail}, status_code=exc.status_code, headers=getattr(exc, "headers", None))

    @app.exception_handler(RequestValidationError)
    async def _validation_error(request: Request, exc: RequestValidationError):
        parts = []
        for e in exc.errors():
            if e.get("type") == "json_invalid":
                parts.append(f"the body is not valid JSON ({e.get('ctx', {}).get('error', 'unreadable')})")
                continue
            loc = ".".join(str(x) for x in e.get("loc", ()) if x != "body") or "body"
            parts.append(f"{loc}: {e.get('msg', 'invalid')}")
        return JSONResponse({"detail": "; ".join(parts)}, status_code=422)

    async def answer(queries, body, single: bool, upload=None):
        t0 = time.perf_counter()
        if body.alpha == 0 and body.beta == 0:
            raise InputError(422, "alpha and beta must not both be 0 (every molecule sharing a bit with the query "
                                  "would score 1)")
        weights = {"alpha": body.alpha, "beta": body.beta}

        def work():
            if upload is not None:
                return searcher.run_many(searcher.read_file(upload), body.threshold, body.k, body.depict,
                                         body.with_smiles, **weights)
            if single:
                return searcher.run(queries, body.threshold, body.k, body.depict, body.with_smiles, **weights)
            return searcher.run_many(queries, body.threshold, body.k, body.depict, body.with_smiles, **weights)

        # A search runs in a worker thread and cannot be stopped there; the budget check between its batches
        # ends it, and this guard answers the client even if one native call runs far past the budget.
        try:
            with anyio.fail_after(settings.search_timeout + min(10.0, max(1.0, settings.search_timeout))):
                results = await anyio.to_thread.run_sync(work, limiter=limiter, abandon_on_cancel=True)
        except TimeoutError:
            raise InputError(503, f"the search ran past the server's limit of {settings.search_timeout:g} s") \
                from None
        total_ms = round((time.perf_counter() - t0) * 1e3, 3)
        truncated = any(r["truncated"] for r in results)
        errors = [{"index": r["index"], **{k: v for k, v in r["query"].items() if k != "smiles"},
                   "reason": r["error"]} for r in results if "error" in r]
        if body.format == "csv":
            reached = sorted({r["limit_reached"] for r in results} - {None, "max_k"})
            if reached:
                # a file has no place to say that whole queries went unsearched: refuse rather than mislead
                raise InputError(422, _budget_message(reached, settings) + "; ask for the JSON answer, which "
                                      "says which queries were cut, or send fewer queries, a smaller k or a "
                                      "higher threshold")
            # the CSV stays one table of hits; the queries that could not be searched are counted in a header
            return Response(to_csv(results), media_type="text/csv; charset=utf-8",
                            headers={"Content-Disposition": 'attachment; filename="kestrel_hits.csv"',
                                     "X-Elapsed-Ms": str(total_ms), "X-Truncated": str(truncated).lower(),
                                     "X-Query-Errors": str(len(errors)),
                                     "X-Similarity": similarity_header(body.alpha, body.beta)})
        common = {"threshold": body.threshold, **similarity_fields(body.alpha, body.beta), "k": body.k,
                  "elapsed_ms": total_ms}
        if not single:
            common["truncated"] = truncated
        if single:
            return {**results[0], **common}
        return {"results": results, "errors": errors, **common}

    @app.post("/api/search", summary="Search one SMILES",
              responses={400: {"description": "The SMILES cannot be parsed"},
                         413: {"description": "The request body is too large"},
                         422: {"description": "A value is out of range or over a limit"}})
    async def search(body: SearchRequest):
        """Hits best first: rank, id, score, smiles (and a drawing when `depict` is set)."""
        return await answer([body.smiles], body, True)

    @app.post("/api/search_many", summary="Search several SMILES at once",
              responses={413: {"description": "The request body is too large"},
                         422: {"description": "A value is out of range or over a limit"}})
    async def search_many(body: SearchManyRequest):
        """One result per query, in the order sent, each with its "index" (and "id" when given). A query that
        cannot be searched (unparsable, empty, too long) gets an "error" (the reason) instead of hits, and is
        listed in "errors"; the others are answered."""
        if not body.queries:
            raise InputError(422, "queries is empty: send at least one SMILES")
        if len(body.queries) > settings.max_queries:
            raise InputError(422, f"{len(body.queries)} queries sent; the limit is {settings.max_queries} "
                                  f"per request")
        queries = [Query(q) if isinstance(q, str) else Query(q.smiles, q.id) for q in body.queries]
        return await answer(queries, body, False)

    @app.post("/api/search_file", summary="Search every query of a file",
              responses={400: {"description": "The file cannot be read (format, columns, damaged)"},
                         413: {"description": "The request body, or the file uncompressed, is too large"},
                         422: {"description": "A value is out of range or over a limit"}})
    async def search_file(body: SearchFileRequest):
        """The file is read as `kestrel build` reads molecules (.smi/.txt, .csv, .tsv, .sdf, each optionally
        .gz sent as content_base64). Answers as search_many: each result carries the query's "line" (or
        "record") and its ID; a bad line or record is an error result in its place."""
        return await answer(None, body, False, upload=body)

    @app.post("/api/depict", summary="Draw stored molecules, marking what they share with a query",
              responses={400: {"description": "The query's SMILES cannot be parsed"},
                         422: {"description": "Too many drawings asked for at once"}})
    async def draw(body: DepictRequest):
        """One drawing (an SVG data URL, or null) per SMILES, in the order sent; the page asks only for the hits
        on screen, so a search itself need not draw."""
        return await anyio.to_thread.run_sync(searcher.draw, body, limiter=limiter)

    @app.get("/api/info", summary="What this database holds")
    async def info():
        return searcher.info()

    @app.get("/", include_in_schema=False)
    async def page():
        return FileResponse(os.path.join(STATIC_DIR, "index.html"), media_type="text/html; charset=utf-8",
                            headers=PAGE_HEADERS)

    @app.get("/editor", include_in_schema=False)
    async def editor_page():
        return FileResponse(os.path.join(STATIC_DIR, "editor.html"), media_type="text/html; charset=utf-8",
                            headers=EDITOR_HEADERS)

    @app.get("/editor-assets/{name}", include_in_schema=False)
    async def editor_asset(name: str):
        if name not in EDITOR_FILES:
            raise InputError(404, "Not Found")
        data = await anyio.to_thread.run_sync(editor_file, name)
        if data is None:
            raise InputError(404, NO_EDITOR)
        return Response(data, media_type=EDITOR_FILES[name][1],
                        headers={"Cache-Control": "public, max-age=86400", "X-Content-Type-Options": "nosniff"})

    app.mount("/static", StaticFiles(directory=STATIC_DIR), name="static")
    app.add_middleware(BodyLimit, limit=settings.max_body_bytes, timeout=settings.body_timeout)
    app.add_middleware(HoldSearcher, holder=holder)
    return app


def _version() -> str:
    try:
        from .. import __version__
        return __version__
    except ImportError:  # the version is only shown on the API's description
        return "0"
