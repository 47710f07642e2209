"""What one client can take from the search server: a hits budget per request (checked against a brute force
over RDKit's own fingerprints), a time budget for its searches, a 4xx answer for every malformed text, and, on
a real `kestrel serve` process over loopback sockets, deadlines for a request's header and body and a cap on
connections."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import pytest

kestrel = pytest.importorskip("kestrel")
pytest.importorskip("fastapi")
import httpx  # noqa: E402
from rdkit import Chem, DataStructs  # noqa: E402
from rdkit.Chem import rdFingerprintGenerator  # noqa: E402

from kestrel.web import Settings, create_app  # noqa: E402
from conftest import child_env  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # starlette's test client announces a move to another HTTP package
    from fastapi.testclient import TestClient

ROOT = Path(__file__).resolve().parent.parent
SMILES = ["CCO", "CCN", "CCC", "CCCO", "CCCN", "CCCC", "OCCO", "NCCN", "CC(=O)O", "CC(=O)N", "CC(C)O", "CC(C)N",
          "c1ccccc1", "Cc1ccccc1", "Oc1ccccc1", "Nc1ccccc1", "CC(=O)Nc1ccc(O)cc1", "CCOc1ccc(NC(C)=O)cc1",
          "CC(=O)Oc1ccccc1C(=O)O", "O=C(O)c1ccccc1O", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CCCCCC", "CCCCCCO",
          "C1CCCCC1", "OC1CCCCC1", "ClCCCl", "BrCCBr", "CC#N", "C=CC=C", "CCS"]
MOLECULES = [(f"m{i}", s) for i, s in enumerate(SMILES)]
QUERIES = ["CCO", "c1ccccc1O", "CCCC", "CC(=O)Nc1ccccc1", "OCC", "CCN"]


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("bounds") / "mols.h5"
    kestrel.build(MOLECULES, str(path), bits=1024, jobs=1, progress=False, verbose=False)
    return path


@pytest.fixture(scope="module")
def db(db_path):
    with kestrel.open(str(db_path), verbose=False) as d:
        yield d


def brute_force(query, threshold):
    """Scores of every molecule reaching `threshold`, best first, by RDKit's own Tanimoto."""
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    q = gen.GetFingerprint(Chem.MolFromSmiles(query))
    scores = [DataStructs.TanimotoSimilarity(q, gen.GetFingerprint(Chem.MolFromSmiles(s))) for s in SMILES]
    return sorted((s for s in scores if s >= threshold), reverse=True)


class Counting:
    """The database, counting the hits its searches hand back (what the server holds before cutting)."""

    def __init__(self, inner, delay=0.0):
        self.inner, self.delay = inner, delay
        self.fingerprint, self.fp_params = inner.fingerprint, inner.fp_params
        self.materialised = 0
        self.calls = 0

    def __getattr__(self, name):  # the rest of the database interface, as the inner database has it
        return getattr(self.inner, name)

    def __len__(self):
        return len(self.inner)

    def _count(self, lists):
        self.calls += 1
        self.materialised += sum(len(h) for h in lists)
        time.sleep(self.delay)

    def search(self, *args, **kwargs):
        hits = self.inner.search(*args, **kwargs)
        self._count([hits])
        return hits

    def search_many(self, *args, **kwargs):
        found = self.inner.search_many(*args, **kwargs)
        self._count(found)
        return found


# (queries, k, threshold, max_k, max_total_hits)
BUDGETS = [
    (QUERIES, None, 0.0, 10, 25),      # threshold 0: every query could take 30; the budget runs out at the third
    (QUERIES, 4, 0.0, 10, 10),         # an explicit k, the budget cutting the third query to 2
    (QUERIES, None, 0.3, 10, 1000),    # a budget that does not bind: only max_k cuts
    (QUERIES, None, 0.0, 10, 7),       # a budget below max_k cuts the first query already
    (QUERIES[:1], None, 0.0, 30, 12),  # a single search
    (QUERIES, 3, 0.5, 10, 6),          # few hits per query: the budget lasts longer
]


