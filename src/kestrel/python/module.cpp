// The Python module kestrelLib: binding, conversion, documentation and error translation only.
// No HDF5 or search logic lives here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>

#include "../clustering/InnerClusteringAgent.h"
#include "../search/FPSearchEngine.h"
#include "../search/all_pairs.h"
#include "../store/FingerprintStore.h"
#include "../utils/bitops.h"
#include "../utils/compact_fp.h"
#include "../utils/exceptions.h"
#include "../utils/file_access.h"
#include "../utils/file_lock.h"
#include "../utils/h5_access.h"
#include "../utils/journal_vfd.h"
#include "docs.h"
#include "fast_paths.h"

namespace py = pybind11;

namespace {

// Becomes the module's docstring; the lines after the title are reStructuredText directives that
// documentation tools read when they build the API pages.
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
    // The pointer is rethrown and only the types listed below are caught; any other exception
    // leaves this translator, so the next registered translator or pybind11's own handling can
    // deal with it.
    try {
        // A null pointer rethrows nothing, so the function returns without setting a Python error.
        if (p) std::rethrow_exception(p);
    } catch (const FileNotFoundException& e) {
        // Uses the module's own FileNotFoundError class, which is created once when the module is
        // initialised and passed in here.
        PyErr_SetString(fileNotFoundEx, e.what());
    } catch (const utils::OsError& e) {
        // OSError(errno, text, filename) becomes the matching subclass (PermissionError, IsADirectoryError, ...);
        // a missing file is our FileNotFoundError, a subclass of the built-in one.
        PyObject* type = e.code == ENOENT ? fileNotFoundEx : PyExc_OSError;
        // The "N" code hands the new filename string's reference to the tuple, so no separate
        // release is needed; the path is decoded with the filesystem encoding, the same way Python
        // decodes file names.
        PyObject* args = Py_BuildValue("(isN)", e.code, e.what(),
                                       PyUnicode_DecodeFSDefaultAndSize(e.path.data(), (Py_ssize_t)e.path.size()));
        // The instance is made here, so that the error carries its own class, not OSError with arguments.
        PyObject* error = args == nullptr ? nullptr : PyObject_Call(type, args, nullptr);
        // The argument tuple is released whether the call succeeded or not; Py_XDECREF accepts the
        // null left by a failed build.
        Py_XDECREF(args);
        // If building or calling failed, the Python error raised by that failure stays set and is
        // what the caller sees.
        if (error != nullptr) {
            // PyErr_SetObject takes its own references to the type and the value, so our reference
            // to the instance is dropped right after.
            PyErr_SetObject((PyObject*)Py_TYPE(error), error);
            Py_DECREF(error);
        }
    } catch (const utils::Hdf5Error& e) {
        // HDF5 failures reach Python as RuntimeError, with the text that describeHdf5Error builds
        // from the error.
        PyErr_SetString(PyExc_RuntimeError, utils::describeHdf5Error(e).c_str());
    } catch (const char* text) {
        // A bare C string thrown anywhere below becomes a RuntimeError carrying that text.
        PyErr_SetString(PyExc_RuntimeError, text);
    }
}

// Interpreter lock: every store and engine call converts its Python arguments, then releases the interpreter
// lock before it waits for the HDF5 lock (utils::H5Lock) and runs; its result is converted back after the
// interpreter lock is taken again (pybind11's call_guard runs only around the C++ call). So a thread waiting
// for the HDF5 lock, or working under it, never stalls the other Python threads.
using ReleaseGil = py::call_guard<py::gil_scoped_release>;

// Getters of the store take the HDF5 lock too.
template <typename Getter>
py::cpp_function releasing(Getter getter) {
    // The property call converts `self`, releases the interpreter lock around the getter, and
    // converts the value only after the lock is taken back.
    return py::cpp_function(getter, ReleaseGil());
}

