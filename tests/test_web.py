"""The search server: its JSON API through an in-process client, the `kestrel serve` command in a subprocess,
and the page itself in a real headless browser (Debian's chromium driven through selenium)."""
import asyncio
import base64
import csv
import gzip
import io
import json
import os
import socket
import subprocess
import sys
import threading
import time
import warnings
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

kestrel = pytest.importorskip("kestrel")
pytest.importorskip("fastapi")
from rdkit import Chem, DataStructs  # noqa: E402
from rdkit.Chem import rdFingerprintGenerator  # noqa: E402

from kestrel.web import Settings, create_app  # noqa: E402
from kestrel.web import depict  # noqa: E402

with warnings.catch_warnings():
    # starlette's test client announces a move to another HTTP package; the client itself works as before
    warnings.simplefilter("ignore")
    from fastapi.testclient import TestClient
import httpx  # noqa: E402
from web_browser import CHROMEDRIVER, CHROMIUM, ThreadServer, browser  # noqa: E402
from conftest import child_env  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
HOSTILE_ID = "<img src=x onerror=alert(1)>"
SCRIPT_ID = '"><script>alert(2)</script>'
MOLECULES = [
    ("paracetamol", "CC(=O)Nc1ccc(O)cc1"),
    ("phenacetin", "CCOc1ccc(NC(C)=O)cc1"),
    ("acetanilide", "CC(=O)Nc1ccccc1"),
    ("4-chloroacetanilide", "CC(=O)Nc1ccc(Cl)cc1"),
    (HOSTILE_ID, "CC(=O)Nc1ccc(OC)cc1"),
    (SCRIPT_ID, "CC(=O)Nc1ccc(N)cc1"),
    ("aspirin", "CC(=O)Oc1ccccc1C(=O)O"),
    ("salicylic acid", "O=C(O)c1ccccc1O"),
    ("ibuprofen", "CC(C)Cc1ccc(C(C)C(=O)O)cc1"),
    ("naproxen", "COc1ccc2cc(C(C)C(=O)O)ccc2c1"),
    ("caffeine", "Cn1cnc2c1c(=O)n(C)c(=O)n2C"),
    ("theophylline", "Cn1c(=O)c2[nH]cnc2n(C)c1=O"),
    ("nicotine", "CN1CCC[C@H]1c1cccnc1"),
    ("benzene", "c1ccccc1"),
    ("toluene", "Cc1ccccc1"),
    ("phenol", "Oc1ccccc1"),
    ("ethanol", "CCO"),
    ("diazepam", "CN1C(=O)CN=C(c2ccccc2)c2cc(Cl)ccc21"),
    ("MOSES_1", "CCCS(=O)c1ccc2[nH]c(=NC(=O)OC)[nH]c2c1"),
    ("MOSES_2", "CC(C)(C)C(=O)C(Oc1ccc(Cl)cc1)n1ccnc1"),
    ("MOSES_3", "Cc1c(Cl)cccc1Nc1ncccc1C(=O)OCC(O)CO"),
]
LIMITS = Settings(max_k=8, max_queries=3, max_body_bytes=4000, max_smiles_length=120, max_depictions=5,
                  threads=4)


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("web") / "mols.h5"
    kestrel.build(MOLECULES, str(path), bits=1024, jobs=1, progress=False, verbose=False)
    return path


@pytest.fixture(scope="module")
def db(db_path):
    with kestrel.open(str(db_path), verbose=False) as d:
        yield d


@pytest.fixture(scope="module")
def client(db):
    with TestClient(create_app(db, LIMITS)) as c:
        yield c


def brute_force(smiles, threshold):
    """(id, score) of every stored molecule reaching `threshold`, by RDKit's own Tanimoto."""
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    q = gen.GetFingerprint(Chem.MolFromSmiles(smiles))
    out = []
    for mid, smi in MOLECULES:
        s = DataStructs.TanimotoSimilarity(q, gen.GetFingerprint(Chem.MolFromSmiles(smi)))
        if s >= threshold:
            out.append((mid, s))
    return sorted(out, key=lambda t: -t[1])


def tversky_brute_force(smiles, alpha, beta):
    """(id, score) of every stored molecule, best first, by RDKit's own Tversky similarity (query first)."""
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    q = gen.GetFingerprint(Chem.MolFromSmiles(smiles))
    out = [(mid, DataStructs.TverskySimilarity(q, gen.GetFingerprint(Chem.MolFromSmiles(smi)), alpha, beta))
           for mid, smi in MOLECULES]
    return sorted(out, key=lambda t: -t[1])


def same_best(hits, want):
    """`hits` (rows of the API, best first) are the best of `want` (id, score), up to ties at the last one."""
    scores = [h["score"] for h in hits]
    assert scores == pytest.approx([s for _, s in want[:len(hits)]], abs=1e-6)
    exact = dict(want)
    assert all(h["score"] == pytest.approx(exact[h["id"]], abs=1e-6) for h in hits)
    cut = scores[-1] if len(hits) < len(want) else -1.0
    assert {i for i, s in want if s > cut + 1e-6} <= {h["id"] for h in hits}


# ---- the JSON API ----