@pytest.mark.parametrize("queries,k,threshold,max_k,budget", BUDGETS)
def test_the_hits_budget_cuts_in_query_order(db, queries, k, threshold, max_k, budget):
    counting = Counting(db)
    client = TestClient(create_app(counting, Settings(max_k=max_k, max_total_hits=budget, max_queries=10)))
    counting.materialised = 0  # the server's warm-up search
    endpoint, body = ("search", {"smiles": queries[0]}) if len(queries) == 1 else \
        ("search_many", {"queries": queries})
    r = client.post(f"/api/{endpoint}", json={**body, "k": k, "threshold": threshold})
    assert r.status_code == 200, r.text
    answer = r.json()
    results = [answer] if len(queries) == 1 else answer["results"]
    left = budget
    total = 0
    for q, res in zip(queries, results):
        want = brute_force(q, threshold)
        allowed = min(k if k is not None else max_k, max(left, 0))
        assert res["count"] == len(res["hits"]) == min(len(want), allowed), q
        # the best hits, in order
        assert [h["score"] for h in res["hits"]] == pytest.approx(want[:res["count"]], abs=1e-6)
        assert [h["rank"] for h in res["hits"]] == list(range(1, res["count"] + 1))
        cut_by_budget = left < (k if k is not None else max_k)
        flagged = len(want) > allowed and (k is None or cut_by_budget)
        assert res["truncated"] == flagged, q
        assert res["limit_reached"] == (None if not flagged else "max_total_hits" if cut_by_budget else "max_k")
        left -= res["count"]
        total += res["count"]
    assert total <= budget
    assert answer["truncated"] == any(res["truncated"] for res in results)
    # the engine never handed over much more than the budget: one hit more per query searched, at most
    assert counting.materialised <= budget + len(queries)


def test_csv_refuses_an_answer_cut_by_the_budget(db):
    client = TestClient(create_app(db, Settings(max_k=10, max_total_hits=12, max_queries=10)))
    body = {"queries": QUERIES, "threshold": 0.0, "format": "csv"}
    r = client.post("/api/search_many", json=body)
    assert r.status_code == 422
    assert "more than the 12 hits one answer may hold" in r.json()["detail"]
    r = client.post("/api/search_many", json={**body, "queries": QUERIES[:1]})  # only max_k cuts it
    assert r.status_code == 200 and r.headers["x-truncated"] == "true"
    assert len(r.text.strip().splitlines()) == 1 + 10
    r = client.post("/api/search_many", json={**body, "queries": QUERIES[:1], "threshold": 0.9})
    assert r.status_code == 200 and r.headers["x-truncated"] == "false"


def test_the_time_budget_leaves_later_queries_unsearched(db):
    """Each engine call takes 0.3 s against a 0.1 s budget: the first batch (two queries, as many as the hits
    budget of 10 takes at k=5) is answered, the others come back empty and flagged."""
    slow = Counting(db, delay=0.3)
    app = create_app(slow, Settings(max_k=10, max_total_hits=10, max_queries=10, search_timeout=0.1))
    slow.calls = 0
    r = TestClient(app).post("/api/search_many", json={"queries": QUERIES, "threshold": 0.99, "k": 5})
    assert r.status_code == 200, r.text
    results = r.json()["results"]
    assert slow.calls == 1
    assert [res["count"] for res in results[:2]] == [len(brute_force(q, 0.99)) for q in QUERIES[:2]]
    assert all(not res["truncated"] for res in results[:2])
    assert all(res["truncated"] and res["hits"] == [] and res["limit_reached"] == "search_timeout"
               for res in results[2:])
    assert r.json()["truncated"] is True


