"""The `kestrel` command line, run as `python -m kestrel` in subprocesses on the MOSES fixture: build with its
reject file, search in every output format against brute force on RDKit fingerprints, info, add, update, and
one clear error line (no traceback, non-zero status) for each kind of bad input."""
import csv
import io
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from test_package import DATA, MOLS, REF, ULP, brute, morgan_bits
from conftest import child_env  # noqa: E402



def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                          env=child_env(), cwd=cwd, timeout=300)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    db = d / "moses.h5"
    r = run("build", DATA, "-o", db, "--jobs", "2", "--quiet")
    assert r.returncode == 0, r.stderr
    return db, r


def test_build_summary_and_reject_file(built):
    db, r = built
    assert r.stdout == ""
    assert r.stderr.strip() == (f"{db}: 305 read, 300 added, 5 rejected (1 duplicate IDs) in "
                                f"{r.stderr.split(' in ')[1].split(' s;')[0]} s; rejects listed in {db}.rejects.tsv")
    lines = Path(f"{db}.rejects.tsv").read_text().splitlines()
    assert lines == ["number\tid\treason\tinput",
                     "43\tMOSES_bad_valence\tRDKit cannot parse the SMILES\tC1CC(=O)N1C(C)(C)(C)(C)C",
                     "94\tMOSES_bad_ring\tRDKit cannot parse the SMILES\tc1ccccc",
                     "155\t\tno ID on the line\tCCO",
                     "206\tMOSES_64560\tduplicate ID: first seen at 12\tCCCCCCN",
                     "257\tMOSES_bad_text\tRDKit cannot parse the SMILES\tnot_a_smiles"]


def parse(fmt, text):
    if fmt == "json":
        return [(q["query"], h["id"], h["score"], h["smiles"]) for q in json.loads(text) for h in q["hits"]]
    rows = list(csv.reader(io.StringIO(text), delimiter="\t" if fmt == "tsv" else ","))
    assert rows[0] == ["query", "id", "score", "smiles"]
    return [(q, i, float(s), smi) for q, i, s, smi in rows[1:]]


@pytest.mark.parametrize("fmt", ["tsv", "csv", "json"])
def test_search_formats_match_brute_force(built, tmp_path, fmt):
    db, _ = built
    smiles_of = dict(MOLS)
    queries = ["CC(=O)Nc1ccc(O)cc1", MOLS[20][1]]
    r = run("search", db, *queries, "-t", "0.3", "--format", fmt)
    assert r.returncode == 0, r.stderr
    rows = parse(fmt, r.stdout)
    tol = 2 * ULP if fmt == "json" else 5e-7 + 2 * ULP
    for q in queries:
        hits, edge = brute(morgan_bits(q), 0.3)
        got = {i: s for qq, i, s, _ in rows if qq == q and i not in edge}
        assert set(got) == set(hits)
        for i, s in got.items():
            assert abs(s - float(np.float32(hits[i]))) <= tol
    assert all(smi == smiles_of[i] for _, i, _, smi in rows)


def test_search_queries_file_top_k_output_file_and_times(built, tmp_path):
    db, _ = built
    qfile = tmp_path / "q.smi"
    qfile.write_text("smiles name\nCC(=O)Nc1ccc(O)cc1 paracetamol\n\n" + MOLS[4][1] + " member\n")
    out = tmp_path / "hits.tsv"
    r = run("search", db, "--queries", qfile, "-k", "3", "-o", out, "--times", "--mode", "disk")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert r.stderr.startswith("open ") and "2 queries searched as one batch" in r.stderr
    rows = parse("tsv", out.read_text())
    assert [q for q, *_ in rows] == ["paracetamol"] * 3 + ["member"] * 3
    assert rows[3][1] == MOLS[4][0] and rows[3][2] == 1.0
    hits, _ = brute(morgan_bits("CC(=O)Nc1ccc(O)cc1"), 0.0)
    best = sorted(hits.values(), reverse=True)[:3]
    np.testing.assert_allclose([s for _, _, s, _ in rows[:3]], best, atol=1e-6)


