"""The kestrel package: building from molecule sources, every query form against a brute-force scan of RDKit's
own fingerprints, results, rejects, adding and updating.

Scores: the reference is float32(common / union). The engine computes common x float32(1 / union), which may
differ from the correctly rounded quotient by one float step, so scores are compared to one step (2 ulp of
float32 near 1) and molecules whose exact score lies within that of the threshold are left out of the
set comparison.
"""
import gzip
import json
import math
import os
from pathlib import Path

import h5py
import numpy as np
import pytest
from rdkit import Chem, DataStructs
from rdkit.Chem import MACCSkeys, rdFingerprintGenerator

import kestrel

DATA = Path(__file__).parent / "data" / "moses_300.smi"
ULP = 2.0 ** -23
QUERIES = ["CC(=O)Nc1ccc(O)cc1", "Cc1ccc(S(=O)(=O)Nc2ccccc2C(=O)O)cc1", "O=C(O)c1ccccc1"]


def fixture_molecules():
    """(id, smiles) of the fixture's good lines, first occurrence of each ID."""
    out, seen = [], set()
    for line in DATA.read_text().splitlines()[1:]:
        f = line.split()
        if len(f) == 2 and f[1] not in seen and Chem.MolFromSmiles(f[0]) is not None:
            seen.add(f[1])
            out.append((f[1], f[0]))
    return out


MOLS = fixture_molecules()


def morgan_bits(smiles, bits=2048, radius=2):
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=radius, fpSize=bits)
    return gen.GetFingerprintAsNumPy(Chem.MolFromSmiles(smiles)).astype(bool)


REF = {mid: morgan_bits(smi) for mid, smi in MOLS}


def brute(query_bits, threshold, refs=REF):
    """{id: exact score} of every molecule reaching `threshold`, plus the IDs too close to call."""
    hits, edge = {}, set()
    for mid, b in refs.items():
        common = int(np.count_nonzero(query_bits & b))
        union = int(np.count_nonzero(query_bits | b))
        exact = common / union if union else 0.0
        if abs(exact - threshold) <= 2 * ULP:
            edge.add(mid)
        elif exact >= threshold:
            hits[mid] = exact
    return hits, edge


def assert_matches(res, query_bits, threshold):
    hits, edge = brute(query_bits, threshold)
    got = {i: float(s) for i, s in zip(res["id"], res["score"]) if i not in edge}
    assert set(got) == set(hits)
    for mid, s in got.items():
        assert abs(s - float(np.float32(hits[mid]))) <= 2 * ULP, mid
    assert np.all(np.diff(res["score"]) <= 0), "best first"


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("pkg") / "moses.h5"
    summary = kestrel.build(DATA, path, jobs=2, progress=False, verbose=False)
    assert summary.added == len(MOLS)
    return path


@pytest.fixture(scope="module")
def db(db_path):
    with kestrel.open(db_path) as d:
        yield d


def query_forms(smiles, bits=2048):
    mol = Chem.MolFromSmiles(smiles)
    ebv = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=bits).GetFingerprint(mol)
    b = np.zeros(bits, np.uint8)
    DataStructs.ConvertToNumpyArray(ebv, b)
    packed = np.packbits(b)
    return {"smiles": smiles, "mol": mol, "ebv": ebv, "numpy-bool": b.astype(bool), "numpy-uint8-bits": b,
            "bytes": packed.tobytes(), "numpy-packed": packed, "text": ebv.ToBitString()}


@pytest.mark.parametrize("form", list(query_forms("CCO")))
@pytest.mark.parametrize("query", QUERIES + [MOLS[7][1]])
def test_every_query_form_matches_brute_force(db, form, query):
    q = query_forms(query)[form]
    qbits = morgan_bits(query)
    assert_matches(db.search(q, threshold=0.25), qbits, 0.25)
    top = db.top_k(q, k=5)
    hits, _ = brute(qbits, 0.0)
    best = sorted(hits.values(), reverse=True)[:5]
    np.testing.assert_allclose(top["score"], np.float32(best), atol=2 * ULP)


