"""Files kestrel writes for people to open: CSV/TSV cells that a spreadsheet would run as a formula come out as
text (the API's CSV answer and `kestrel search --format csv/tsv`), and each build, add or update run leaves the
rejects list of that run only, put in place whole. The command line runs in real processes."""
import csv
import io
import signal
import shutil
import subprocess
import sys
import time
import warnings
from pathlib import Path

import pytest
from rdkit import Chem, DataStructs
from rdkit.Chem import rdFingerprintGenerator

import kestrel
from kestrel._csv import cell
from conftest import child_env  # noqa: E402

HEADER = "number\tid\treason\tinput"

# IDs that a spreadsheet would run, or read as a number, and ones that it shows as they are
# (a stored ID never begins with a tab or carriage return: IDs are stripped; `test_cell` covers those)
FORMULA_IDS = ['=HYPERLINK("http://x","y")', "+1+2", "-3", "@SUM(A1:A2)", "=1+1", "+cmd|' /C calc'!A0"]
PLAIN_IDS = ["plain", "[bracket]", "'quoted", "a=b", "C=O"]
MOLECULES = list(zip(FORMULA_IDS + PLAIN_IDS, ["CCO", "CCN", "CCC", "CCCl", "CC(=O)O", "c1ccccc1O", "CCCO",
                                               "[NH4+]", "OCCO", "C=O", "N#N"]))


env = child_env


def run(*args, check=True):
    r = subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                       env=env(), timeout=300)
    if check:
        assert r.returncode == 0, r.stderr
    return r


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("csv") / "ids.h5"
    kestrel.build(MOLECULES, str(path), bits=1024, jobs=1, progress=False, verbose=False)
    return path


def tanimoto_all(query):
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    q = gen.GetFingerprint(Chem.MolFromSmiles(query))
    return {i: DataStructs.TanimotoSimilarity(q, gen.GetFingerprint(Chem.MolFromSmiles(s))) for i, s in MOLECULES}


def cli_csv(db_path, fmt):
    r = run("search", db_path, "CCO", "-k", "100", "--format", fmt)
    return list(csv.DictReader(io.StringIO(r.stdout), delimiter="\t" if fmt == "tsv" else ","))


def api_csv(db_path):
    pytest.importorskip("fastapi")
    from kestrel.web import create_app
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from fastapi.testclient import TestClient
    with kestrel.open(str(db_path), verbose=False) as db:
        r = TestClient(create_app(db)).post("/api/search", json={"smiles": "CCO", "threshold": 0.0,
                                                                "format": "csv"})
    assert r.status_code == 200, r.text
    return list(csv.DictReader(io.StringIO(r.text)))


@pytest.mark.parametrize("writer", ["cli csv", "cli tsv", "api csv"])
def test_formula_cells_come_out_as_text(db_path, writer):
    rows = api_csv(db_path) if writer == "api csv" else cli_csv(db_path, writer.split()[1])
    expected = tanimoto_all("CCO")
    stored = dict(MOLECULES)
    seen = set()
    for row in rows:
        assert not row["id"].startswith(("=", "+", "-", "@", "\t", "\r")), row
        original = row["id"][1:] if row["id"][:1] == "'" and row["id"][1:] in FORMULA_IDS else row["id"]
        assert original in stored, row
        seen.add(original)
        assert row["id"] == ("'" + original if original in FORMULA_IDS else original)
        # scores stay numbers; SMILES (which never start with a formula character) are untouched
        assert float(row["score"]) == pytest.approx(expected[original], abs=1e-6)
        assert row["smiles"] == stored[original]
        assert row["query"] == "CCO"
    assert seen == set(stored)


@pytest.mark.parametrize("text,written", [
    ("=1+1", "'=1+1"), ("+A1", "'+A1"), ("-2", "'-2"), ("@x", "'@x"), ("\tx", "'\tx"), ("\rx", "'\rx"),
    ("", ""), ("x=1", "x=1"), ("[Na+]", "[Na+]"), ("'", "'"), (" =1", " =1"), (0.5, 0.5), (3, 3),
])
def test_cell(text, written):
    assert cell(text) == written


# ---- rejects list per run ----

def rejects(path):
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    assert lines[0] == HEADER
    return [tuple(line.split("\t")) for line in lines[1:]]


def leftovers(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.name.endswith(".tmp"))


