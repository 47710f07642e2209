"""The Python surface of kestrelLib.FingerprintStore: constructor defaults, read-only properties, positional-only
methods, documentation texts and the behaviour of the simple entries (set_info, get_smiles_for_id, num_mols)."""
import re

import h5py
import numpy as np
import pytest

import kestrelLib
from kestrelLib import FingerprintStore

PROPERTIES = {
    "fp_params_json": "input fingerprint parameters as JSON format.",
    "info": "any additional information stored in the database file.",
    "mol_id_max_chars": "maximum allowed length of molecule ID.",
    "fp_bits_size": "size of fingerprint in bits.",
    "inner_clustering_threshold": "inner clustering threshold.",
    "num_mols": "total number of molecules in the database.",
}

METHODS = ["set_info", "append_fingerprints", "perform_clustering_write", "redo_clustering_write",
           "magic_number_exists", "set_magic_number", "get_smiles_for_id", "build_mol_id_to_index_map",
           "build_mol_id_index_table", "update_fingerprints", "load_data_in_memory", "close"]

FP = "1" + "0" * 1022 + "1"


@pytest.fixture
def path(tmp_path):
    """A database with default geometry holding m1 (SMILES CCO) and m2."""
    p = tmp_path / "db.h5"
    store = FingerprintStore(str(p), mode="w", fp_params='{"radius": 2}', info="first")
    store.append_fingerprints([("m1", FP, "CCO"), ("m2", "1" * 1024, "CCN")])
    store.close()
    return p


def test_class_defines_the_properties_then_the_methods_in_order():
    public = [name for name in vars(FingerprintStore) if not name.startswith("_")]
    assert public == list(PROPERTIES) + METHODS
    assert FingerprintStore.__doc__ is None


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


@pytest.mark.parametrize("name", list(PROPERTIES))
def test_properties_are_read_only_and_documented(path, name):
    store = FingerprintStore(str(path))
    before = getattr(store, name)
    with pytest.raises(AttributeError):
        setattr(store, name, before)
    with pytest.raises(AttributeError):
        delattr(store, name)
    assert getattr(FingerprintStore, name).__doc__ == PROPERTIES[name]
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