def test_a_search_stuck_in_one_engine_call_is_answered_503(db):
    """One engine call of 2.5 s against a 0.1 s budget: the client is answered without waiting for it, and the
    server answers the next request."""
    stuck = Counting(db, delay=2.5)
    app = create_app(stuck, Settings(search_timeout=0.1))
    with TestClient(app) as client:
        r = client.post("/api/search", json={"smiles": "CCO"})
        assert r.status_code == 503 and "ran past the server's limit of 0.1 s" in r.json()["detail"]
        stuck.delay = 0.0
        assert client.post("/api/search", json={"smiles": "CCO", "threshold": 0.9}).json()["hits"][0]["id"] == "m0"


# ---- malformed text ----

JSON = "application/json"
MALFORMED = [
    # (endpoint, raw body, content type, status, words of the message)
    ("search", b'{"smiles": "\\ud800"}', JSON, 400, "unpaired surrogate"),
    ("search", b'{"smiles": "CC\\udfffO"}', JSON, 400, "unpaired surrogate ('\\udfff') at character 3"),
    ("search", b'{"smiles": "C\\u0000C"}', JSON, 400, "control character '\\x00'"),
    ("search", b'{"smiles": "C\\u001bC"}', JSON, 400, "control character '\\x1b'"),
    ("search", b'{"smiles": "C\x00C"}', JSON, 422, "not valid JSON"),
    ("search", b'{"smiles": "\xff\xfeC"}', JSON, 400, "not UTF-8"),
    ("search", b'{"smiles": "C\xc3("}', JSON, 400, "not UTF-8"),
    ("search", b'{"smiles": ' + b"[" * 20000 + b"]" * 20000 + b"}", JSON, 400, "nested too deeply"),
    ("search", b'{"smiles": "CCO"}', "text/plain", 415, "Content-Type: application/json"),
    ("search", b"smiles=CCO", "application/x-www-form-urlencoded", 415, "this request says application/x-www"),
    ("search", b'--b\r\nContent-Disposition: form-data; name="smiles"\r\n\r\nCCO\r\n--b--\r\n',
     "multipart/form-data; boundary=b", 415, "multipart/form-data"),
    ("search_many", b'{"queries": ["CCO"]}', None, 415, "this request says none"),
    ("search", b"", JSON, 422, "body: Field required"),
    ("search", b"null", JSON, 422, "valid dictionary"),
    ("search", b'"CCO"', JSON, 422, "valid dictionary"),
    ("search", b"{not json", JSON, 422, "not valid JSON"),
    ("search", b'{"smiles": "CCO", "k": 1e400}', JSON, 422, "k: Input should be a valid integer"),
    ("search", b'{"smiles": "CCO", "k": 99999999999999999999999}', JSON, 422, "the largest k"),
    ("search", b'{"smiles": "CCO", "threshold": Infinity}', JSON, 422, "threshold"),
    ("search", b'{"smiles": "' + b"(" * 900 + b'"}', JSON, 400, "RDKit cannot parse"),
    ("search", b'{"smiles": "C%(100000)C"}', JSON, 400, "RDKit cannot parse"),
    ("search", b'{"smiles": "[C@OH99]"}', JSON, 400, "RDKit cannot parse"),
    ("search", b'{"smiles": "CC\\u202eOC"}', JSON, 400, "RDKit cannot parse"),
    ("search_many", b'{"queries": [null]}', JSON, 422, "queries.0.str: Input should be a valid string"),
]


@pytest.mark.parametrize("endpoint,body,ctype,status,words", MALFORMED,
                         ids=[f"{i}-{case[3]}-{case[4][:24]}" for i, case in enumerate(MALFORMED)])
def test_malformed_text_is_a_client_error(db, endpoint, body, ctype, status, words):
    client = TestClient(create_app(db), raise_server_exceptions=False)
    r = client.post(f"/api/{endpoint}", content=body, headers={"content-type": ctype} if ctype else {})
    assert r.status_code == status, r.text
    assert words in r.json()["detail"]