def test_search_many_equals_search_per_query_and_smiles_come_back(db):
    smiles_of = dict(MOLS)
    many = db.search_many(QUERIES + [MOLS[3][1]], threshold=0.2, k=7, with_smiles=True)
    assert len(many) == 4
    for q, res in zip(QUERIES + [MOLS[3][1]], many):
        one = db.search(q, threshold=0.2, k=7, with_smiles=True)
        np.testing.assert_allclose(res["score"], one["score"], atol=2 * ULP)
        # tied scores at the cut may be taken in another order
        above = one["score"] > one["score"][-1] + 2 * ULP
        assert set(one["id"][above]) <= set(res["id"])
        assert list(res["smiles"]) == [smiles_of[i] for i in res["id"]]
        assert len(res) <= 7
    assert many[3]["id"][0] == MOLS[3][0] and many[3]["score"][0] == 1.0
    assert db.search_many([], 0.5) == []


def test_results_are_structured_arrays_and_convert_to_pandas(db):
    res = db.search(MOLS[0][1], threshold=0.3, with_smiles=True)
    assert res.dtype.names == ("id", "score", "smiles")
    assert res.dtype["score"] == np.float32
    assert res[0]["id"] == MOLS[0][0] and res[0]["smiles"] == MOLS[0][1]
    plain = db.search(MOLS[0][1], threshold=0.3)
    assert plain.dtype.names == ("id", "score")
    none = db.search("C", threshold=1.0)
    assert len(none) == 0 and none.dtype.names == ("id", "score")
    frame = kestrel.to_pandas(res)
    assert list(frame.columns) == ["id", "score", "smiles"] and len(frame) == len(res)
    both = kestrel.to_pandas(db.search_many(QUERIES[:2], 0.2), queries=QUERIES[:2])
    assert list(both.columns) == ["query", "id", "score"]
    assert set(both["query"]) <= set(QUERIES[:2])
    assert db.smiles_for([MOLS[5][0], "no-such-id", MOLS[2][0]]) == [MOLS[5][1], "", MOLS[2][1]]


BAD_CALLS = [
    (lambda d: d.search("CCO", threshold=-0.1), ValueError, "threshold must lie in [0, 1]"),
    (lambda d: d.search("CCO", threshold=1.5), ValueError, "threshold must lie in [0, 1]"),
    (lambda d: d.search("CCO", threshold=math.nan), ValueError, "threshold"),
    (lambda d: d.search("CCO", threshold="0.5"), TypeError, "threshold"),
    (lambda d: d.search("CCO", k=0), ValueError, "k must be at least 1"),
    (lambda d: d.top_k("CCO", k=-3), ValueError, "k must be at least 1"),
    (lambda d: d.top_k("CCO", k=2.5), TypeError, "k must be an integer"),
    (lambda d: d.search("0" * 1024), ValueError, "1024 bits; this database holds 2048-bit"),
    (lambda d: d.search(np.zeros(1000, bool)), ValueError, "1000 bits"),
    (lambda d: d.search(np.zeros(2048, np.uint8) + 2), ValueError, "only 0 and 1"),
    (lambda d: d.search(np.zeros((2, 2048), bool)), ValueError, "one-dimensional"),
    (lambda d: d.search(np.zeros(2048, np.float64)), TypeError, "float64"),
    (lambda d: d.search(b"\x00" * 100), ValueError, "100 packed bytes"),
    (lambda d: d.search(rdFingerprintGenerator.GetMorganGenerator(fpSize=1024).GetFingerprint(
        Chem.MolFromSmiles("CCO"))), ValueError, "ExplicitBitVect of 1024 bits"),
    (lambda d: d.search("C1CC"), ValueError, "neither a SMILES RDKit can parse"),
    (lambda d: d.search(""), ValueError, "neither a SMILES"),
    (lambda d: d.search(12345), TypeError, "cannot use a int as a query"),
    (lambda d: d.search_many(["CCO", "xyz("]), ValueError, "queries[1]"),
    (lambda d: d.search_many("CCO"), TypeError, "list of queries"),
]


@pytest.mark.parametrize("call,exc,text", BAD_CALLS)
def test_bad_arguments_raise_clear_errors(db, call, exc, text):
    with pytest.raises(exc) as info:
        call(db)
    assert text in str(info.value)


