"""The Python surface of kestrelLib.FingerprintStore: its contract (public names, constructor defaults, method
signatures with positional-only arguments, read-only properties) and the behaviour of the simple entries
(set_info, get_smiles_for_id, num_mols)."""
import re

import h5py
import numpy as np
import pytest

import kestrelLib
from kestrelLib import FingerprintStore

PROPERTIES = ["fp_params_json", "info", "mol_id_max_chars", "fp_bits_size", "inner_clustering_threshold",
              "num_mols"]

# Every method and its signature as Python sees it: positional-only arguments (arg0), argument and return types.
SIGNATURES = {
    "set_info": "(self: kestrelLib.FingerprintStore, arg0: str) -> bool",
    "append_fingerprints": "(self: kestrelLib.FingerprintStore, arg0: list[tuple[str, str, str]]) -> None",
    "perform_clustering_write": "(self: kestrelLib.FingerprintStore) -> None",
    "redo_clustering_write": "(self: kestrelLib.FingerprintStore, arg0: float) -> None",
    "magic_number_exists": "(self: kestrelLib.FingerprintStore) -> bool",
    "set_magic_number": "(self: kestrelLib.FingerprintStore) -> bool",
    "get_smiles_for_id": "(self: kestrelLib.FingerprintStore, arg0: str) -> str",
    "build_mol_id_to_index_map": "(self: kestrelLib.FingerprintStore) -> None",
    "build_mol_id_index_table": "(self: kestrelLib.FingerprintStore) -> None",
    "update_fingerprints": "(self: kestrelLib.FingerprintStore, arg0: list[tuple[str, str, str]]) -> None",
    "load_data_in_memory": "(self: kestrelLib.FingerprintStore, arg0: bool) -> None",
    "close": "(self: kestrelLib.FingerprintStore) -> None",
    # Beyond the original surface: deleting by ID (Database.delete, `kestrel delete`); returns the unknown IDs.
    "delete_molecules": "(self: kestrelLib.FingerprintStore, arg0: list[str]) -> list[str]",
}

FP = "1" + "0" * 1022 + "1"


@pytest.fixture
def path(tmp_path):
    """A database with default geometry holding m1 (SMILES CCO) and m2."""
    p = tmp_path / "db.h5"
    store = FingerprintStore(str(p), mode="w", fp_params='{"radius": 2}', info="first")
    store.append_fingerprints([("m1", FP, "CCO"), ("m2", "1" * 1024, "CCN")])
    store.close()
    return p


def test_public_names_are_the_properties_and_the_methods():
    public = {name for name in vars(FingerprintStore) if not name.startswith("_")}
    assert public == set(PROPERTIES) | set(SIGNATURES)
    assert all(isinstance(vars(FingerprintStore)[name], property) for name in PROPERTIES)


@pytest.mark.parametrize("method, signature", SIGNATURES.items(), ids=list(SIGNATURES))
def test_method_signature(method, signature):
    lines = getattr(FingerprintStore, method).__doc__.splitlines()
    # older pybind11 releases spell the container types List[...] and Tuple[...]
    assert re.sub(r"\b(List|Tuple)\[", lambda m: m.group(1).lower() + "[", lines[0]) == method + signature
    assert any(line.strip() for line in lines[1:]), "the method has no documentation after its signature"


def test_constructor_signature_and_defaults():
    sig = FingerprintStore.__init__.__doc__.splitlines()[0]
    assert sig == ("__init__(self: kestrelLib.FingerprintStore, filename: str, mol_id_max_chars: int = 15, "
                   "mode: str = 'r', fpSize: int = 1024, fp_params: str = '', info: str = '', "
                   f"cluster_threshold: float = {float(np.float32(0.15))!r}, cluster_mode: str = 'memory', "
                   "cluster_parallel: bool = False) -> None")


def test_new_file_without_arguments_gets_the_defaults(tmp_path):
    p = tmp_path / "new.h5"
    store = FingerprintStore(str(p), mode="w")
    assert (store.mol_id_max_chars, store.fp_bits_size, store.fp_params_json, store.info) == (15, 1024, "", "")
    assert store.inner_clustering_threshold == float(np.float32(0.15))
    store.perform_clustering_write()  # clustering mode "memory" is accepted and runs
    store.close()
    with h5py.File(p, "r") as f:
        attr = f.attrs["innerClusteringThreshold"]
        assert attr.dtype == np.float32 and attr == np.float32(0.15)
        assert f.attrs["molIdMaxLength"] == 15 and f.attrs["fpSize"] == 16


def test_filename_alone_opens_read_only(path, capfd):
    store = FingerprintStore(str(path))
    assert (store.num_mols, store.info, store.fp_params_json) == (2, "first", '{"radius": 2}')
    assert store.set_info("second") is False
    assert capfd.readouterr().err == "Warning: Cannot set info attribute in read-only mode!\n"
    assert store.info == "first"
    store.perform_clustering_write()  # no clustering agent in a read-only store
    assert capfd.readouterr().out == "Inner clustering not allowed!\n"
    with pytest.raises(RuntimeError):
        store.append_fingerprints([("m3", FP, "C")])
    store.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["info"] == "first"
        assert f["MoleculeDataTable"].shape == (2,)


def test_set_info_in_append_mode(path):
    store = FingerprintStore(str(path), mode="a")
    assert store.set_info("second") is True
    assert store.info == "second"
    store.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["info"] == "second"


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only_and_documented(path, name):
    store = FingerprintStore(str(path))
    before = getattr(store, name)
    with pytest.raises(AttributeError):
        setattr(store, name, before)
    with pytest.raises(AttributeError):
        delattr(store, name)
    assert getattr(FingerprintStore, name).__doc__
    assert getattr(store, name) == before
    store.close()


@pytest.mark.parametrize("method, kwargs", [
    ("set_info", {"info": "changed"}),
    ("set_info", {"arg0": "changed"}),
    ("append_fingerprints", {"fingerprints": [("m9", FP, "C")]}),
    ("redo_clustering_write", {"threshold": 0.5}),
    ("get_smiles_for_id", {"id": "m1"}),
    ("update_fingerprints", {"fingerprints": [("m1", "1" * 1024, "C")]}),
    ("load_data_in_memory", {"clustersOnly": False}),
])
def test_methods_reject_keyword_arguments(path, method, kwargs):
    store = FingerprintStore(str(path), mode="a")
    with pytest.raises(TypeError):
        getattr(store, method)(**kwargs)
    assert (store.info, store.num_mols, store.get_smiles_for_id("m1")) == ("first", 2, "CCO")
    store.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["info"] == "first"
        assert f["MoleculeDataTable"].shape == (2,)
        assert "innerClusteringThreshold" not in f["popCountBins/popCountBin_2"].attrs


def test_smiles_lookup_and_molecule_count(path, capfd):
    store = FingerprintStore(str(path), mode="a")
    assert store.num_mols == 2
    assert store.get_smiles_for_id("m1") == "CCO"
    assert store.get_smiles_for_id("m2") == "CCN"
    capfd.readouterr()
    assert store.get_smiles_for_id("nope") == ""
    assert capfd.readouterr().err == "Molecule id 'nope' not found in molecule data table\n"
    store.append_fingerprints([("m3", FP, "C" * 1023)])
    assert store.num_mols == 3
    assert store.get_smiles_for_id("m3") == "C" * 1023
    store.close()