@pytest.mark.parametrize("smiles,threshold,k", [
    ("CC(=O)Nc1ccc(O)cc1", 0.3, None),      # a stored molecule, every hit above the threshold
    ("CC(=O)Nc1ccc(Br)cc1", 0.2, 4),        # not stored; cut by k
    ("OCCc1ccccc1", 0.0, None),             # threshold 0: all molecules, capped at max_k and flagged
    ("C1CC1", 0.9, None),                   # nothing similar
])
def test_search_agrees_with_rdkit(client, smiles, threshold, k):
    r = client.post("/api/search", json={"smiles": smiles, "threshold": threshold, "k": k})
    assert r.status_code == 200, r.text
    body = r.json()
    want = brute_force(smiles, threshold)
    limit = k if k is not None else LIMITS.max_k
    assert body["count"] == len(body["hits"]) == min(len(want), limit)
    assert body["truncated"] == (k is None and len(want) > LIMITS.max_k)
    scores = [h["score"] for h in body["hits"]]
    assert scores == sorted(scores, reverse=True)
    assert [h["rank"] for h in body["hits"]] == list(range(1, len(scores) + 1))
    expected = dict(want)
    for h in body["hits"]:
        assert h["score"] == pytest.approx(expected[h["id"]], abs=1e-6)
        assert h["smiles"] == dict(MOLECULES)[h["id"]] or Chem.CanonSmiles(h["smiles"]) == \
            Chem.CanonSmiles(dict(MOLECULES)[h["id"]])
        assert "depiction" not in h
    # the hits are the best ones: nothing left out scores above the last one returned
    if scores:
        left_out = [s for i, s in want if i not in {h["id"] for h in body["hits"]}]
        assert all(s <= scores[-1] + 1e-9 for s in left_out)


@pytest.mark.parametrize("alpha,beta,name", [
    (0.9, 0.1, "tversky"), (0.1, 0.9, "tversky"), (0.5, 0.5, "tversky"), (1.0, 0.0, "tversky"),
    (0.2, 0.6, "tversky"), (1, 1, "tanimoto")])  # RDKit takes weights in [0, 1] only
def test_tversky_search_agrees_with_rdkit(client, alpha, beta, name):
    weights = {"alpha": alpha, "beta": beta}
    # one query, every hit over the threshold (up to max_k)
    r = client.post("/api/search", json={"smiles": "CC(=O)Nc1ccc(O)cc1", "threshold": 0.35, **weights})
    assert r.status_code == 200, r.text
    body = r.json()
    assert (body["similarity"], body["alpha"], body["beta"]) == (name, alpha, beta)
    brute = tversky_brute_force("CC(=O)Nc1ccc(O)cc1", alpha, beta)
    above = [t for t in brute if t[1] >= 0.35 + 1e-6]
    near = [t for t in brute if t[1] >= 0.35 - 1e-6]  # with those too close to call
    assert min(len(above), LIMITS.max_k) <= body["count"] <= min(len(near), LIMITS.max_k)
    assert body["count"] > 1 and body["truncated"] == (len(above) > LIMITS.max_k)
    same_best(body["hits"], near)
    # a batch, top-k, as JSON and as CSV
    queries = ["CC(=O)Nc1ccc(Br)cc1", "Cn1c(=O)c2[nH]cnc2n(C)c1=O"]
    many = {"queries": queries, "threshold": 0.0, "k": 3, **weights}
    res = client.post("/api/search_many", json=many).json()
    assert (res["similarity"], res["alpha"], res["beta"]) == (name, alpha, beta)
    for q, one in zip(queries, res["results"]):
        assert one["count"] == 3
        same_best(one["hits"], tversky_brute_force(q, alpha, beta))
    r = client.post("/api/search_many", json={**many, "format": "csv"})
    assert r.headers["x-similarity"] == (f"tversky alpha={alpha:g} beta={beta:g}" if name == "tversky"
                                         else "tanimoto")
    assert [(x["query"], x["id"]) for x in csv.DictReader(io.StringIO(r.text))] == \
        [(q, h["id"]) for q, one in zip(queries, res["results"]) for h in one["hits"]]


def test_ids_only(client):
    body = {"smiles": "CC(=O)Nc1ccc(Br)cc1", "threshold": 0.2, "k": 5}
    full = client.post("/api/search", json=body).json()["hits"]
    bare = client.post("/api/search", json={**body, "with_smiles": False}).json()["hits"]
    assert bare == [{k: v for k, v in h.items() if k != "smiles"} for h in full] and len(bare) == 5