def test_database_file_records_the_fingerprint_and_reopens(db_path):
    with h5py.File(db_path, "r") as f:
        params = json.loads(f.attrs["fp_params"])
        assert f["MoleculeDataTable"].shape[0] == len(MOLS)
    assert params == {"fingerprint": "morgan", "radius": 2, "fpSize": 2048, "includeChirality": False}
    db = kestrel.open(db_path, mode="disk", verbose=False)
    assert len(db) == len(MOLS)
    assert "morgan (radius=2" in repr(db) and f"{len(MOLS)} molecules" in repr(db)
    assert "mode='disk'" in repr(db)
    assert_matches(db.search(QUERIES[0], 0.2), morgan_bits(QUERIES[0]), 0.2)
    db.close()
    assert "closed" in repr(db)
    with pytest.raises(ValueError, match="closed"):
        db.search("CCO")
    with pytest.raises(FileNotFoundError):
        kestrel.open(db_path.parent / "missing.h5")
    with pytest.raises(ValueError, match="mode"):
        kestrel.open(db_path, mode="fast")


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_the_database_meets_the_interface_the_cli_and_page_use(db_path, mode):
    """count, fingerprint_params and info agree with the file as h5py reads it, in both modes (a memory-mode
    database has let go of its file by then)."""
    from kestrel._interface import SearchDatabase

    with h5py.File(db_path, "r") as f:
        params = json.loads(f.attrs["fp_params"])
        rows = f["MoleculeDataTable"].shape[0]
        store_id = f.attrs["storeId"]
    with kestrel.open(db_path, mode=mode, verbose=False) as db:
        assert isinstance(db, SearchDatabase)
        assert db.count == rows == len(MOLS)
        assert db.fingerprint_params == params
        assert db.store_id == (store_id.decode() if isinstance(store_id, bytes) else store_id)
        info = dict(db.info())
    assert info["molecules"] == f"{rows:,}" and info["file"] == str(db_path)
    assert info["stored bits"] == str(params["fpSize"]) and info["storage"] == "default"
    assert info["clustering threshold"] == "0.15"
    with pytest.raises(ValueError, match="closed"):
        db.info()


def test_build_reports_every_reject_and_refuses_duplicates(tmp_path):
    path = tmp_path / "r.h5"
    s = kestrel.build(DATA, path, jobs=1, progress=False, verbose=False)
    assert (s.read, s.added, s.rejected, s.duplicates) == (305, 300, 5, 1)
    rows = [line.split("\t") for line in Path(s.reject_file).read_text().splitlines()]
    assert rows[0] == ["number", "id", "reason", "input"]
    assert [(r[0], r[1]) for r in rows[1:]] == [("43", "MOSES_bad_valence"), ("94", "MOSES_bad_ring"),
                                               ("155", ""), ("206", "MOSES_64560"), ("257", "MOSES_bad_text")]
    assert rows[1][2] == rows[2][2] == rows[5][2] == "RDKit cannot parse the SMILES"
    assert rows[3][2] == "no ID on the line"
    assert rows[4][2] == "duplicate ID: first seen at 12" and rows[4][3] == "CCCCCCN"
    # the first occurrence of the repeated ID is the one stored
    with kestrel.open(path, verbose=False) as d:
        assert d.smiles_for(["MOSES_64560"]) == [dict(MOLS)["MOSES_64560"]]
    assert "5 rejected (1 duplicate IDs)" in str(s)


def test_on_error_fail_stops_and_leaves_no_file(tmp_path):
    path = tmp_path / "f.h5"
    with pytest.raises(kestrel.BuildError, match=r"line/record 43 \(ID 'MOSES_bad_valence'\): RDKit cannot parse"):
        kestrel.build(DATA, path, on_error="fail", jobs=2, progress=False, verbose=False)
    assert list(tmp_path.iterdir()) == []
    # an existing database survives a failed rebuild
    kestrel.build(MOLS[:5], path, progress=False, verbose=False)
    with pytest.raises(kestrel.BuildError):
        kestrel.build([("x", "CCO"), ("y", "C(")], path, on_error="fail", overwrite=True, progress=False,
                      verbose=False)
    with kestrel.open(path, verbose=False) as d:
        assert len(d) == 5


