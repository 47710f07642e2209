"""Batches with bad queries in the package: `search_many(on_error="skip")` answers every good query as `search`
does (checked against a brute-force scan), gives each bad one an empty result in its place and lists it in
`.errors`; the default still stops at the first bad query, naming its index and ID; a sharded database on a
local Ray answers the same batch the same way."""
import faulthandler
import os

import numpy as np
import pytest
from rdkit import Chem

import kestrel
from kestrel import distributed as dist
from test_package import MOLS, REF, ULP, brute, morgan_bits

SUBSET = MOLS[:80]
GOOD = ["CC(=O)Nc1ccc(O)cc1", MOLS[5][1], "O=C(O)c1ccccc1"]
# (query, its ID, what the reason says); None as the reason: a good query
BATCH = [
    (GOOD[0], "para", None),
    ("C1CC", "open-ring", "'C1CC' is neither a SMILES RDKit can parse"),
    (MOLS[5][1], None, None),
    ("", "blank", "'' is neither a SMILES"),
    (Chem.Mol(), "no-atoms", "the molecule has no atoms"),
    (np.zeros(100, bool), "short-bits", "100 bits; this database holds 2048-bit fingerprints"),
    ({"smiles": "CCO"}, None, "cannot use a dict as a query"),
    ("0101", "text", "a 0/1 text of 4 bits"),
    (Chem.MolFromSmiles(GOOD[2]), "acid", None),
]
REFS = {mid: REF[mid] for mid, _ in SUBSET}


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("queries") / "mols.h5"
    kestrel.build(SUBSET, path, jobs=1, progress=False, verbose=False)
    return path


def _check_batch(res, with_smiles, k=4):
    """The batch's answers: brute force for each good query, an empty array for each bad one."""
    assert isinstance(res, kestrel.SearchResults) and len(res) == len(BATCH)
    smiles_of = dict(SUBSET)
    good_smiles = {0: GOOD[0], 2: MOLS[5][1], 8: GOOD[2]}
    for i, (query, qid, reason) in enumerate(BATCH):
        assert res[i].dtype.names == (("id", "score", "smiles") if with_smiles else ("id", "score")), i
        if reason is not None:
            assert len(res[i]) == 0, i
            continue
        hits, _ = brute(morgan_bits(good_smiles[i]), 0.0, REFS)
        best = sorted(hits.values(), reverse=True)[:k]
        np.testing.assert_allclose(res[i]["score"], np.float32(best), atol=2 * ULP)
        for mid, s in zip(res[i]["id"], res[i]["score"]):
            assert abs(float(s) - hits[mid]) <= 2 * ULP
        if with_smiles:
            assert [str(s) for s in res[i]["smiles"]] == [smiles_of[m] for m in res[i]["id"]]
    bad = [(i, qid, reason) for i, (_, qid, reason) in enumerate(BATCH) if reason is not None]
    assert [(e.index, e.query) for e in res.errors] == [(i, qid if qid is not None else "dict") for i, qid, _ in bad]
    for e, (_, _, reason) in zip(res.errors, bad):
        assert reason in e.reason and not e.reason.startswith("queries["), e


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("with_smiles", [False, True])
def test_skip_answers_the_good_queries_and_lists_the_bad(db_path, mode, with_smiles):
    with kestrel.open(db_path, mode=mode, verbose=False) as db:
        res = db.search_many([q for q, _, _ in BATCH], threshold=0.0, k=4, with_smiles=with_smiles,
                             on_error="skip", ids=[i for _, i, _ in BATCH])
        _check_batch(res, with_smiles)
        # without IDs an error names the query by its text
        plain = db.search_many(["CCO", "C1CC"], 0.5, on_error="skip")
        assert plain.errors == [kestrel.QueryError(1, "C1CC", plain.errors[0].reason)]
        assert [list(r["id"]) for r in plain] == [list(db.search("CCO", 0.5)["id"]), []]


def test_fail_names_the_index_and_id_of_the_first_bad_query(db_path):
    with kestrel.open(db_path, verbose=False) as db:
        with pytest.raises(ValueError, match=r"^queries\[1\] \(open-ring\): 'C1CC' is neither"):
            db.search_many([q for q, _, _ in BATCH], 0.5, ids=[i for _, i, _ in BATCH])
        with pytest.raises(ValueError, match=r"^queries\[2\]: '' is neither"):
            db.search_many(["CCO", "CCN", ""], 0.5)
        for bad in [dict(on_error="ignore"), dict(ids=["a"])]:
            with pytest.raises(ValueError, match="on_error must be|ids holds 1 IDs for 2 queries"):
                db.search_many(["CCO", "CCN"], 0.5, **bad)
        # a batch of nothing but bad queries still answers, with nothing but errors
        res = db.search_many(["C1CC", "(("], 0.5, on_error="skip")
        assert [len(r) for r in res] == [0, 0] and [e.index for e in res.errors] == [0, 1]


@pytest.mark.skipif(os.environ.get("KESTREL_SANITIZED") == "1", reason="Ray cannot run with the ASan runtime")
def test_a_sharded_database_skips_the_same_queries(db_path, tmp_path):
    pytest.importorskip("ray")
    manifest = dist.shard_database(db_path, tmp_path / "shards", 2)
    faulthandler.dump_traceback_later(300, exit=True)
    try:
        dist.start_local(num_cpus=1)
    finally:
        faulthandler.cancel_dump_traceback_later()
    import ray

    try:
        with dist.open(manifest, timeout=300) as sharded:
            for with_smiles in (False, True):
                res = sharded.search_many([q for q, _, _ in BATCH], threshold=0.0, k=4, with_smiles=with_smiles,
                                          on_error="skip", ids=[i for _, i, _ in BATCH])
                _check_batch(res, with_smiles)
            with pytest.raises(ValueError, match=r"queries\[1\] \(open-ring\)"):
                sharded.search_many([q for q, _, _ in BATCH], 0.5, ids=[i for _, i, _ in BATCH])
    finally:
        ray.shutdown()
