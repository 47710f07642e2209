"""`kestrel search --queries` in real processes, on a query file of each kind the build reads (.smi, .csv with
named columns, .tsv, .sdf, .smi.gz), each with bad lines or records: the good queries' hits (brute force) are
written under their IDs, each bad one is named on standard error with its line or record number, its ID and
the reason, listed by --errors and in its place in JSON output, and the status is 3; --on-error fail stops at
the first with status 1 and writes nothing."""
import csv
import gzip
import io
import json

import numpy as np
import pytest
from rdkit import Chem

import kestrel
from test_cli import run
from test_package import MOLS, REF, ULP, brute, morgan_bits

SUBSET = MOLS[:80]
REFS = {mid: REF[mid] for mid, _ in SUBSET}
PARA, MEMBER, ACID = "CC(=O)Nc1ccc(O)cc1", MOLS[5][1], "O=C(O)c1ccccc1"
BITS_TEXT = "".join("1" if b else "0" for b in morgan_bits(ACID))   # a 0/1 fingerprint text as a query


def _sdf(records):
    """An SDF of (title, SMILES or a raw molblock) records."""
    out = []
    for title, what in records:
        if "\n" in what:
            out.append(what)
        else:
            mol = Chem.MolFromSmiles(what)
            mol.SetProp("_Name", title)
            out.append(Chem.MolToMolBlock(mol))
        out.append("$$$$\n")
    return "".join(out)


BROKEN_RECORD = "broken\n  made by hand\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\nM  END\n"
EMPTY_RECORD = "empty\n  made by hand\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n"

# name: (file name, content, extra options, good queries as (name in the results, SMILES),
#        bad ones as (where, number, ID, what the reason says))
CASES = {
    "smi": ("q.smi",
            f"smiles id\n{PARA} para\nC1CC open-ring\n{MEMBER} member\n{'C' * 4000} too-long\n{ACID}\n"
            f"{BITS_TEXT} bits\n",
            ["--max-line-bytes", "3000"],
            [("para", PARA), ("member", MEMBER), (ACID, ACID), ("bits", ACID)],
            [("line", 3, "open-ring", "'C1CC' is neither a SMILES RDKit can parse"),
             ("line", 5, "", "line longer than 3,000 bytes")]),
    "csv": ("q.csv",
            f"name,note,structure\npara,\"a, b\",{PARA}\nnothing,x,\nbad,y,xyz(\nmember,z,{MEMBER}\n",
            ["--smiles-column", "structure", "--id-column", "name"],
            [("para", PARA), ("member", MEMBER)],
            [("line", 3, "nothing", "no SMILES on the line"),
             ("line", 4, "bad", "'xyz(' is neither a SMILES RDKit can parse")]),
    "tsv": ("q.tsv",
            f"smiles\tid\n{PARA}\tpara\nC(\tbad\n{ACID}\tacid\n",
            [],
            [("para", PARA), ("acid", ACID)],
            [("line", 3, "bad", "'C(' is neither a SMILES RDKit can parse")]),
    "sdf": ("q.sdf",
            _sdf([("para", PARA), ("broken", BROKEN_RECORD), ("", MEMBER), ("empty", EMPTY_RECORD),
                  ("acid", ACID)]),
            [],
            [("para", PARA), (Chem.MolToSmiles(Chem.MolFromSmiles(MEMBER)), MEMBER), ("acid", ACID)],
            [("record", 2, "broken", "RDKit cannot read the record's molecule"),
             ("record", 4, "empty", "the molecule has no atoms")]),
    "smi.gz": ("q.smi.gz",
               f"{PARA} para\nC1CC open-ring\n{MEMBER} member\n",
               [],
               [("para", PARA), ("member", MEMBER)],
               [("line", 2, "open-ring", "'C1CC' is neither a SMILES RDKit can parse")]),
}


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("qcli") / "mols.h5"
    kestrel.build(SUBSET, path, jobs=1, progress=False, verbose=False)
    return path


def _write(tmp_path, name, content):
    path = tmp_path / name
    data = content.encode()
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    return path


def _assert_top(rows, smiles, k):
    """rows: (id, score) of one query, best first: the k best of a brute-force scan."""
    hits, _ = brute(morgan_bits(smiles), 0.0, REFS)
    np.testing.assert_allclose([s for _, s in rows], sorted(hits.values(), reverse=True)[:k], atol=5e-7 + 2 * ULP)
    for mid, s in rows:
        assert abs(s - hits[mid]) <= 5e-7 + 2 * ULP, mid