def test_sources_smi_csv_tsv_gzip_sdf_and_mols_give_the_same_database(tmp_path):
    mols = MOLS[:40]
    (tmp_path / "a.csv").write_text("name,SMILES\n" + "".join(f"{i},{s}\n" for i, s in mols))
    with gzip.open(tmp_path / "a.tsv.gz", "wt") as f:
        f.write("smiles\tweight\tcode\n" + "".join(f"{s}\t1.0\t{i}\n" for i, s in mols))
    with gzip.open(tmp_path / "a.smi.gz", "wt") as f:
        f.write("".join(f"{s}\t{i}\n" for i, s in mols))
    w = Chem.SDWriter(str(tmp_path / "a.sdf"))
    for i, s in mols:
        m = Chem.MolFromSmiles(s)
        m.SetProp("_Name", i)
        m.SetProp("corp_id", "C-" + i)
        w.write(m)
    w.close()
    named = []
    for i, s in mols:
        m = Chem.MolFromSmiles(s)
        m.SetProp("_Name", i)
        named.append(m)
    cases = [(tmp_path / "a.csv", {}, ""), (tmp_path / "a.tsv.gz", {"id_column": "code"}, ""),
             (tmp_path / "a.smi.gz", {}, ""), (tmp_path / "a.sdf", {}, ""),
             (tmp_path / "a.sdf", {"id_column": "corp_id"}, "C-"), (named, {}, ""),
             ([(i, Chem.MolFromSmiles(s)) for i, s in mols], {}, "")]
    q = morgan_bits(QUERIES[0])
    for k, (source, options, prefix) in enumerate(cases):
        path = tmp_path / f"db{k}.h5"
        s = kestrel.build(source, path, jobs=1, progress=False, verbose=False, **options)
        assert (s.added, s.rejected) == (40, 0), source
        with kestrel.open(path, verbose=False) as d:
            res = d.search(QUERIES[0], 0.1)
            hits, edge = brute(q, 0.1, {i: REF[i] for i, _ in mols})
            assert set(res["id"]) - {prefix + i for i in edge} == {prefix + i for i in hits}, source
            assert d.smiles_for([prefix + mols[0][0]])[0] != ""


def test_unreadable_sources_raise(tmp_path):
    (tmp_path / "x.csv").write_text("a,b\nCCO,1\n")
    (tmp_path / "x.dat").write_text("CCO 1\n")
    with pytest.raises(kestrel.BuildError, match="no 'smiles' column"):
        kestrel.build(tmp_path / "x.csv", tmp_path / "x.h5", progress=False, verbose=False)
    with pytest.raises(kestrel.BuildError, match="unknown file type"):
        kestrel.build(tmp_path / "x.dat", tmp_path / "x.h5", progress=False, verbose=False)
    with pytest.raises(FileNotFoundError):
        kestrel.build(tmp_path / "none.smi", tmp_path / "x.h5", progress=False, verbose=False)
    with pytest.raises(TypeError, match="source item 2"):
        kestrel.build([("a", "CCO"), 5], tmp_path / "x.h5", progress=False, verbose=False)
    with pytest.raises(ValueError, match="unknown fingerprint"):
        kestrel.build([("a", "CCO")], tmp_path / "x.h5", fingerprint="ecfp9000")
    assert not (tmp_path / "x.h5").exists()


def _reference_bits(kind, smiles):
    mol = Chem.MolFromSmiles(smiles)
    g = rdFingerprintGenerator
    gens = {"morgan": g.GetMorganGenerator(radius=3, fpSize=1024),
            "featmorgan": g.GetMorganGenerator(radius=3, fpSize=1024,
                                               atomInvariantsGenerator=g.GetMorganFeatureAtomInvGen()),
            "rdkit": g.GetRDKitFPGenerator(fpSize=1024),
            "atompair": g.GetAtomPairGenerator(fpSize=1024),
            "torsion": g.GetTopologicalTorsionGenerator(fpSize=1024)}
    if kind == "maccs":
        return np.array([c == "1" for c in MACCSkeys.GenMACCSKeys(mol).ToBitString()])
    return gens[kind].GetFingerprintAsNumPy(mol).astype(bool)