# (method, signature after "name(", summary, sentences that must appear, sections in order with entries)
DOCS = [
    ("set_info", "self: kestrelLib.FingerprintStore, arg0: str) -> bool",
     "Sets the additional information in the HDF5 file associated with the FingerprintStore object.",
     ["This method writes the additional information to the root attributes of the HDF5 file.",
      "The additional information can be used to store any additional details about the data stored in the file."],
     [("Parameters", ["info : str", "    The additional information to be set."]), ("Return", ["True"])]),
    ("append_fingerprints",
     "self: kestrelLib.FingerprintStore, arg0: list[tuple[str, str, str]]) -> None",
     "Appends new molecular fingerprint data to the HDF5 file.",
     ["in the form of tuples (ID, Fingerprint, SMILES)",
      "The new molecular fingerprint data is written to the appropriate datasets within the HDF5 file."],
     [("Parameters", ["fingerprints : list of tuples"])]),
    ("perform_clustering_write", "self: kestrelLib.FingerprintStore) -> None",
     "Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.",
     ["This method performs inner clustering on the molecular fingerprint data using the specified inner "
      "clustering threshold.",
      "The inner clustering algorithm groups similar molecular fingerprints together based on their popcount "
      "(population count).",
      "The method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file."],
     [("Return", ["None"])]),
    ("redo_clustering_write", "self: kestrelLib.FingerprintStore, arg0: float) -> None",
     "Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.", [],
     [("Parameters", ["threshold : Float",
                      "    The inner clustering threshold for clustering molecular fingerprints."])]),
    ("magic_number_exists", "self: kestrelLib.FingerprintStore) -> bool",
     "Checks if the magic number exists in the HDF5 file.",
     ["This method reads the root attributes of the HDF5 file and checks if the magic number exists.",
      "The magic number is a unique identifier used to verify the integrity of the data stored in the file."],
     [("Return", ["bool (True/False) If the magic number exists, it returns True; otherwise, it returns False."])]),
    ("set_magic_number", "self: kestrelLib.FingerprintStore) -> bool",
     "Sets the magic number in the HDF5 file.",
     ["This method writes the magic number to the root attributes of the HDF5 file."],
     [("Return", ["bool (True/False) if the magic number is successfully set, false otherwise."])]),
    ("get_smiles_for_id", "self: kestrelLib.FingerprintStore, arg0: str) -> str",
     "Retrieves the SMILES string associated with a given molecular ID from the HDF5 file.",
     [".. note: if mapping of molecule-id to index in molecule data table is not performed, it is performed in "
      "the background. To perform this mapping, use :func:`build_mol_id_to_index_map()`."],
     [("Parameters", ["id : str", "    The molecular ID for which the SMILES string needs to be retrieved."]),
      ("Returns", ["str The SMILES string associated with the given molecular ID, or \"\" if the ID is not found in "
                   "the", "HDF5 file (a \"not found\" line is printed on standard error; nothing is raised)."])]),
    ("build_mol_id_to_index_map", "self: kestrelLib.FingerprintStore) -> None",
     "Build the mapping of Molecule ID to index in molecule data table.",
     ["This is required to access SMILES based on the given molecule ID."], []),
    ("build_mol_id_index_table", "self: kestrelLib.FingerprintStore) -> None",
     "Build the serialized ``MolIdIndexTable`` in the HDF5 file.",
     ["This method builds the molecule ID to index mapping through the molecule data table layer.",
      "the mapping is also stored in the HDF5 file as ``MolIdIndexTable`` so future sessions can load it faster.",
      "In read-only mode, the in-memory map can still be built, but the serialized table is not written."], []),
    ("update_fingerprints", "self: kestrelLib.FingerprintStore, arg0: list[tuple[str, str, str]]) -> None",
     "Updates the molecular fingerprint data in the HDF5 file.",
     ["This method takes a vector of tuples (ID, Fingerprint, SMILES)",
      "The method compares the existing molecular fingerprints with the new fingerprints and updates the HDF5 "
      "file accordingly."],
     [("Parameters", ["fingerprints : list of tuples"]), ("Returns", ["None"])]),
    ("load_data_in_memory", "self: kestrelLib.FingerprintStore, arg0: bool) -> None",
     "Loads the molecular fingerprint data into memory for efficient access.",
     ["It is only applicable when the HDF5 file is opened in read-only mode.",
      "It loads all the cluster-fingerprints and fingerprints into memory for full-memory search."], []),
    ("close", "self: kestrelLib.FingerprintStore) -> None",
     "Closes the HDF5 file associated with the FingerprintStore object.",
     ["After calling this method, any further operations on the HDF5 file will result in an error.",
      "It is important to call this method when you are done with the FingerprintStore object to ensure proper "
      "cleanup and resource management."], []),
]


@pytest.mark.parametrize("method, signature, summary, sentences, sections", DOCS, ids=[d[0] for d in DOCS])
def test_method_documentation(method, signature, summary, sentences, sections):
    lines = getattr(FingerprintStore, method).__doc__.splitlines()
    # older pybind11 releases spell the container types List[...] and Tuple[...]
    assert re.sub(r"\b(List|Tuple)\[", lambda m: m.group(1).lower() + "[", lines[0]) == f"{method}({signature}"
    assert lines[1] == ""  # pybind11 separates the signature from the text
    assert lines[2] == summary
    # every text but set_info's leaves an empty line after its summary
    assert (lines[3] == "") == (method != "set_info")
    flat = " ".join(" ".join(lines).split())
    for sentence in sentences:
        assert sentence in flat
    # section layout: title, a line of dashes as long as the title, then the entries
    titles = [i for i in range(3, len(lines) - 1) if re.fullmatch(r"-+", lines[i + 1])]
    assert [lines[i] for i in titles] == [title for title, _ in sections]
    for i, (title, entries) in zip(titles, sections):
        assert len(lines[i + 1]) == len(title)
        assert lines[i + 2:i + 2 + len(entries)] == entries