// Destroying a store or engine closes its file under the HDF5 lock (and an engine first waits for its running
// searches): it happens without the interpreter lock, except while the interpreter shuts down, when no other
// thread may take it.
template <typename T>
struct ReleaseGilDeleter {
    // Python 3.13 made the interpreter's "is finalizing" test public and removed the private one.
    static bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing();
#else
        return _Py_IsFinalizing();
#endif
    }
    // The holder calls this when the Python object is deallocated. It is also called when a
    // constructor's result is dropped, which is why a null pointer is accepted.
    void operator()(T* object) const {
        if (object == nullptr) return;
        // The lock can be released only by the thread that holds it. A deleting thread that does
        // not hold it deletes directly; so does one running while the interpreter finalizes.
        if (PyGILState_Check() && !finalizing()) {
            // The lock is taken again when this scope ends, after `delete` has returned.
            py::gil_scoped_release release;
            delete object;
        } else {
            delete object;
        }
    }
};

}  // namespace

PYBIND11_MODULE(kestrelLib, m) {
    // Static, so the exception class is created at most once per process and a later run of this
    // initialiser reuses it. The capture-free translator lambda below can read it because it is a
    // static local.
    static PyObject* fileNotFoundEx = nullptr;
    if (fileNotFoundEx == nullptr) {
        // Its base is the built-in FileNotFoundError, so Python code that catches the built-in
        // class also catches the errors raised with this one.
        fileNotFoundEx = PyErr_NewException("kestrelLib.FileNotFoundError", PyExc_FileNotFoundError, nullptr);
        // The pending Python error propagates and the import fails.
        if (fileNotFoundEx == nullptr) throw py::error_already_set();
    }
    // py::handle does not own the class; the attribute assignment takes its own reference, and the
    // static pointer keeps the original one.
    m.attr("FileNotFoundError") = py::handle(fileNotFoundEx);
    py::register_exception_translator([](std::exception_ptr p) { translateException(p, fileNotFoundEx); });

    m.doc() = kModuleDoc;

    // Returns the process-wide counter kept by the journal layer.
    m.def("_durable_steps", [] { return journal::durableSteps(); },
          "Durable steps (writes to a store file or its journal, truncations, syncs, removals, renames) this "
          "process has taken; the crash tests count the steps of one call with it.");
    // The kernel level is chosen here, once: a KESTREL_KERNEL_LEVEL that names no level fails the import
    // with a message that lists the levels.
    utils::activeKernels();
    // Reports the name of the kernel set chosen by the activeKernels call above.
    m.def("kernel_level", []() { return std::string(utils::activeKernels().name); }, KernelLevelDoc);

    // Turns fingerprint text into the compact word array that utils::getCompactFingerPrintArray
    // returns.
    m.def("getCompactFingerPrintArray",
          [](const std::string& fingerprint) { return utils::getCompactFingerPrintArray(fingerprint); });
    // stl.h copies both Python sequences into vectors before the call; the result is the popcount
    // of their bitwise AND.
    m.def("doBitwiseAndGetOnesCount",
          [](const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b) {
              return utils::bitwiseAndPopcount(a, b);
          });

    // The holder carries ReleaseGilDeleter, so deleting the store and closing its file run without
    // the interpreter lock. The factory returns a raw pointer, which pybind11 places in that
    // holder.
    py::class_<FingerprintStore, std::unique_ptr<FingerprintStore, ReleaseGilDeleter<FingerprintStore>>>(
        m, "FingerprintStore")
        .def(py::init([](const std::string& filename, int molIdMaxChars, std::string mode, int fpSize,
                         std::string fpParams, std::string info, float threshold, std::string clusterMode,
                         bool clusterParallel) {
                 // The clustering layer is plugged into the store here: the store does not know it.
                 BinClustererFactory makeClusterer = [clusterMode, clusterParallel](FingerprintStore* store) {
                     // The store calls the factory with itself, so each store gets its own agent
                     // built from the mode and parallel flag captured at construction.
                     return std::make_unique<InnerClusteringAgent>(store, clusterMode, clusterParallel);
                 };
                 // ReleaseGil also covers this factory, so opening the file runs without the
                 // interpreter lock.
                 return new FingerprintStore(filename, molIdMaxChars, std::move(mode), fpSize, std::move(fpParams),
                                             std::move(info), threshold, makeClusterer);
             }),
             py::arg("filename"), py::arg("mol_id_max_chars") = 15, py::arg("mode") = "r",
             py::arg("fpSize") = 1024, py::arg("fp_params") = "", py::arg("info") = "",
             py::arg("cluster_threshold") = 0.15f, py::arg("cluster_mode") = "memory",
             py::arg("cluster_parallel") = false, ReleaseGil())
        .def_property_readonly("fp_params_json", releasing(&FingerprintStore::getFingerprintParameters),
                               "input fingerprint parameters as JSON format.")
        .def_property_readonly("info", releasing(&FingerprintStore::getInfo),
                               "any additional information stored in the database file.")
        .def_property_readonly("mol_id_max_chars", releasing(&FingerprintStore::getMolIdMaxLength),
                               "maximum allowed length of molecule ID.")
        .def_property_readonly("fp_bits_size", releasing(&FingerprintStore::getFPBitsSize),
                               "size of fingerprint in bits.")
        .def_property_readonly("inner_clustering_threshold", releasing(&FingerprintStore::getInnerClusteringThreshold),
                               "inner clustering threshold.")
        .def_property_readonly("num_mols", releasing(&FingerprintStore::getNumberOfMolecules),
                               "total number of molecules in the database.")
        .def("set_info", &FingerprintStore::setInfo, ReleaseGil(), FpStoreSetInfoDoc)
        .def("append_fingerprints", &FingerprintStore::AppendFingerprints, ReleaseGil(), FpStoreAppendFingerprintsDoc)
        .def("perform_clustering_write", &FingerprintStore::performInnerClusteringAndWrite,
             ReleaseGil(), FpStorePerformInnerClusteringAndWriteDoc)
        .def("redo_clustering_write", &FingerprintStore::reDoInnerClusteringInMemory,
             ReleaseGil(), FpStoreReDoInnerClusteringInMemory)
        .def("magic_number_exists", &FingerprintStore::magicNumberExists, ReleaseGil(), FpStoreMagicNumberExistsDoc)
        .def("set_magic_number", &FingerprintStore::setMagicNumber, ReleaseGil(), FpStoreSetMagicNumberDoc)
        .def("get_smiles_for_id", &FingerprintStore::getSmilesFromID, ReleaseGil(), FpStoreGetSmilesFromIdDoc)
        .def("build_mol_id_to_index_map", &FingerprintStore::buildMolIdToIndexMap, ReleaseGil(), FpStorebuildMolIdToIndexMap)
        .def("build_mol_id_index_table", &FingerprintStore::buildMolIdIndexTable, ReleaseGil(), FpStoreBuildMolIdIndexTableDoc)
        .def("update_fingerprints", &FingerprintStore::updateFingerprints, ReleaseGil(), FpStoreUpdateFingerprintsDoc)
        .def("delete_molecules", &FingerprintStore::deleteMolecules, ReleaseGil(),
             "Deletes the molecules with the given IDs (rows, ID index entries, records; the bins that lost "
             "records are clustered again) in one transaction. Returns the IDs that are not stored, each once, "
             "in the order given.")
        .def("load_data_in_memory", &FingerprintStore::loadDataInMemory, ReleaseGil(), FpStoreLoadDataInMemoryDoc)
        .def("close", &FingerprintStore::close, ReleaseGil(), FpStoreCloseDoc);

    // Engines use the same deleter. The fp_store property uses reference_internal, which keeps the
    // engine's Python object alive while a returned store reference lives; a null storeIfOpen
    // result reaches Python as None.
    py::class_<FPSearchEngine, std::unique_ptr<FPSearchEngine, ReleaseGilDeleter<FPSearchEngine>>>(m,
                                                                                           "FPSearchEngineBase")
        .def(py::init<const std::string&, std::string, bool>(), py::arg("filename"), py::arg("mode") = "memory",
             py::arg("column_index") = true, ReleaseGil())
        .def_property_readonly(
            "fp_store",
            [](FPSearchEngine& engine) -> FingerprintStore* { return engine.storeIfOpen(); },
            py::return_value_policy::reference_internal, "FingerprintStore object")
        .def_property_readonly("num_mols", releasing(&FPSearchEngine::getNumberOfMolecules),
                               "total number of molecules in the database.")
        .def("close", &FPSearchEngine::close, ReleaseGil(), FpSearchEngineCloseDoc)
        .def("_search", &FPSearchEngine::search, ReleaseGil(), FpSearchEngineSearchDoc)
        .def("_batch_search", &FPSearchEngine::batchSearch, ReleaseGil(),
             FpSearchEngineBatchSearchDoc);

    // The timeout belongs to the calling thread and applies only to files opened after the call;
    // earlier opens keep their wait.
    m.def("_set_busy_timeout", [](double seconds) { return filelock::setBusyTimeout(seconds); }, py::arg("seconds"),
          "Sets how long (seconds) the stores and engines this thread opens from now on wait for another "
          "process's lock on their file before they refuse it (0: refuse at once, the default); returns the "
          "previous setting.");
    m.def("_busy_timeout", [] { return filelock::busyTimeout(); }, "This thread's busy timeout in seconds.");
    // Store IDs are decoded with "replace", so malformed bytes give replacement characters instead
    // of raising; both stamp functions capture this lambda by value.
    auto stampTuple = [](const FileStamp& s) {
        return py::make_tuple(s.dev, s.ino, s.commitCount, py::bytes(s.storeId).attr("decode")("utf-8", "replace"));
    };
    m.def(
        "_file_stamp",
        [stampTuple](const std::string& path) {
            // The lock is released only around the read; building the tuple needs it again, which
            // is why no call_guard is used here.
            FileStamp s;
            {
                py::gil_scoped_release release;
                s = readFileStamp(path);
            }
            return stampTuple(s);
        },
        py::arg("path"),
        "(device, inode, commitCount, storeId) of the database file `path` now, read under the reader's lock "
        "(waited for up to the busy timeout).");
    m.def(
        "_engine_stamp",
        [stampTuple](FPSearchEngine& engine) {
            FileStamp s;
            {
                py::gil_scoped_release release;
                // engineStamp takes the engine's shared lifetime lock and then the HDF5 lock, so
                // it waits for a close that is under way.
                s = engineStamp(engine);
            }
            return stampTuple(s);
        },
        py::arg("engine"), "(device, inode, commitCount, storeId) of the file as the engine loaded it.");
    // releaseFile raises ClosedError for a closed engine and rejects disk mode before it takes the
    // HDF5 lock.
    m.def("_release_file", &releaseFile, py::arg("engine"), ReleaseGil(),
          "Memory mode: closes the engine's file and drops its lock; searches go on from memory, and what "
          "still needs the file fails as on a closed store. ValueError for a disk-mode engine.");

    m.def(
        "_table_fingerprints",
        [](const std::string& path) {
            // The result object is allocated before the capsule exists. If the read throws, the
            // released lock is taken back as the scope unwinds, and the capsule then deletes the
            // object.
            auto* t = new TableFingerprints();
            py::capsule owner(t, [](void* p) { delete static_cast<TableFingerprints*>(p); });
            {
                py::gil_scoped_release release;
                *t = readTableFingerprints(path);
            }
            // The words stay in the TableFingerprints the array owns: no copy of the largest part.
            py::array_t<uint64_t> words({(py::ssize_t)t->ids.size(), (py::ssize_t)t->fpWords},
                                        reinterpret_cast<const uint64_t*>(t->words.data()), owner);
            // Each ID is decoded with "replace", so invalid UTF-8 yields U+FFFD instead of an
            // exception; reinterpret_steal adopts the new reference that PyUnicode_DecodeUTF8
            // returns.
            py::list ids(t->ids.size());
            for (size_t i = 0; i < t->ids.size(); ++i)
                ids[i] = py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeUTF8(t->ids[i].data(), (Py_ssize_t)t->ids[i].size(), "replace"));
            // The array keeps the capsule, so the TableFingerprints lives as long as any Python
            // reference to the array.
            return py::make_tuple(ids, words);
        },
        py::arg("path"),
        "(IDs, fingerprints) of every row of the database file `path` in table order (the order the IDs were "
        "added): a list of str and a uint64 array of one row of fingerprint words per molecule, record layout.");

    m.def(
        "read_molecules",
        [](FingerprintStore& store, long long start, long long count) {
            // Rejected before the casts to uint64 below, where -1 would turn into
            // 18446744073709551615; std::invalid_argument reaches Python as ValueError.
            if (start < 0 || count < 0)
                throw std::invalid_argument("start and count must be 0 or more, got " + std::to_string(start) +
                                            " and " + std::to_string(count));
            // Same ownership pattern as for the table fingerprints: the capsule frees the rows if
            // readMolecules throws, and otherwise once the word array is gone.
            auto* rows = new MoleculeRows();
            py::capsule owner(rows, [](void* p) { delete static_cast<MoleculeRows*>(p); });
            {
                py::gil_scoped_release release;
                *rows = store.readMolecules((uint64_t)start, (uint64_t)count);
            }
            // The ID count gives the length of every returned column; the SMILES list, popcounts
            // and word rows are read with that same n.
            const py::ssize_t n = (py::ssize_t)rows->ids.size();
            // Builds one str list per text column, decoding with "replace" just as the ID list is.
            auto texts = [n](const std::vector<std::string>& from) {
                py::list out(n);
                for (py::ssize_t i = 0; i < n; ++i)
                    out[i] = py::reinterpret_steal<py::object>(
                        PyUnicode_DecodeUTF8(from[i].data(), (Py_ssize_t)from[i].size(), "replace"));
                return out;
            };
            // Created without an owner, this array copies the popcounts, so it does not depend on
            // the capsule.
            py::array_t<int32_t> popcounts(n, rows->popcounts.data());
            // The words stay in the rows the array owns: no copy of the largest part.
            py::array_t<uint64_t> words({n, (py::ssize_t)rows->fpWords},
                                        reinterpret_cast<const uint64_t*>(rows->words.data()), owner);
            // Tuple order: IDs, SMILES, popcounts, fingerprint words.
            return py::make_tuple(texts(rows->ids), texts(rows->smiles), popcounts, words);
        },
        py::arg("store"), py::arg("start"), py::arg("count"), ReadMoleculesDoc);

    m.def(
        "_search_upper_bins",
        [](FPSearchEngine& engine, const py::array& words, float threshold) {
            // uint64 whichever of the two 8-byte unsigned C types numpy names it by
            if (words.dtype().kind() != 'u' || words.itemsize() != 8 || words.ndim() != 2 ||
                !(words.flags() & py::array::c_style))
                throw std::invalid_argument("words: expected a C-contiguous two-dimensional uint64 array");
            // engine.fpSize counts 64-bit words, so a 1024-bit database needs rows of 16 columns.
            if (words.shape(1) != (py::ssize_t)engine.fpSize)
                throw std::invalid_argument("words: rows of " + std::to_string(words.shape(1)) +
                                            " words, the database's fingerprints have " + std::to_string(engine.fpSize));
            // The negated test also rejects NaN, which fails every comparison.
            if (!(threshold >= 0.0f && threshold <= 1.0f))
                throw std::invalid_argument("threshold must lie in [0, 1], got " + std::to_string(threshold));
            // The buffer stays valid without the interpreter lock because the caller's reference
            // to `words` is held for the whole call.
            const auto* data = static_cast<const uint64*>(words.data());
            const size_t n = (size_t)words.shape(0);
            std::vector<SearchResults> lists;
            {
                py::gil_scoped_release release;
                // Every row is searched while the interpreter lock is released; only the
                // conversion below needs it.
                lists = searchUpperBins(engine, data, n, threshold);
            }
            // stl.h turns the vector into a list of lists, with each (ID, score) pair becoming a
            // tuple.
            return py::cast(std::move(lists));
        },
        py::arg("engine"), py::arg("words"), py::arg("threshold"),
        "Each row of `words` (uint64, the database's fingerprint words) searched at `threshold` against the bins "
        "of popcount at or above its own, without limit: one list of (ID, score) per row. Half of an "
        "all-against-all search; pairs of equal popcount come from both sides.");

    // The functions declared in fast_paths.h are added last, to the same module object.
    registerFastPaths(m);
}