@pytest.mark.parametrize("kind", ["morgan", "featmorgan", "rdkit", "atompair", "torsion", "maccs"])
def test_fingerprint_kinds_are_recorded_and_queries_made_the_same_way(tmp_path, kind):
    mols = MOLS[:60]
    path = tmp_path / f"{kind}.h5"
    sizes = {} if kind == "maccs" else {"bits": 1024}
    kestrel.build(mols, path, fingerprint=kind, radius=3, jobs=1, progress=False, verbose=False, **sizes)
    refs = {i: _reference_bits(kind, s) for i, s in mols}
    with kestrel.open(path, verbose=False) as d:
        assert d.fingerprint.kind == kind
        assert d.bits == (167 if kind == "maccs" else 1024)
        for q in (QUERIES[1], mols[9][1]):
            qb = _reference_bits(kind, q)
            res = d.search(q, threshold=0.4)
            hits, edge = brute(qb, 0.4, refs)
            assert set(res["id"]) - edge == set(hits)
        # a query given as the kind's own bits (167 for MACCS keys) is accepted too
        assert d.search(_reference_bits(kind, mols[9][1]), 1.0)["id"][0] == mols[9][0]


def test_add_refuses_stored_ids_and_update_replaces(tmp_path, capfd):
    path = tmp_path / "u.h5"
    kestrel.build(MOLS[:20], path, jobs=1, progress=False, verbose=False)
    with kestrel.open(path) as d:
        s = d.add(MOLS[15:30], jobs=1, progress=False)
        assert (s.added, s.duplicates, s.rejected) == (10, 5, 5)
        assert len(d) == 30
        assert d.search(MOLS[25][1], 1.0)["id"][0] == MOLS[25][0]
        # MOLS[0] now has another molecule; a new ID comes in too
        s = d.update([(MOLS[0][0], "c1ccncc1"), ("new-1", "CCCCO")], jobs=1, progress=False)
        assert (s.updated, s.added) == (1, 1)
        assert len(d) == 31
        assert d.smiles_for([MOLS[0][0], "new-1"]) == ["c1ccncc1", "CCCCO"]
        assert d.search("c1ccncc1", 1.0)["id"].tolist() == [MOLS[0][0]]
        assert MOLS[0][0] not in d.search(MOLS[0][1], 0.99)["id"]
    # a new ID in an update is not news worth a warning; progress lines go to logging, not the terminal
    assert capfd.readouterr() == ("", "")
def test_verbose_false_prints_nothing(tmp_path, capfd):
    path = tmp_path / "q.h5"
    kestrel.build(MOLS[:10], path, jobs=1, progress=False, verbose=False)
    with kestrel.open(path, verbose=False) as d:
        d.search("CCO", 0.1, with_smiles=True)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def _stub_names(path):
    import ast

    tree = ast.parse(Path(path).read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, {n.name: {m.name for m in n.body if isinstance(m, ast.FunctionDef)}
                   for n in tree.body if isinstance(n, ast.ClassDef)}


def test_type_stubs_declare_every_public_name():
    import kestrelLib

    root = Path(__file__).resolve().parent.parent
    names, classes = _stub_names(root / "python" / "kestrel" / "__init__.pyi")
    assert set(kestrel.__all__) <= names
    public = {m for m in vars(kestrel.Database) if not m.startswith("_") or m in ("__enter__", "__exit__", "__len__")}
    assert public - {"engine"} <= classes["Database"] | {"bits"}
    names, classes = _stub_names(root / "src" / "kestrel" / "python" / "kestrelLib.pyi")
    assert {n for n in dir(kestrelLib) if not n.startswith("_")} <= names
    for cls in ("FingerprintStore", "FPSearchEngineBase"):
        members = {m for m in vars(getattr(kestrelLib, cls)) if not m.startswith("__") and "pybind11" not in m}
        assert members <= classes[cls], cls
    assert (root / "python" / "kestrel" / "py.typed").exists()