def test_a_batch_names_its_malformed_queries_and_still_answers(db):
    """In a batch, a SMILES or ID holding half of a surrogate pair is that query's error; the answer (which gives
    the query back, escaped) is still sent, and the good query is answered."""
    client = TestClient(create_app(db), raise_server_exceptions=False)
    body = b'{"queries": ["CCO", "\\udc00C", {"smiles": "CCO", "id": "x\\ud800"}]}'
    r = client.post("/api/search_many", content=body, headers={"content-type": JSON})
    assert r.status_code == 200, r.text
    res = r.json()["results"]
    assert res[0]["hits"] and "error" not in res[0]
    assert res[1]["query"]["smiles"] == "\\udc00C" and "SMILES holds an unpaired surrogate" in res[1]["error"]
    assert res[2]["query"]["id"] == "x\\ud800" and "ID holds an unpaired surrogate" in res[2]["error"]
    assert [e["index"] for e in r.json()["errors"]] == [1, 2]


@pytest.mark.parametrize("smiles", ["[#300]", "[999999999C]", "[U+8]", "C$C", "[H+][H+]", "*" * 300, "[*]" * 100])
def test_odd_molecules_rdkit_reads_are_answered_and_drawn(db, smiles):
    client = TestClient(create_app(db), raise_server_exceptions=False)
    r = client.post("/api/search", json={"smiles": smiles, "threshold": 0.0, "k": 3, "depict": True})
    assert r.status_code == 200, r.text
    assert r.json()["query"]["depiction"].startswith("data:image/svg+xml;base64,")


# ---- deadlines and the connection cap on a real server ----