def test_info_add_update(built, tmp_path):
    db, _ = built
    copy = tmp_path / "c.h5"
    copy.write_bytes(db.read_bytes())
    r = run("info", copy)
    assert r.returncode == 0, r.stderr
    info = dict(line.split(None, 1) if not line.startswith(("max ID", "stored bits", "clustering"))
                else line.rsplit(None, 1) for line in r.stdout.splitlines())
    assert info["molecules"] == "300"
    assert info["fingerprint"] == "morgan (radius=2, includeChirality=False, 2048 bits)"
    more = tmp_path / "more.smi"
    more.write_text(f"CCCCO new-1\n{MOLS[0][1]} {MOLS[0][0]}\nC( bad\n")
    r = run("add", copy, more, "--quiet", "--jobs", "1")
    assert r.returncode == 0, r.stderr
    assert "3 read, 1 added, 2 rejected (1 duplicate IDs)" in r.stderr
    upd = tmp_path / "upd.smi"
    upd.write_text(f"c1ccncc1 {MOLS[0][0]}\n")
    r = run("update", copy, upd, "--quiet", "--jobs", "1")
    assert r.returncode == 0 and "1 updated" in r.stderr, r.stderr
    r = run("search", copy, "c1ccncc1", "-t", "1")
    assert parse("tsv", r.stdout) == [("c1ccncc1", MOLS[0][0], 1.0, "c1ccncc1")]
    assert "molecules             301" in run("info", copy).stdout


@pytest.mark.parametrize("args,message", [
    (["search", "{db}", "C1CC", "--on-error", "fail"],
     "query at argument 1 (C1CC): 'C1CC' is neither a SMILES RDKit can parse"),
    (["search", "{db}", "CCO", "-t", "2"], "threshold must lie in [0, 1], got 2.0"),
    (["search", "{db}", "CCO", "-k", "0"], "k must be at least 1, got 0"),
    (["search", "{db}", "CCO", "0101", "--on-error", "fail"],
     "query at argument 2 (0101): a 0/1 text of 4 bits; this database holds 2048-bit fingerprints"),
    (["search", "{db}"], "no query: give SMILES after the database or --queries FILE"),
    (["search", "{db}", "--queries", "{tmp}/none.smi"], "cannot read queries from"),
    (["search", "{tmp}/none.h5", "CCO"], "no database file at"),
    (["search", "{tmp}/junk.h5", "CCO"], "error: "),
    (["build", "{tmp}/none.smi", "-o", "{tmp}/x.h5"], "no such file:"),
    (["build", "{tmp}/mols.dat", "-o", "{tmp}/x.h5"], "unknown file type"),
    (["build", "{tmp}/nosmiles.csv", "-o", "{tmp}/x.h5"], "has no 'smiles' column"),
    (["build", "{data}", "-o", "{tmp}/x.h5", "--on-error", "fail", "-q"],
     "line/record 43 (ID 'MOSES_bad_valence'): RDKit cannot parse the SMILES"),
    (["build", "{data}", "-o", "{tmp}/x.h5", "--fp", "maccs", "--bits", "1024", "-q"], "MACCS keys have 167 bits"),
    (["build", "{data}", "-o", "{tmp}/x.h5", "--jobs", "0"], "jobs must be an integer of at least 1"),
    (["build", "{data}", "-o", "{tmp}/nodir/x.h5", "-q"], "no such directory"),
])
def test_errors_print_one_line_and_fail(built, tmp_path, args, message):
    db, _ = built
    (tmp_path / "mols.dat").write_text("CCO 1\n")
    (tmp_path / "nosmiles.csv").write_text("a,b\nCCO,1\n")
    (tmp_path / "junk.h5").write_bytes(b"not an hdf5 file" * 10)
    r = run(*[a.format(db=db, tmp=tmp_path, data=DATA) for a in args])
    assert r.returncode == 1
    assert r.stdout == ""
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kestrel: error: "), r.stderr
    assert message in lines[0]
    assert not (tmp_path / "x.h5").exists()


def test_help_everywhere():
    for sub in ([], ["build"], ["search"], ["info"], ["add"], ["update"]):
        r = run(*sub, "--help")
        assert r.returncode == 0 and r.stdout.startswith("usage: kestrel"), sub
    r = run("frobnicate")
    assert r.returncode == 2 and "invalid choice" in r.stderr


# ---- Tversky similarity (--tversky A,B)

def tversky_brute(query_bits, alpha, beta, refs=REF):
    """{id: score} of every stored molecule by c / (c + alpha (a - c) + beta (b - c)), in float64."""
    ids = list(refs)
    fps = np.stack([refs[i] for i in ids])
    c = np.count_nonzero(fps & query_bits, axis=1).astype(float)
    a = float(np.count_nonzero(query_bits))
    b = np.count_nonzero(fps, axis=1).astype(float)
    den = c + alpha * (a - c) + beta * (b - c)
    return dict(zip(ids, np.divide(c, den, out=np.zeros_like(c), where=c > 0).tolist()))