def test_each_run_leaves_its_own_rejects_list(tmp_path):
    db = tmp_path / "db.h5"
    default = Path(f"{db}.rejects.tsv")
    named = tmp_path / "named.tsv"
    sources = {
        "two bad": "CCO a\nC1CC bad1\nCCN b\n=X( =bad2\n",
        "clean": "CCC c\nCCCC d\n",
        "one bad": "CCCCC e\nnope f\n",
        "dup": "CCCCC e\nCCCCCC g\n",
    }
    for name, text in sources.items():
        (tmp_path / f"{name.replace(' ', '_')}.smi").write_text(text)
    src = {name: tmp_path / f"{name.replace(' ', '_')}.smi" for name in sources}

    # (command, options, expected list at the default path (None: no file), at the named path)
    steps = [
        (["build", src["two bad"], "-o", db], [],
         [("2", "bad1", "RDKit cannot parse the SMILES", "C1CC"),
          ("4", "'=bad2", "RDKit cannot parse the SMILES", "'=X(")], None),
        (["add", db, src["clean"]], [], None, None),                          # a stale list goes
        (["add", db, src["one bad"]], [], [("2", "f", "RDKit cannot parse the SMILES", "nope")], None),
        (["update", db, src["clean"]], [], None, None),
        (["add", db, src["dup"]], ["--reject-file", named],
         None, [("1", "e", "duplicate ID: already in the database", "CCCCC")]),
        (["add", db, src["clean"]], ["--reject-file", named, "--on-error", "skip"],
         None, [("1", "c", "duplicate ID: already in the database", "CCC"),
                ("2", "d", "duplicate ID: already in the database", "CCCC")]),
        (["update", db, src["clean"]], ["--reject-file", named], None, None),  # the named list goes too
    ]
    for args, options, want_default, want_named in steps:
        run(*args, *options, "-q", "-j", "1")
        assert (rejects(default) if default.exists() else None) == want_default, args
        assert (rejects(named) if named.exists() else None) == want_named, args
        assert leftovers(tmp_path) == []


def test_what_a_run_keeps_or_refuses(tmp_path):
    db = tmp_path / "db.h5"
    (tmp_path / "bad.smi").write_text("CCO a\nC1CC bad\n")
    (tmp_path / "more.smi").write_text("CCN b\nC1CC bad2\n")
    (tmp_path / "clean.smi").write_text("CCC c\n")
    run("build", tmp_path / "bad.smi", "-o", db, "-q", "-j", "1")
    before = Path(f"{db}.rejects.tsv").read_bytes()

    # a failed run leaves the last completed run's list (its database is as that run left it too)
    r = run("add", db, tmp_path / "more.smi", "--on-error", "fail", "-q", "-j", "1", check=False)
    assert r.returncode == 1 and "line/record 2" in r.stderr
    assert Path(f"{db}.rejects.tsv").read_bytes() == before
    with kestrel.open(str(db), verbose=False) as d:
        assert len(d) == 1

    # a file that is not a rejects list is never removed, even when named for the run
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    run("add", db, tmp_path / "clean.smi", "--reject-file", notes, "-q", "-j", "1")
    assert notes.read_text() == "my notes\n"

    # the source or the database named as the reject file is refused before any work
    for target in (tmp_path / "more.smi", db):
        content = Path(target).read_bytes()
        r = run("add", db, tmp_path / "more.smi", "--reject-file", target, "-q", "-j", "1", check=False)
        assert r.returncode == 1 and "kestrel: error: the reject file" in r.stderr, r.stderr
        assert Path(target).read_bytes() == content
    assert leftovers(tmp_path) == []


def test_a_killed_run_leaves_the_old_list_or_the_whole_new_one(tmp_path):
    """SIGKILL at several moments of an add that rejects every tenth line: the list at the default path is
    always the previous run's or the complete new one, never a part."""
    lines = [f"{'C' * (1 + i % 20)}O m{i}" if i % 10 else f"C1CC bad{i}" for i in range(1, 6001)]
    (tmp_path / "big.smi").write_text("\n".join(lines) + "\n")
    (tmp_path / "first.smi").write_text("CCO a\nC1CC old\n")
    base = tmp_path / "base.h5"
    run("build", tmp_path / "first.smi", "-o", base, "-q", "-j", "1")
    old = Path(f"{base}.rejects.tsv").read_bytes()

    full = tmp_path / "full.h5"
    shutil.copy(base, full)
    run("add", full, tmp_path / "big.smi", "-q", "-j", "1")
    new = Path(f"{full}.rejects.tsv").read_bytes()
    assert new.count(b"\n") == 1 + 600

    outcomes = set()
    for delay in (0.2, 0.6, 1.0, 1.6, 2.5):
        work = tmp_path / f"k{delay}"
        work.mkdir()
        db = work / "db.h5"
        shutil.copy(base, db)
        Path(f"{db}.rejects.tsv").write_bytes(old)
        p = subprocess.Popen([sys.executable, "-m", "kestrel", "add", str(db), str(tmp_path / "big.smi"), "-q",
                              "-j", "1"], env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        now = Path(f"{db}.rejects.tsv").read_bytes()
        assert now in (old, new), delay
        outcomes.add(now == new)
        # the next completed run clears what the killed one left
        (work / "one.smi").write_text("nope z\n")
        run("add", db, work / "one.smi", "-q", "-j", "1")
        assert rejects(f"{db}.rejects.tsv") == [("1", "z", "RDKit cannot parse the SMILES", "nope")]
        assert leftovers(work) == []
    assert False in outcomes  # at least one kill came before the run's end