def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def server(db_path):
    """`kestrel serve` with one-second deadlines for a request's header and body and for idling."""
    port = _free_port()
    env = child_env()
    proc = subprocess.Popen([sys.executable, "-m", "kestrel", "serve", str(db_path), "--port", str(port),
                             "--header-timeout", "1", "--body-timeout", "1", "--keep-alive-timeout", "1",
                             "--max-connections", "1000"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{port}"
    try:
        for _ in range(300):
            if proc.poll() is not None:
                raise AssertionError(proc.stderr.read())
            try:
                httpx.get(url + "/api/info", timeout=2)
                break
            except httpx.TransportError:
                time.sleep(0.2)
        yield port, url
    finally:
        proc.terminate()
        try:
            proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()


def _connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.settimeout(30)  # far past every deadline of the server: a recv that waits this long fails the test
    return s


def _read_until_closed(s, limit=30):
    """Everything the server sends until it closes the connection (a timeout fails the test)."""
    data = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    raise AssertionError(f"the server kept the connection open for {limit} s; it sent {data[:200]!r}")


def _trickle(s, data, every=0.2, limit=30):
    """Sends `data` a byte at a time until the server closes the connection; what it sent back."""
    end = time.monotonic() + limit
    for byte in data:
        if time.monotonic() > end:
            break
        try:
            s.sendall(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            break
        s.settimeout(every)
        try:
            got = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return b""
        s.settimeout(30)
        return got + _read_until_closed(s) if got else got
    s.settimeout(30)
    return _read_until_closed(s)


HEADER = b"POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"


def test_a_stalled_or_trickled_header_is_cut_off(server):
    port, url = server
    with _connect(port) as s:  # half a header, then nothing
        s.sendall(HEADER[:30])
        assert _read_until_closed(s) == b""
    with _connect(port) as s:  # a connection that never says anything
        assert _read_until_closed(s) == b""
    with _connect(port) as s:  # a header sent a byte every 0.2 s: the bytes do not push the deadline back
        assert _trickle(s, HEADER * 40) == b""


def test_a_trickled_body_is_answered_408(server):
    port, url = server
    body = json.dumps({"smiles": "CCO", "threshold": 0.5}).encode() + b" " * 500
    with _connect(port) as s:
        s.sendall(HEADER + f"Content-Length: {len(body)}\r\n\r\n".encode())
        reply = _trickle(s, body)
    assert reply.startswith(b"HTTP/1.1 408 "), reply[:200]
    assert b"did not arrive within 1 s" in reply
    # a body the application never reads (a GET with one) is cut off too, after its answer
    with _connect(port) as s:
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{")
        reply = _read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 200 ")


def test_idle_and_stalled_clients_do_not_block_a_request(server):
    port, url = server
    idle = [_connect(port) for _ in range(200)]
    stalled = [_connect(port) for _ in range(200)]
    try:
        for s in stalled:
            s.sendall(HEADER[:40])
        r = httpx.post(url + "/api/search", json={"smiles": "CCO", "threshold": 0.9}, timeout=30)
        assert r.status_code == 200 and r.json()["hits"][0]["id"] == "m0"
        # and every one of them is cut off
        replies = {"idle": [], "stalled": []}

        def drain(name, group):
            for s in group:
                replies[name].append(_read_until_closed(s))
        threads = [threading.Thread(target=drain, args=item) for item in (("idle", idle), ("stalled", stalled))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        assert replies == {"idle": [b""] * 200, "stalled": [b""] * 200}
    finally:
        for s in idle + stalled:
            s.close()
    # an answered connection left idle is closed after the keep-alive timeout
    with _connect(port) as s:
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert _read_until_closed(s).startswith(b"HTTP/1.1 200 ")


def test_connections_past_the_cap_are_answered_503(db_path):
    port = _free_port()
    env = child_env()
    proc = subprocess.Popen([sys.executable, "-m", "kestrel", "serve", str(db_path), "--port", str(port),
                             "--max-connections", "4", "--header-timeout", "30"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/api/info"
    held = []
    try:
        for _ in range(300):
            try:
                assert httpx.get(url, timeout=2).status_code == 200
                break
            except httpx.TransportError:
                time.sleep(0.2)
        held = [_connect(port) for _ in range(4)]
        time.sleep(0.5)  # let the server accept them
        assert httpx.get(url, timeout=30).status_code == 503
        for s in held:
            s.close()
        for _ in range(50):  # the server notices the closed connections
            if httpx.get(url, timeout=30).status_code == 200:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("still 503 after the held connections closed")
    finally:
        for s in held:
            s.close()
        proc.terminate()
        proc.wait(timeout=30)


def test_the_page_says_which_queries_the_budget_cut(db, tmp_path):
    """Two queries at threshold 0 against a budget of 3 hits: the first card says more exist past the budget,
    the second that it was not searched; the CSV download is refused on the page, in words."""
    sys.path.insert(0, str(Path(__file__).parent))
    from web_browser import CHROMEDRIVER, CHROMIUM, ThreadServer, browser
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("chromium and chromium-driver are not installed (scripts/setup.sh tests installs them)")
    pytest.importorskip("selenium")
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    with ThreadServer(create_app(db, Settings(max_k=10, max_total_hits=3))) as srv:
        driver = browser()
        try:
            wait = WebDriverWait(driver, 60)
            driver.get(srv.url)
            wait.until(lambda d: "molecules" in d.find_element(By.ID, "dbinfo").text)
            for name, value in (("threshold", "0"), ("k", "10")):
                field = driver.find_element(By.ID, name)
                field.clear()
                field.send_keys(value)
            qfile = tmp_path / "queries.smi"
            qfile.write_text("CCO ethanol\nc1ccccc1O phenol\n")
            driver.find_element(By.ID, "file").send_keys(str(qfile))
            driver.find_element(By.ID, "go").click()
            wait.until(lambda d: "2 queries" in d.find_element(By.ID, "status").text)
            cards = [c.text for c in driver.find_elements(By.CSS_SELECTOR, ".query-card")]
            assert len(cards) == 2
            assert "3 hits (more exist: the server stopped at the request's hit budget)" in cards[0]
            assert "Not searched: the server stopped at the request's hit budget" in cards[1]
            driver.find_element(By.ID, "csv").click()
            wait.until(lambda d: "more than the 3 hits" in d.find_element(By.ID, "status").text)
        finally:
            driver.quit()