def test_search_many_and_csv(client):
    queries = ["CC(=O)Nc1ccc(O)cc1", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CC(=O)Nc1ccc(N)cc1"]
    many = client.post("/api/search_many", json={"queries": queries, "threshold": 0.4, "k": 5}).json()
    assert [r["query"]["smiles"] for r in many["results"]] == queries
    for q, r in zip(queries, many["results"]):
        one = client.post("/api/search", json={"smiles": q, "threshold": 0.4, "k": 5}).json()
        assert r["hits"] == one["hits"]

    resp = client.post("/api/search_many", json={"queries": queries, "threshold": 0.4, "k": 5, "format": "csv"})
    assert resp.status_code == 200
    assert resp.headers["content-type"].startswith("text/csv")
    assert "attachment" in resp.headers["content-disposition"]
    rows = list(csv.DictReader(io.StringIO(resp.text)))
    assert [(r["query"], r["id"]) for r in rows] == [(res["query"]["smiles"], h["id"])
                                                      for res in many["results"] for h in res["hits"]]
    # IDs with quotes, commas or markup survive the round trip through a CSV reader unchanged
    assert SCRIPT_ID in {r["id"] for r in rows}
    assert all(abs(float(r["score"]) - h["score"]) < 1e-6
               for r, h in zip(rows, [h for res in many["results"] for h in res["hits"]]))


def _check_hits(result, smiles, threshold=0.3, k=5):
    """One query's result: the k best of RDKit's own scan."""
    want = brute_force(smiles, threshold)[:k]
    assert [h["score"] for h in result["hits"]] == pytest.approx([s for _, s in want], abs=1e-6)
    expected = dict(brute_force(smiles, threshold))
    assert all(h["score"] == pytest.approx(expected[h["id"]], abs=1e-6) for h in result["hits"])
    assert result["count"] == len(result["hits"]) and "error" not in result


def test_search_many_answers_the_good_queries_and_names_the_bad(client):
    queries = [{"smiles": "CC(=O)Nc1ccc(O)cc1", "id": "para"}, {"smiles": "C(", "id": "open"}, "c1ccccc1O"]
    r = client.post("/api/search_many", json={"queries": queries, "threshold": 0.3, "k": 5})
    assert r.status_code == 200, r.text
    body = r.json()
    res = body["results"]
    assert [x["index"] for x in res] == [0, 1, 2]
    assert res[0]["query"]["id"] == "para" and "id" not in res[2]["query"]
    _check_hits(res[0], "CC(=O)Nc1ccc(O)cc1")
    _check_hits(res[2], "c1ccccc1O")
    assert res[1] == {"index": 1, "query": {"smiles": "C(", "id": "open"}, "count": 0, "truncated": False, "limit_reached": None,
                      "hits": [], "error": "RDKit cannot parse the SMILES 'C('"}
    assert body["errors"] == [{"index": 1, "id": "open", "reason": "RDKit cannot parse the SMILES 'C('"}]
    # each kind of bad query, with nothing good in the batch
    bad = ["  ", LONG, "[HH]."]
    body = client.post("/api/search_many", json={"queries": bad, "threshold": 0.3}).json()
    assert [(e["index"], e["reason"]) for e in body["errors"]] == [
        (0, "the SMILES is empty"), (1, f"the SMILES is {len(LONG)} characters long; the limit is 120"),
        (2, "RDKit cannot parse the SMILES '[HH].'")]
    assert [x["error"] for x in body["results"]] == [e["reason"] for e in body["errors"]]
    # the CSV stays one table: the hits under each query's ID, the count of bad queries in a header
    r = client.post("/api/search_many", json={"queries": queries, "threshold": 0.3, "k": 5, "format": "csv"})
    rows = list(csv.DictReader(io.StringIO(r.text)))
    assert r.headers["x-query-errors"] == "1"
    assert [(x["query"], x["id"]) for x in rows] == [(q, h["id"]) for q, x in (("para", res[0]),
                                                                               ("c1ccccc1O", res[2]))
                                                     for h in x["hits"]]


def _molblock(title, smiles):
    mol = Chem.MolFromSmiles(smiles)
    mol.SetProp("_Name", title)
    return Chem.MolToMolBlock(mol) + "$$$$\n"


BROKEN_RECORD = "broken\n  by hand\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\nM  END\n$$$$\n"
# file name: (content, extra fields, good queries as (line or record, ID, SMILES), bad ones as (number, ID, reason))
UPLOADS = {
    "q.smi": ("smiles id\nCC(=O)Nc1ccc(O)cc1 para\nC1CC open\nc1ccccc1O\n", {},
              [(2, "para", "CC(=O)Nc1ccc(O)cc1"), (4, "c1ccccc1O", "c1ccccc1O")],
              [(3, "open", "RDKit cannot parse the SMILES 'C1CC'")]),
    "q.csv": ("name,structure\npara,CC(=O)Nc1ccc(O)cc1\nnothing,\n", {"smiles_column": "structure"},
              [(2, "para", "CC(=O)Nc1ccc(O)cc1")], [(3, "nothing", "no SMILES on the line")]),
    "q.tsv": ("id\tsmiles\tx\nbad\tC(\t1\nphenol\tc1ccccc1O\t2\n", {"id_column": "1"},
              [(3, "phenol", "c1ccccc1O")], [(2, "bad", "RDKit cannot parse the SMILES 'C('")]),
    "q.sdf": (_molblock("para", "CC(=O)Nc1ccc(O)cc1") + BROKEN_RECORD + _molblock("", "c1ccccc1O"), {},
              [(1, "para", "CC(=O)Nc1ccc(O)cc1"), (3, "Oc1ccccc1", "Oc1ccccc1")],
              [(2, "broken", "RDKit cannot read the record's molecule")]),
    "q.txt": ("C\udc80C lone\nCCO ethanol\n", {},   # a lone surrogate in the JSON text: a bad line, not a 500
              [(2, "ethanol", "CCO")], [(1, "lone", "SMILES is not valid UTF-8")]),
    "q.smi.gz": ("CC(=O)Nc1ccc(O)cc1 para\n" + "C" * 300 + " long\n", {},
                 [(1, "para", "CC(=O)Nc1ccc(O)cc1")], [(2, "long", "the SMILES is 300 characters long")]),
}


@pytest.mark.parametrize("name", list(UPLOADS))
def test_search_file_reads_each_kind_with_its_bad_lines(client, name):
    content, extra, good, bad = UPLOADS[name]
    if name.endswith(".gz"):
        sent = {"content_base64": base64.b64encode(gzip.compress(content.encode())).decode()}
    else:
        sent = {"content": content}
    # sent as JSON text, which may carry the escaped lone surrogate that a client's own encoder would refuse
    payload = json.dumps({"filename": name, **sent, **extra, "threshold": 0.3, "k": 5})
    r = client.post("/api/search_file", content=payload, headers={"content-type": "application/json"})
    assert r.status_code == 200, r.text
    body = r.json()
    unit = "record" if ".sdf" in name else "line"
    res = body["results"]
    assert [x["query"][unit] for x in res] == sorted(n for n, *_ in good + bad)
    by_number = {x["query"][unit]: x for x in res}
    for number, qid, smiles in good:
        x = by_number[number]
        assert x["query"]["id"] == qid and x["query"]["smiles"] == smiles
        _check_hits(x, smiles)
    assert [(e[unit], e.get("id"), e["index"]) for e in body["errors"]] == \
        [(n, i, [x["query"][unit] for x in res].index(n)) for n, i, _ in bad]
    for e, (n, _, reason) in zip(body["errors"], bad):
        assert e["reason"].startswith(reason) and by_number[n]["error"] == e["reason"] and not by_number[n]["hits"]


@pytest.mark.parametrize("body,status,message", [
    ({"filename": "q.dat", "content": "CCO\n"}, 422, "unknown file type"),
    ({"filename": "q.smi"}, 422, "content (text) or content_base64"),
    ({"filename": "q.smi", "content": "C", "content_base64": "Qw=="}, 422, "content (text) or content_base64"),
    ({"filename": "q.smi", "content_base64": "not base64!"}, 400, "not valid base64"),
    ({"filename": "q.smi.gz", "content_base64": base64.b64encode(b"not gzip").decode()}, 400, "damaged"),
    ({"filename": "q.smi.gz", "content_base64": base64.b64encode(gzip.compress(b"\n" * 100_000)).decode()},
     413, "more than 80000 bytes uncompressed"),
    ({"filename": "q.csv", "content": "a,b\nCCO,1\n"}, 400, "no 'smiles' column"),
    ({"filename": "q.smi", "content": "CCO\nCCN\nCCC\nCCCC\n"}, 422, "holds 4 queries; the limit is 3"),
    ({"filename": "q.smi", "content": "# nothing\n\n"}, 422, "holds no query"),
    ({"filename": "../../etc/passwd.smi", "content": "CCO x\n"}, 200, ""),
])
def test_search_file_refuses_what_it_cannot_read(client, body, status, message):
    r = client.post("/api/search_file", json={"threshold": 0.5, **body})
    assert r.status_code == status, r.text
    if status != 200:
        assert message in r.json()["detail"]
    else:  # the name only tells the format: nothing is read from the file system
        assert [x["query"]["id"] for x in r.json()["results"]] == ["x"]


def _svg(data_url):
    prefix = "data:image/svg+xml;base64,"
    assert data_url.startswith(prefix)
    text = base64.b64decode(data_url[len(prefix):]).decode("utf-8")
    root = ET.fromstring(text)  # well-formed XML
    assert root.tag.endswith("svg")
    return text


def test_depictions_are_inert_svg(client):
    r = client.post("/api/search", json={"smiles": "CC(=O)Nc1ccc(O)cc1", "threshold": 0.0, "k": 8,
                                         "depict": True}).json()
    _svg(r["query"]["depiction"])
    drawn = [h for h in r["hits"] if "depiction" in h]
    assert len(drawn) == LIMITS.max_depictions  # later hits come without a drawing
    assert {HOSTILE_ID, SCRIPT_ID} <= {h["id"] for h in drawn}
    for h in drawn:
        text = _svg(h["depiction"])
        for needle in ("<script", "onerror", "alert(", "<img", h["id"]):
            assert needle not in text
    # the drawing budget is per request: the first query's 4 hits, then one of the second's
    many = client.post("/api/search_many", json={"queries": ["CCO", "c1ccccc1", "CCN"], "threshold": 0.0,
                                                 "k": 4, "depict": True}).json()["results"]
    assert [sum("depiction" in h for h in r["hits"]) for r in many] == [4, 1, 0]
    assert all(_svg(r["query"]["depiction"]) for r in many)


@pytest.mark.parametrize("query,hit,plain", [
    ("CC(=O)Nc1ccc(O)cc1", "CC(=O)Nc1ccc(O)cc1", set()),         # the same molecule: every atom shared
    # the chlorine (8), and the ring atoms within two bonds of its carbon (7), whose environments see the
    # extra substituent; the acetamide and the ring carbon bearing it (4) stay shared
    ("CC(=O)Nc1ccccc1", "CC(=O)Nc1ccc(Cl)cc1", {5, 6, 7, 8, 9, 10}),
    ("c1ccccc1", "CCO", {0, 1, 2}),                              # nothing in common
])
def test_shared_atoms(query, hit, plain):
    fp_spec = kestrel.FingerprintSpec.create("morgan", radius=2, bits=2048)
    hl = depict.Highlighter(fp_spec.generator())
    qm, hm = Chem.MolFromSmiles(query), Chem.MolFromSmiles(hit)
    shared = set(hl.shared_atoms(hm, hl.query_bits(qm)))
    assert set(range(hm.GetNumAtoms())) - shared == plain


KINDS = ["morgan", "featmorgan", "rdkit", "atompair", "torsion", "maccs"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("query,hit,plain", [
    ("CC(=O)Nc1ccc(O)cc1", "CC(=O)Nc1ccc(O)cc1", None),    # the same molecule: every atom shared
    ("CC(=O)Nc1ccccc1", "CC(=O)Nc1ccc(Cl)cc1", {8}),       # the chlorine the query lacks stays plain
    # so does a whole chain (the oxygen and the carbons: feature Morgan sees plain carbons as alike, so there
    # only the oxygen, an acceptor the query lacks, must stay plain)
    ("CC(=O)Nc1ccccc1", "CC(=O)Nc1ccc(OCCCCC)cc1", {9, 10, 11, 12, 13}),
    ("O=S(=O)(O)O", "CCCC", "all"),                        # nothing in common
])
def test_shared_atoms_every_kind(kind, query, hit, plain):
    """Every fingerprint kind marks atoms: all of a molecule against itself, never the atom the query lacks, none
    against an unrelated query. The query's bits are checked against the fingerprint the database stores."""
    fp_spec = kestrel.FingerprintSpec.create(kind)
    hl = depict.Highlighter(fp_spec.generator(), kind)
    qm, hm = Chem.MolFromSmiles(query), Chem.MolFromSmiles(hit)
    qbits = hl.query_bits(qm)
    whole = fp_spec.maker()(qm)
    assert sorted(qbits) == [j for j in range(fp_spec.bits) if whole[j // 8] >> (7 - j % 8) & 1]
    shared = set(hl.shared_atoms(hm, qbits))
    if kind == "featmorgan" and isinstance(plain, set) and len(plain) > 1:
        plain = {min(plain)}
    if plain is None:
        assert shared == {a for a, bits in enumerate(hl.atom_bits(hm)) if bits} and len(shared) >= 8
    elif plain == "all":
        assert shared == set()
    else:
        assert not (plain & shared) and shared, (kind, shared)


@pytest.mark.parametrize("kind", KINDS)
def test_drawings_mark_shared_atoms_for_every_kind(tmp_path, kind):
    """A database of any kind draws its hits with the shared atoms marked (a marked drawing differs from the
    plain one), through the page's own drawing request."""
    path = tmp_path / f"{kind}.h5"
    kestrel.build(MOLECULES[:5], str(path), fingerprint=kind, jobs=1, progress=False, verbose=False)
    with kestrel.open(str(path), verbose=False) as d:
        hl = depict.Highlighter.for_database(d)
        assert hl is not None and hl.kind == kind
        c = TestClient(create_app(d, LIMITS))
        assert c.get("/api/info").json()["shared_atoms_marked"] is True
        r = c.post("/api/depict", json={"smiles": ["CC(=O)Nc1ccc(Cl)cc1"], "query": "CC(=O)Nc1ccccc1"})
        assert r.status_code == 200 and r.json()["shared_atoms_marked"] is True
        marked = _svg(r.json()["depictions"][0])
        plain = _svg(depict.cached_svg("CC(=O)Nc1ccc(Cl)cc1"))
        assert marked != plain
        _svg(r.json()["query"])


def test_depict_draws_only_what_is_asked(client):
    """The page asks for the drawings of the rows on screen: one per SMILES in order, None for one RDKit cannot
    read, within the server's drawing limit; a bad query is refused in words."""
    r = client.post("/api/depict", json={"smiles": ["CCO", "C1CC", "c1ccccc1"], "query": "CCO"})
    assert r.status_code == 200
    got = r.json()["depictions"]
    assert len(got) == 3 and got[1] is None
    assert _svg(got[0]) and _svg(got[2])
    r = client.post("/api/depict", json={"smiles": ["CCO"] * (LIMITS.max_depictions + 1)})
    assert r.status_code == 422 and f"the limit is {LIMITS.max_depictions}" in r.json()["detail"]
    r = client.post("/api/depict", json={"smiles": ["CCO"], "query": "C1CC"})
    assert r.status_code == 400 and "cannot parse the SMILES 'C1CC'" in r.json()["detail"]
    r = client.post("/api/depict", json={"smiles": ["CC\u0001O", "C" * (10 * LIMITS.max_smiles_length + 1), "CC"]})
    assert r.status_code == 200 and r.json()["depictions"][:2] == [None, None] and _svg(r.json()["depictions"][2])
    assert "query" not in client.post("/api/depict", json={"smiles": []}).json()


def test_editor_files_come_from_the_installed_package(client, monkeypatch):
    """The editor's page and script are served by the server (its script from the installed package, without
    the inline source map); its frame may be shown only by this site. Without the package the page still works
    and the editor's files say why they are missing."""
    from kestrel.web import app as web_app
    page = client.get("/editor")
    assert page.status_code == 200
    csp = page.headers["content-security-policy"]
    assert "frame-ancestors 'self'" in csp and "connect-src 'self'" in csp
    assert "frame-ancestors 'none'" in client.get("/").headers["content-security-policy"]
    if web_app.editor_installed():
        js = client.get("/editor-assets/ketcher.js")
        assert js.status_code == 200 and js.headers["content-type"].startswith("text/javascript")
        assert b"sourceMappingURL=data:" not in js.content[-1000:] and len(js.content) > 1_000_000
        assert client.get("/editor-assets/ketcher.css").status_code == 200
        assert client.get("/api/info").json()["editor"] is True
    assert client.get("/editor-assets/other.js").status_code == 404
    from importlib import metadata

    def missing(name):
        raise metadata.PackageNotFoundError(name)
    monkeypatch.setattr(metadata, "distribution", missing)
    web_app._editor_file.cache_clear()
    try:
        r = client.get("/editor-assets/ketcher.js")
        assert r.status_code == 404 and "not installed" in r.json()["detail"]
        assert client.get("/api/info").json()["editor"] is False
        assert client.post("/api/search", json={"smiles": "CCO", "threshold": 0.9}).json()["hits"][0]["id"] == "ethanol"
    finally:
        web_app._editor_file.cache_clear()


LONG = "C" * (LIMITS.max_smiles_length + 1)


@pytest.mark.parametrize("endpoint,body,status,message", [
    ("search", {"smiles": "C1CC"}, 400, "cannot parse the SMILES 'C1CC'"),
    ("search", {"smiles": "not a molecule"}, 400, "cannot parse"),
    ("search", {"smiles": "/etc/passwd"}, 400, "cannot parse"),
    ("search", {"smiles": "  "}, 400, "empty"),
    ("search", {"smiles": LONG}, 422, f"{len(LONG)} characters long; the limit is 120"),
    ("search", {"smiles": "CCO", "threshold": 1.01}, 422, "threshold"),
    ("search", {"smiles": "CCO", "threshold": -0.1}, 422, "threshold"),
    ("search", {"smiles": "CCO", "threshold": "high"}, 422, "threshold"),
    ("search", b'{"smiles": "CCO", "threshold": NaN}', 422, "threshold: Input should be a finite number"),
    ("search", {"smiles": "CCO", "k": True}, 422, "k: Input should be a valid integer"),
    ("search", {"smiles": "CCO", "k": 2.5}, 422, "k: Input should be a valid integer"),
    ("search", {"smiles": "CCO", "k": 0}, 422, "k"),
    ("search", {"smiles": "CCO", "k": 9}, 422, "k is 9; the largest k this server answers is 8"),
    ("search", {"smiles": "CCO", "format": "xml"}, 422, "format"),
    ("search", {"smiles": "CCO", "depict": True, "with_smiles": False}, 422, "depict needs the hits' SMILES"),
    ("search", {"threshold": 0.5}, 422, "smiles: Field required"),
    ("search", {"smiles": ["CCO"]}, 422, "smiles"),
    ("search_many", {"queries": []}, 422, "queries is empty"),
    ("search_many", {"queries": ["C"] * 4}, 422, "4 queries sent; the limit is 3"),
    ("search_many", {"queries": [{"id": "x"}]}, 422, "queries.0"),
    ("search_many", {"queries": "CCO"}, 422, "queries"),
    ("search", {"smiles": "CCO", "alpha": -0.5}, 422, "alpha: Input should be greater than or equal to 0"),
    ("search", b'{"smiles": "CCO", "beta": Infinity}', 422, "beta: Input should be a finite number"),
    ("search_many", {"queries": ["CCO"], "alpha": "much"}, 422, "alpha: Input should be a valid number"),
    ("search", {"smiles": "CCO", "alpha": 0, "beta": 0}, 422, "alpha and beta must not both be 0"),
    ("search_file", {"filename": "q.smi", "content": "CCO\n", "alpha": 0.0, "beta": 0}, 422,
     "alpha and beta must not both be 0"),
])
def test_bad_input(client, endpoint, body, status, message):
    if isinstance(body, bytes):  # JSON that a strict encoder would not write
        r = client.post(f"/api/{endpoint}", content=body, headers={"content-type": "application/json"})
    else:
        r = client.post(f"/api/{endpoint}", json=body)
    assert r.status_code == status, r.text
    assert message in r.json()["detail"]


def test_body_limits(client):
    big = {"queries": ["C" * 100] * 50}  # > 4000 bytes once encoded
    r = client.post("/api/search_many", json=big)
    assert r.status_code == 413 and "limit is 4000 bytes" in r.json()["detail"]

    def chunks():  # no Content-Length: the size is only known while reading
        yield b'{"queries": ['
        for _ in range(200):
            yield b'"CCCCCCCCCCCCCCCCCCCC",'
        yield b'"C"]}'
    r = client.post("/api/search_many", content=chunks(), headers={"content-type": "application/json"})
    assert r.status_code == 413 and "limit is 4000 bytes" in r.json()["detail"]

    r = client.post("/api/search", content=b"{not json", headers={"content-type": "application/json"})
    assert r.status_code == 422 and "not valid JSON" in r.json()["detail"]
    # the server still answers after all of that
    assert client.post("/api/search", json={"smiles": "CCO", "threshold": 0}).status_code == 200


@pytest.mark.parametrize("path", ["/static/../app.py", "/static/%2e%2e/app.py", "/static/..%2fapp.py",
                                  "/static//etc/passwd", "/api/../../etc/passwd"])
def test_no_path_outside_static(client, path):
    r = client.get(path)
    assert r.status_code == 404
    assert b"def create_app" not in r.content and b"root:" not in r.content


def test_info_page_and_openapi(client, db):
    info = client.get("/api/info").json()
    assert info["molecules"] == len(MOLECULES) == len(db)
    assert info["fingerprint"]["fingerprint"] == "morgan" and info["fingerprint"]["fpSize"] == 1024
    assert "1024 bits" in info["description"]
    assert info["limits"]["max_k"] == 8 and info["limits"]["max_queries"] == 3
    page = client.get("/")
    assert page.status_code == 200 and "text/html" in page.headers["content-type"]
    assert "script-src 'self'" in page.headers["content-security-policy"]
    # everything the page loads comes from this server
    assert "http://" not in page.text and "https://" not in page.text and "//" not in page.text.replace("://", "")
    assert client.get("/static/app.js").status_code == 200
    assert client.get("/api/docs").status_code == 404  # a docs page would fetch its script from the internet
    openapi = client.get("/api/openapi.json").json()
    assert {"/api/search", "/api/search_many", "/api/info"} <= set(openapi["paths"])
    assert "threshold" in openapi["components"]["schemas"]["SearchRequest"]["properties"]


def test_searches_overlap(db):
    """Two requests are inside the database's search at the same moment: the event loop hands searches to
    worker threads instead of running them one after the other."""
    barrier = threading.Barrier(2, timeout=20)

    class Rendezvous:
        armed = False  # the server's own warm-up search at start passes straight through

        def __init__(self, inner):
            self.inner = inner
            self.fingerprint = inner.fingerprint
            self.fp_params = inner.fp_params

        def __getattr__(self, name):  # the rest of the database interface, as the inner database has it
            return getattr(self.inner, name)

        def __len__(self):
            return len(self.inner)

        def search(self, *args, **kwargs):
            if self.armed:
                barrier.wait()  # raises BrokenBarrierError unless the other request arrives meanwhile
            return self.inner.search(*args, **kwargs)

    wrapped = Rendezvous(db)
    app = create_app(wrapped, LIMITS)
    wrapped.armed = True

    async def both():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as c:
            return await asyncio.gather(*[c.post("/api/search", json={"smiles": s, "threshold": 0.2})
                                          for s in ("CCO", "c1ccccc1O")])

    r1, r2 = asyncio.run(both())
    assert r1.status_code == r2.status_code == 200
    assert r1.json()["hits"][0]["id"] == "ethanol" and r2.json()["hits"][0]["id"] == "phenol"


# ---- `kestrel serve` ----

def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for(url, proc=None, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"the server stopped with code {proc.returncode}: {proc.stderr.read()}")
        try:
            return httpx.get(url, timeout=2)
        except httpx.TransportError:
            time.sleep(0.2)
    raise AssertionError(f"nothing answered at {url} within {timeout} s")


def test_serve_command(db_path):
    port = _free_port()
    env = child_env()
    proc = subprocess.Popen([sys.executable, "-m", "kestrel", "serve", str(db_path), "--port", str(port),
                             "--max-k", "5"], env=env, stderr=subprocess.PIPE, text=True)
    try:
        info = _wait_for(f"http://127.0.0.1:{port}/api/info", proc).json()
        assert info["molecules"] == len(MOLECULES) and info["limits"]["max_k"] == 5
        r = httpx.post(f"http://127.0.0.1:{port}/api/search", json={"smiles": "CCO", "k": 6}, timeout=30)
        assert r.status_code == 422
    finally:
        proc.terminate()
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
    assert f"running on http://127.0.0.1:{port}" in err  # loopback unless told otherwise
    assert "Traceback" not in err


def test_serve_command_errors(tmp_path):
    env = child_env()
    for args, needle in [([str(tmp_path / "missing.h5")], "missing.h5"),
                         ([str(tmp_path / "x.h5"), "--max-k", "0"], "--max-k must be at least 1"),
                         ([str(tmp_path / "x.h5"), "--port", "70000"], "--port must lie in [1, 65535]"),
                         ([str(tmp_path / "x.h5"), "--mode", "tape"], "invalid choice")]:
        r = subprocess.run([sys.executable, "-m", "kestrel", "serve", *args], env=env, capture_output=True,
                           text=True, timeout=120)
        assert r.returncode != 0
        assert needle in r.stderr and "Traceback" not in r.stderr


# ---- the page in a browser ----

def test_behind_a_proxy_prefix(db):
    """A proxy serving the page under /kestrel/ strips the prefix; the server, told the prefix, answers the
    stripped paths (page, its files, the API) and names the prefix in the API's description."""
    with ThreadServer(create_app(db, LIMITS), root_path="/kestrel") as srv:
        for path in ("", "static/app.js", "static/style.css", "api/info"):
            assert httpx.get(srv.url + path, timeout=30).status_code == 200, path
        openapi = httpx.get(srv.url + "api/openapi.json", timeout=30).json()
        assert openapi["servers"] == [{"url": "/kestrel"}]
        r = httpx.post(srv.url + "api/search", json={"smiles": "CCO", "threshold": 0.9}, timeout=30)
        assert r.json()["hits"][0]["id"] == "ethanol"


class _Unwatchable:
    """The search interface of a database without a way to tell that its file changed (as a shard set)."""

    def __init__(self, db):
        self._db = db

    def __getattr__(self, name):
        if name in ("changed", "timeout"):
            raise AttributeError(name)
        return getattr(self._db, name)

    def __len__(self):
        return len(self._db)


def test_watch_needs_a_database_that_tells_it_changed(db):
    create_app(db, LIMITS, watch=1.0)  # a one-file database can be watched
    plain = _Unwatchable(db)
    create_app(plain, LIMITS)  # and served unwatched
    with pytest.raises(ValueError, match="watch needs a database file"):
        create_app(plain, LIMITS, watch=1.0)


@pytest.mark.skipif(not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)),
                    reason="chromium and chromium-driver are not installed (scripts/setup.sh tests installs them)")
def test_page_in_browser(db, tmp_path):
    pytest.importorskip("selenium")
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

    with ThreadServer(create_app(db, LIMITS)) as srv:
        driver = browser()
        try:
            wait = WebDriverWait(driver, 60)
            driver.get(srv.url)
            wait.until(EC.text_to_be_present_in_element((By.ID, "dbinfo"), f"{len(MOLECULES)} molecules"))

            def run(smiles, threshold="0.3", k="8"):
                box = driver.find_element(By.ID, "smiles")
                box.clear()
                box.send_keys(smiles)
                for name, value in (("threshold", threshold), ("k", k)):
                    field = driver.find_element(By.ID, name)
                    field.clear()
                    field.send_keys(value)
                driver.find_element(By.ID, "go").click()
                wait.until(lambda d: d.find_element(By.ID, "status").text not in ("", "Searching…"))

            run("CC(=O)Nc1ccc(O)cc1")
            rows = driver.find_elements(By.CSS_SELECTOR, "table.hits tbody tr")
            want = brute_force("CC(=O)Nc1ccc(O)cc1", 0.3)[:8]
            assert [r.find_element(By.CSS_SELECTOR, "td.id .val").text for r in rows] == [i for i, _ in want]
            # every row on screen is drawn, in requests of at most max_depictions drawings
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "table.hits td.pic img")) == len(rows))
            pics = driver.find_elements(By.CSS_SELECTOR, "table.hits td.pic img")
            assert len(pics) == len(want) > LIMITS.max_depictions
            for img in pics:
                assert img.get_attribute("src").startswith("data:image/svg+xml;base64,")
                assert driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth", img) > 0
            query_img = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".query-card img"))
            assert driver.execute_script("return arguments[0].naturalWidth", query_img) > 0
            # markup in IDs is shown as text and never becomes an element or runs
            ids = [r.find_element(By.CSS_SELECTOR, "td.id .val").text for r in rows]
            assert HOSTILE_ID in ids and SCRIPT_ID in ids
            assert driver.find_elements(By.CSS_SELECTOR, "img[src='x'], table script") == []
            with pytest.raises(NoAlertPresentException):
                driver.switch_to.alert.text
            assert "hits in" in driver.find_element(By.ID, "status").text
            shot = Path(os.environ.get("KESTREL_SCREENSHOT", tmp_path / "search_page.png"))
            assert driver.save_screenshot(str(shot)) and shot.stat().st_size > 10_000

            # a bad SMILES is reported on the page, in words
            run("C1CC")
            status = driver.find_element(By.ID, "status")
            assert "cannot parse the SMILES 'C1CC'" in status.text and "error" in status.get_attribute("class")

            # a file of queries: one card per query, header and comment lines skipped
            qfile = tmp_path / "queries.smi"
            qfile.write_text("smiles\nCn1cnc2c1c(=O)n(C)c(=O)n2C caffeine\n# a comment\n\nCCO ethanol\n")
            driver.find_element(By.ID, "smiles").clear()
            driver.find_element(By.ID, "file").send_keys(str(qfile))
            driver.find_element(By.ID, "go").click()
            wait.until(lambda d: "2 queries" in d.find_element(By.ID, "status").text)
            cards = driver.find_elements(By.CSS_SELECTOR, ".query-card .smi")
            assert [c.text for c in cards] == ["Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CCO"]
            assert driver.find_element(By.ID, "csv").is_displayed()

            # a file with a bad line: the good queries are answered, the bad one's block says why, in its place
            bad = tmp_path / "with_bad.tsv"
            bad.write_text("id\tsmiles\npara\tCC(=O)Nc1ccc(O)cc1\nopen-ring\tC1CC\nethanol\tCCO\n")
            driver.find_element(By.ID, "file").send_keys(str(bad))
            driver.find_element(By.ID, "go").click()
            wait.until(lambda d: "3 queries" in d.find_element(By.ID, "status").text)
            assert "1 not searched" in driver.find_element(By.ID, "status").text
            cards = driver.find_elements(By.CSS_SELECTOR, "#results .query-card")
            assert ["query-error" in c.get_attribute("class") for c in cards] == [False, True, False]
            assert [c.find_element(By.CSS_SELECTOR, ".muted").text for c in cards] == [
                "Query · line 2 · para", "Query · line 3 · open-ring", "Query · line 4 · ethanol"]
            assert cards[1].find_element(By.CSS_SELECTOR, ".error").text == \
                "Not searched: RDKit cannot parse the SMILES 'C1CC'"
            tables = driver.find_elements(By.CSS_SELECTOR, "table.hits")
            ids = [[r.text for r in t.find_elements(By.CSS_SELECTOR, "td.id .val")] for t in tables]
            assert ids == [[i for i, _ in brute_force(q, 0.3)[:8]] for q in ("CC(=O)Nc1ccc(O)cc1", "CCO")]
        finally:
            driver.quit()