@pytest.mark.parametrize("kind", list(CASES))
def test_bad_queries_are_skipped_and_named(db, tmp_path, kind):
    name, content, options, good, bad = CASES[kind]
    qfile = _write(tmp_path, name, content)
    out, errors = tmp_path / "hits.tsv", tmp_path / "errors.tsv"
    r = run("search", db, "--queries", qfile, "-k", "3", "-o", out, "--errors", errors, *options)
    assert r.returncode == 3, r.stderr
    assert r.stdout == ""
    lines = r.stderr.strip().splitlines()
    assert lines[-1] == f"kestrel: {len(bad)} of {len(good) + len(bad)} queries skipped"
    assert len(lines) == len(bad) + 1
    for line, (where, number, qid, reason) in zip(lines, bad):
        head = f"kestrel: skipped query at {where} {number}" + (f" ({qid})" if qid else "") + ": "
        assert line.startswith(head) and reason in line, line
    rows = list(csv.reader(io.StringIO(out.read_text()), delimiter="\t"))
    assert rows[0] == ["query", "id", "score", "smiles"]
    assert [q for q, *_ in rows[1:]] == [n for n, _ in good for _ in range(3)]
    smiles_of = dict(SUBSET)
    for j, (qname, smiles) in enumerate(good):
        block = rows[1 + 3 * j: 4 + 3 * j]
        _assert_top([(i, float(s)) for _, i, s, _ in block], smiles, 3)
        assert all(smi == smiles_of[i] for _, i, _, smi in block)
    listed = list(csv.reader(io.StringIO(errors.read_text()), delimiter="\t"))
    assert listed[0] == ["where", "number", "id", "reason"]
    assert [tuple(row[:3]) for row in listed[1:]] == [(w, str(n), i) for w, n, i, _ in bad]
    assert all(reason in row[3] for row, (*_, reason) in zip(listed[1:], bad))


def test_json_keeps_each_error_in_its_place_and_arguments_come_first(db, tmp_path):
    name, content, options, good, bad = CASES["smi"]
    qfile = _write(tmp_path, name, content)
    r = run("search", db, "CCO", "C1CC(", "--queries", qfile, "-k", "2", "--format", "json", "--no-smiles",
            *options)
    assert r.returncode == 3, r.stderr
    doc = json.loads(r.stdout)
    assert [(q["query"], "error" in q) for q in doc] == [
        ("CCO", False), ("C1CC(", True), ("para", False), ("open-ring", True), ("member", False), ("", True),
        (ACID, False), ("bits", False)]
    assert doc[1]["argument"] == 2 and "neither a SMILES" in doc[1]["error"] and doc[1]["hits"] == []
    assert doc[3]["line"] == 3 and doc[5]["line"] == 5 and "longer than 3,000 bytes" in doc[5]["error"]
    for q, smiles in ((doc[0], "CCO"), (doc[2], PARA), (doc[7], ACID)):
        assert set(q) == {"query", "hits"} and all(set(h) == {"id", "score"} for h in q["hits"])
        _assert_top([(h["id"], h["score"]) for h in q["hits"]], smiles, 2)
    assert "kestrel: skipped query at argument 2 (C1CC(): " in r.stderr


@pytest.mark.parametrize("kind,message", [
    ("smi", "kestrel: error: query at line 3 (open-ring): 'C1CC' is neither a SMILES"),
    ("csv", "kestrel: error: query at line 3 (nothing): no SMILES on the line"),
    ("sdf", "kestrel: error: query at record 2 (broken): RDKit cannot read the record's molecule"),
])
def test_on_error_fail_stops_at_the_first_bad_query(db, tmp_path, kind, message):
    name, content, options, _, _ = CASES[kind]
    qfile = _write(tmp_path, name, content)
    out = tmp_path / "hits.tsv"
    r = run("search", db, "--queries", qfile, "-o", out, "--on-error", "fail", *options)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines() == [r.stderr.strip()] and r.stderr.startswith(message), r.stderr
    assert not out.exists()


@pytest.mark.parametrize("content,options,message", [
    ("a,b\nCCO,1\n", [], "has no 'smiles' column"),
    ("smiles,id\nCCO,1\n", ["--smiles-column", "structure"], "no SMILES column 'structure'"),
    ("smiles,id\nCCO,1\n", ["--max-line-bytes", "0"], "--max-line-bytes must be at least 1"),
])
def test_an_unreadable_query_file_is_one_error(db, tmp_path, content, options, message):
    qfile = _write(tmp_path, "q.csv", content)
    r = run("search", db, "--queries", qfile, *options)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("kestrel: error: ") and message in r.stderr, r.stderr
    r = run("search", db, "CCO", "--id-column", "name")
    assert r.returncode == 1 and "apply to a --queries file" in r.stderr


def test_help_tells_the_exit_status():
    r = run("search", "--help")
    assert r.returncode == 0
    text = " ".join(r.stdout.split())
    assert "Exit status: 0 when every query was answered; 3 when some queries were skipped" in text