TVERSKY = [(" 1 , 0 ", 1.0, 0.0), ("0,1", 0.0, 1.0), ("0.5,0.5", 0.5, 0.5), ("0.9,0.1", 0.9, 0.1),
           ("2,0.5", 2.0, 0.5)]


@pytest.mark.parametrize("text,alpha,beta", TVERSKY)
def test_tversky_search_matches_brute_force(built, tmp_path, text, alpha, beta):
    db, _ = built
    queries = ["CC(=O)Nc1ccc(O)cc1", MOLS[20][1]]   # one outside the database, one stored (it scores 1 itself)
    # threshold search, queries on the command line, JSON output that names the similarity
    r = run("search", db, *queries, "-t", "0.4", "--tversky", text, "--format", "json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert [(q["query"], q["similarity"], q["alpha"], q["beta"]) for q in doc] == \
        [(q, "tversky", alpha, beta) for q in queries]
    found = 0
    for q, res in zip(queries, doc):
        want = tversky_brute(morgan_bits(q), alpha, beta)
        got = {h["id"]: h["score"] for h in res["hits"]}
        assert set(got) - {i for i, s in want.items() if abs(s - 0.4) <= 1e-6} == \
            {i for i, s in want.items() if s >= 0.4 + 1e-6}
        for i, s in got.items():
            assert abs(s - want[i]) <= 2 * ULP
        found += len(got)
    assert found > 1
    # top-k from a query file, in disk mode, TSV output; --times names the similarity
    qfile = tmp_path / "q.smi"
    qfile.write_text("".join(f"{q} q{n}\n" for n, q in enumerate(queries)))
    r = run("search", db, "--queries", qfile, "-k", "5", f"--tversky={text}", "--mode", "disk", "--times")
    assert r.returncode == 0, r.stderr
    assert f"; Tversky (alpha {alpha:g}, beta {beta:g})" in r.stderr
    rows = parse("tsv", r.stdout)
    for n, q in enumerate(queries):
        mine = [(i, s) for qq, i, s, _ in rows if qq == f"q{n}"]
        want = sorted(tversky_brute(morgan_bits(q), alpha, beta).items(), key=lambda t: -t[1])
        np.testing.assert_allclose([s for _, s in mine], [s for _, s in want[:5]], atol=5e-7 + 2 * ULP)
        cut = want[4][1]
        assert {i for i, s in want if s > cut + 1e-6} <= {i for i, _ in mine}


def test_tanimoto_output_is_unchanged_by_tversky_1_1(built):
    db, _ = built
    plain = run("search", db, "CC(=O)Nc1ccc(O)cc1", "-t", "0.3", "--format", "json")
    same = run("search", db, "CC(=O)Nc1ccc(O)cc1", "-t", "0.3", "--format", "json", "--tversky", "1,1")
    assert plain.returncode == same.returncode == 0, plain.stderr + same.stderr
    assert same.stdout == plain.stdout
    assert [set(q) for q in json.loads(plain.stdout)] == [{"query", "hits"}]


@pytest.mark.parametrize("args,message", [
    (["--tversky=1"], "give two weights as A,B"),
    (["--tversky=1,2,3"], "give two weights as A,B"),
    (["--tversky="], "give two weights as A,B"),
    (["--tversky=a,b"], "alpha 'a' is not a number"),
    (["--tversky=1,"], "beta '' is not a number"),
    (["--tversky=1_0,1"], "alpha '1_0' is not a number"),
    (["--tversky=nan,1"], "alpha 'nan' is not a number"),
    (["--tversky=1,inf"], "beta 'inf' is not a number"),
    (["--tversky=1e999,1"], "alpha '1e999' is too large"),
    (["--tversky=-1,1"], "alpha must be 0 or more, got '-1'"),
    (["--tversky=0.5,-0.1"], "beta must be 0 or more, got '-0.1'"),
    (["--tversky=0,0.0"], "alpha and beta must not both be 0"),
    (["--tversky", "-1,1"], "argument --tversky: expected one argument"),
])
def test_bad_tversky_weights_are_a_command_line_error(built, args, message):
    db, _ = built
    r = run("search", db, "CCO", *args)
    assert r.returncode == 2
    assert r.stdout == "" and "Traceback" not in r.stderr
    errors = [line for line in r.stderr.splitlines() if "error:" in line]
    assert errors == [errors[0]] and errors[0].startswith("kestrel search: error: argument --tversky")
    assert message in errors[0]
