// The Python module kestrelLib: binding, conversion, documentation and error translation only.
// No HDF5 or search logic lives here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <H5Cpp.h>

#include "../search/FPSearchEngine.h"
#include "../store/FingerprintStore.h"
#include "../utils/bitops.h"
#include "../utils/compact_fp.h"
#include "../utils/exceptions.h"
#include "../utils/h5_access.h"
#include "docs.h"

namespace py = pybind11;

namespace {

const char* const kModuleDoc =
    "\n"
    "        kestrelLib\n"
    "        ---------\n"
    "        .. currentmodule:: kestrelLib\n"
    "        .. autosummary::\n"
    "           :toctree: _generate\n"
    "    ";

// Turns the failures that pybind11 would otherwise report as "Caught an unknown exception!" into
// messages that say what failed.
void translateException(std::exception_ptr p, PyObject* fileNotFoundEx) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const FileNotFoundException& e) {
        PyErr_SetString(fileNotFoundEx, e.what());
    } catch (const H5::Exception& e) {
        PyErr_SetString(PyExc_RuntimeError, utils::describeHdf5Exception(e).c_str());
    } catch (const char* text) {
        PyErr_SetString(PyExc_RuntimeError, text);
    }
}

}  // namespace

PYBIND11_MODULE(kestrelLib, m) {
    // The library's automatic printing of its error stack ("HDF5-DIAG ...") is noise for our users: the
    // stack is carried into the exception message instead.
    {
        utils::H5Lock lock;
        H5::Exception::dontPrint();
    }

    static PyObject* fileNotFoundEx = nullptr;
    if (fileNotFoundEx == nullptr) {
        fileNotFoundEx = PyErr_NewException("kestrelLib.FileNotFoundError", PyExc_FileNotFoundError, nullptr);
        if (fileNotFoundEx == nullptr) throw py::error_already_set();
    }
    m.attr("FileNotFoundError") = py::handle(fileNotFoundEx);
    py::register_exception_translator([](std::exception_ptr p) { translateException(p, fileNotFoundEx); });

    m.doc() = kModuleDoc;

    // The kernel level is chosen here, once: a KESTREL_KERNEL_LEVEL that names no level fails the import
    // with a message that lists the levels.
    utils::activeKernels();
    m.def("kernel_level", []() { return std::string(utils::activeKernels().name); }, KernelLevelDoc);

    m.def("getCompactFingerPrintArray",
          [](const std::string& fingerprint) { return utils::getCompactFingerPrintArray(fingerprint); });
    m.def("doBitwiseAndGetOnesCount",
          [](const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b) {
              return utils::bitwiseAndPopcount(a, b);
          });

    py::class_<FingerprintStore, std::unique_ptr<FingerprintStore>>(m, "FingerprintStore")
        .def(py::init<const std::string&, int, std::string, int, std::string, std::string, float, std::string,
                      bool>(),
             py::arg("filename"), py::arg("mol_id_max_chars") = 15, py::arg("mode") = "r",
             py::arg("fpSize") = 1024, py::arg("fp_params") = "", py::arg("info") = "",
             py::arg("cluster_threshold") = 0.15f, py::arg("cluster_mode") = "memory",
             py::arg("cluster_parallel") = false)
        .def_property_readonly("fp_params_json", &FingerprintStore::getFingerprintParameters,
                               py::return_value_policy::reference_internal,
                               "input fingerprint parameters as JSON format.")
        .def_property_readonly("info", &FingerprintStore::getInfo, py::return_value_policy::reference_internal,
                               "any additional information stored in the database file.")
        .def_property_readonly("mol_id_max_chars", &FingerprintStore::getMolIdMaxLength,
                               py::return_value_policy::reference_internal, "maximum allowed length of molecule ID.")
        .def_property_readonly("fp_bits_size", &FingerprintStore::getFPBitsSize,
                               py::return_value_policy::reference_internal, "size of fingerprint in bits.")
        .def_property_readonly("inner_clustering_threshold", &FingerprintStore::getInnerClusteringThreshold,
                               py::return_value_policy::reference_internal, "inner clustering threshold.")
        .def_property_readonly("num_mols", &FingerprintStore::getNumberOfMolecules,
                               py::return_value_policy::reference_internal,
                               "total number of molecules in the database.")
        .def("set_info", &FingerprintStore::setInfo, FpStoreSetInfoDoc)
        .def("append_fingerprints", &FingerprintStore::AppendFingerprints, FpStoreAppendFingerprintsDoc)
        .def("perform_clustering_write", &FingerprintStore::performInnerClusteringAndWrite,
             py::call_guard<py::gil_scoped_release>(), FpStorePerformInnerClusteringAndWriteDoc)
        .def("redo_clustering_write", &FingerprintStore::reDoInnerClusteringInMemory,
             py::call_guard<py::gil_scoped_release>(), FpStoreReDoInnerClusteringInMemory)
        .def("magic_number_exists", &FingerprintStore::magicNumberExists, FpStoreMagicNumberExistsDoc)
        .def("set_magic_number", &FingerprintStore::setMagicNumber, FpStoreSetMagicNumberDoc)
        .def("get_smiles_for_id", &FingerprintStore::getSmilesFromID, FpStoreGetSmilesFromIdDoc)
        .def("build_mol_id_to_index_map", &FingerprintStore::buildMolIdToIndexMap, FpStorebuildMolIdToIndexMap)
        .def("build_mol_id_index_table", &FingerprintStore::buildMolIdIndexTable, FpStoreBuildMolIdIndexTableDoc)
        .def("update_fingerprints", &FingerprintStore::updateFingerprints, FpStoreUpdateFingerprintsDoc)
        .def("load_data_in_memory", &FingerprintStore::loadDataInMemory, FpStoreLoadDataInMemoryDoc)
        .def("close", &FingerprintStore::close, FpStoreCloseDoc);

    py::class_<FPSearchEngine, std::unique_ptr<FPSearchEngine>>(m, "FPSearchEngineBase")
        .def(py::init<const std::string&, std::string>(), py::arg("filename"), py::arg("mode") = "memory",
             py::call_guard<py::gil_scoped_release>())
        .def_property_readonly(
            "fp_store",
            [](FPSearchEngine& engine) -> FingerprintStore* { return engine.closed ? nullptr : engine.fp_store; },
            py::return_value_policy::reference_internal, "FingerprintStore object")
        .def_property_readonly("num_mols", &FPSearchEngine::getNumberOfMolecules,
                               "total number of molecules in the database.")
        .def("close", &FPSearchEngine::close, FpSearchEngineCloseDoc)
        .def("_search", &FPSearchEngine::search, py::call_guard<py::gil_scoped_release>(), FpSearchEngineSearchDoc)
        .def("_batch_search", &FPSearchEngine::batchSearch, py::call_guard<py::gil_scoped_release>(),
             FpSearchEngineBatchSearchDoc);
}
