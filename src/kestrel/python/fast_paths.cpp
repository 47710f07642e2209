// Module functions for the Python package: fingerprints as numpy arrays instead of '0'/'1' texts, many IDs to
// SMILES in one pass, and the output sink. Conversion only: every function checks and converts its arguments
// with the interpreter lock held, then releases it and runs the store's or engine's own pipeline.
//
// Array layouts accepted for n fingerprints of B bits (B = the database's size, a multiple of 64):
//   uint8,  shape (n, B / 8): packed bits, most significant first: bit j is bit 7 - j % 8 of byte j / 8
//           (numpy.packbits' default), i.e. character j of the fingerprint text;
//   uint64, shape (n, B / 64): words in record layout: bit j is bit 63 - j % 64 of word j / 64.
// A single query may be the one-dimensional form of either.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../search/FPSearchEngine.h"
#include "../store/FingerprintStore.h"
#include "../store/smiles_arena.h"
#include "../store/smiles_lookup.h"
#include "../utils/exceptions.h"
#include "../utils/h5_access.h"
#include "../utils/output.h"
#include "fast_paths.h"

namespace py = pybind11;

namespace {

// ---- fingerprint arrays -------------------------------------------------------------------------------------

struct FingerprintRows {
    size_t rows = 0;
    size_t bits = 0;
    py::array array;  // kept for the conversion, which runs with the interpreter lock held
    bool words = false;
};

FingerprintRows checkRows(const py::handle& obj, size_t bits, bool single, const char* what) {
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(what) + ": expected a numpy array of uint8 (packed bits) or uint64 (words), got " +
                             std::string(py::str(obj.get_type().attr("__name__"))));
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    FingerprintRows r;
    r.bits = bits;
    if (arr.dtype().equal(py::dtype::of<uint8_t>())) {
        r.words = false;
    } else if (arr.dtype().equal(py::dtype::of<uint64_t>())) {
        r.words = true;
    } else {
        throw py::type_error(std::string(what) + ": dtype " + std::string(py::str(arr.dtype())) +
                             " is not a fingerprint layout (uint8 packed bits or uint64 words)");
    }
    const size_t width = r.words ? bits / 64 : bits / 8;
    const int wantDims = single ? 1 : 2;
    if (arr.ndim() != wantDims)
        throw py::value_error(std::string(what) + ": expected a " + std::to_string(wantDims) +
                              "-dimensional array, got " + std::to_string(arr.ndim()) + " dimensions");
    const size_t cols = (size_t)arr.shape(wantDims - 1);
    if (cols != width)
        throw py::value_error(std::string(what) + ": rows of " + std::to_string(cols) + (r.words ? " words" : " bytes") +
                              "; this database's " + std::to_string(bits) + "-bit fingerprints take " +
                              std::to_string(width));
    r.rows = single ? 1 : (size_t)arr.shape(0);
    if (r.words)
        r.array = py::array_t<uint64_t, py::array::c_style>::ensure(arr);
    else
        r.array = py::array_t<uint8_t, py::array::c_style>::ensure(arr);
    if (!r.array) throw py::error_already_set();
    return r;
}

// The '0'/'1' text of row i.
std::string rowText(const FingerprintRows& r, size_t i) {
    std::string text(r.bits, '0');
    if (r.words) {
        const uint64_t* w = static_cast<const uint64_t*>(r.array.data()) + i * (r.bits / 64);
        for (size_t k = 0; k < r.bits / 64; ++k) {
            uint64_t v = w[k];
            if (v == 0) continue;
            for (size_t m = 0; m < 64; ++m)
                if (v >> (63 - m) & 1u) text[64 * k + m] = '1';
        }
    } else {
        const uint8_t* b = static_cast<const uint8_t*>(r.array.data()) + i * (r.bits / 8);
        for (size_t k = 0; k < r.bits / 8; ++k) {
            uint8_t v = b[k];
            if (v == 0) continue;
            for (size_t m = 0; m < 8; ++m)
                if (v >> (7 - m) & 1u) text[8 * k + m] = '1';
        }
    }
    return text;
}

// Takes the HDF5 lock, so it runs without the interpreter lock like every store call.
size_t storeBits(FingerprintStore& store) {
    py::gil_scoped_release release;
    store.requireOpen("fingerprint arrays");
    return (size_t)store.getFPBitsSize();
}

// The Tversky weights of a search, checked before anything else is converted (ValueError naming the weight).
utils::TverskyWeights checkedWeights(double alpha, double beta) {
    utils::TverskyWeights w;
    w.alpha = alpha;
    w.beta = beta;
    utils::checkTverskyWeights(w);
    return w;
}

FPSearchEngine& openEngine(FPSearchEngine& engine) {
    if (engine.storeIfOpen() == nullptr) throw py::value_error("the search engine is closed");
    return engine;
}

// The engine's fingerprint size, from what it loaded: a memory-mode search needs no open file.
size_t engineBits(FPSearchEngine& engine) {
    openEngine(engine);
    return (size_t)64 * (size_t)engine.fpSize;
}

// The rows of an append or update, checked against the store's size and against the IDs and SMILES given.
FingerprintRows rowsFor(FingerprintStore& store, const std::vector<std::string>& ids, const py::handle& fps,
                        const std::vector<std::string>& smiles) {
    FingerprintRows r = checkRows(fps, storeBits(store), false, "fingerprints");
    if (r.rows != ids.size())
        throw py::value_error("fingerprints: " + std::to_string(r.rows) + " rows for " + std::to_string(ids.size()) +
                              " IDs");
    if (!smiles.empty() && smiles.size() != ids.size())
        throw py::value_error("smiles: " + std::to_string(smiles.size()) + " SMILES for " + std::to_string(ids.size()) +
                              " IDs");
    return r;
}

std::vector<MolTriple> triplesOf(FingerprintStore& store, const std::vector<std::string>& ids, const py::handle& fps,
                                 const std::vector<std::string>& smiles) {
    FingerprintRows r = rowsFor(store, ids, fps, smiles);
    std::vector<MolTriple> triples;
    triples.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        triples.emplace_back(ids[i], rowText(r, i), smiles.empty() ? std::string() : smiles[i]);
    return triples;
}

// The rows as words in record layout (checked as triplesOf checks them); packed bytes are read most
// significant first, so byte j / 8 of a row goes to bits 63 - 8 * (j % 8) .. of its word.
std::vector<uint64> wordsOf(FingerprintStore& store, const std::vector<std::string>& ids, const py::handle& fps,
                            const std::vector<std::string>& smiles) {
    FingerprintRows r = rowsFor(store, ids, fps, smiles);
    const size_t nWords = r.rows * (r.bits / 64);
    std::vector<uint64> words(nWords);
    if (r.words) {
        std::memcpy(words.data(), r.array.data(), nWords * sizeof(uint64));
    } else {
        const uint8_t* b = static_cast<const uint8_t*>(r.array.data());
        for (size_t k = 0; k < nWords; ++k, b += 8) {
            uint64 v;
            std::memcpy(&v, b, 8);
            words[k] = __builtin_bswap64(v);
        }
    }
    return words;
}

// ---- the output sink -----------------------------------------------------------------------------------------
//
// The Python callable is called only by a thread that already holds the interpreter lock. A line emitted by
// a thread without it (clustering, searches and the engine constructor release it, possibly while holding the
// HDF5 lock) is queued; the queue is delivered by flush_output(), by the next line emitted under the
// interpreter lock, and by a pending call the interpreter runs at its next check. Waiting for the interpreter
// lock here could deadlock against a thread that holds it and waits for the HDF5 lock.

std::mutex queueMutex;
std::deque<std::pair<int, std::string>> queued;
bool pendingScheduled = false;
PyObject* sinkCallable = nullptr;  // owned reference; touched only with the interpreter lock held

void deliver(int stream, const std::string& line) {
    if (sinkCallable == nullptr) {  // the sink was removed while lines were queued: print them as before
        py::module_::import("sys").attr(stream == 2 ? "stderr" : "stdout").attr("write")(line + "\n");
        return;
    }
    py::handle fn(sinkCallable);
    try {
        fn(stream == 2 ? "stderr" : "stdout", line);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("kestrelLib output sink");
    }
}

void drainQueue() {
    for (;;) {
        std::pair<int, std::string> item;
        {
            std::lock_guard<std::mutex> guard(queueMutex);
            if (queued.empty()) return;
            item = std::move(queued.front());
            queued.pop_front();
        }
        deliver(item.first, item.second);
    }
}

int pendingDrain(void*) {
    {
        std::lock_guard<std::mutex> guard(queueMutex);
        pendingScheduled = false;
    }
    try {
        drainQueue();
    } catch (...) {
    }
    return 0;
}

void pythonSink(utils::OutStream stream, const std::string& line) {
    if (PyGILState_Check()) {
        drainQueue();
        deliver((int)stream, line);
        return;
    }
    std::lock_guard<std::mutex> guard(queueMutex);
    queued.emplace_back((int)stream, line);
    if (!pendingScheduled && Py_AddPendingCall(pendingDrain, nullptr) == 0) pendingScheduled = true;
}

void setOutputSink(py::object callable) {
    if (!callable.is_none() && !PyCallable_Check(callable.ptr()))
        throw py::type_error("set_output_sink: expected a callable (stream, line) or None");
    drainQueue();  // lines queued for the old sink go to it
    PyObject* old = sinkCallable;
    if (callable.is_none()) {
        utils::setLineSink(nullptr);
        sinkCallable = nullptr;
    } else {
        sinkCallable = callable.inc_ref().ptr();
        utils::setLineSink(pythonSink);
    }
    Py_XDECREF(old);
}

// ---- SMILES of hits ----------------------------------------------------------------------------------------
//
// Memory mode answers from the engine's SMILES arena: no file read, no HDF5 lock. The arena is taken (a shared
// reference) before the search, so a close() that comes between the search and the look-up cannot free it.
// Disk mode reads the rows from the file (lookupSmilesForIds). Run without the interpreter lock.

// smiles[i] for ids[i] ("" and found[i] false when not stored).
void engineSmiles(FPSearchEngine& engine, const std::shared_ptr<const SmilesArena>& arena,
                  const std::vector<std::string>& ids, std::vector<std::string>& smiles, std::vector<bool>& found) {
    if (!arena) {
        engine.withOpenStore("SMILES look-up",
                             [&](FingerprintStore& store) { lookupSmilesForIds(store, ids, smiles, found); });
        return;
    }
    smiles.assign(ids.size(), std::string());
    found.assign(ids.size(), false);
    for (size_t i = 0; i < ids.size(); ++i) found[i] = arena->find(ids[i], smiles[i]);
}

typedef std::vector<std::tuple<std::string, float, std::string>> SmilesResults;

SmilesResults withSmiles(FPSearchEngine& engine, const std::shared_ptr<const SmilesArena>& arena,
                         SearchResults&& hits) {
    std::vector<std::string> ids;
    ids.reserve(hits.size());
    for (const auto& h : hits) ids.push_back(h.first);
    std::vector<std::string> smiles;
    std::vector<bool> found;
    engineSmiles(engine, arena, ids, smiles, found);
    SmilesResults out;
    out.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i)
        out.emplace_back(std::move(hits[i].first), hits[i].second, std::move(smiles[i]));
    return out;
}

}  // namespace

void registerFastPaths(py::module_& m) {
    m.def("set_output_sink", &setOutputSink, py::arg("sink"),
          R"doc(Sends the module's progress and warning lines to `sink(stream, line)` instead of standard output and
standard error; stream is "stdout" or "stderr", line has no newline. None restores printing.

Lines emitted while the interpreter lock is released (clustering, searches) are queued and delivered by
flush_output(), or by the interpreter shortly after.)doc");
    m.def("flush_output", &drainQueue, "Delivers the output lines queued for the sink.");

    m.def(
        "append_packed",
        [](FingerprintStore& store, const std::vector<std::string>& ids, const py::handle& fingerprints,
           const std::vector<std::string>& smiles) {
            std::vector<uint64> words = wordsOf(store, ids, fingerprints, smiles);
            py::gil_scoped_release release;
            store.AppendFingerprintWords(ids, words.data(), smiles);
        },
        py::arg("store"), py::arg("ids"), py::arg("fingerprints"), py::arg("smiles") = std::vector<std::string>(),
        R"doc(Appends molecules to `store` as append_fingerprints does, with the fingerprints given as a numpy array:
uint8 of shape (n, bits / 8), packed most significant bit first (numpy.packbits), or uint64 of shape
(n, bits / 64) in record layout. `smiles` is a list of n texts, or empty.)doc");
    m.def(
        "update_packed",
        [](FingerprintStore& store, const std::vector<std::string>& ids, const py::handle& fingerprints,
           const std::vector<std::string>& smiles) {
            std::vector<MolTriple> triples = triplesOf(store, ids, fingerprints, smiles);
            py::gil_scoped_release release;
            store.updateFingerprints(std::move(triples));
        },
        py::arg("store"), py::arg("ids"), py::arg("fingerprints"), py::arg("smiles") = std::vector<std::string>(),
        "Updates molecules of `store` as update_fingerprints does, with fingerprints as in append_packed.");
    m.def(
        "_begin_write",
        [](FingerprintStore& store, const std::string& operation) {
            py::gil_scoped_release release;
            store.beginWrite(operation);
        },
        py::arg("store"), py::arg("operation"),
        "Starts one transaction that the store calls up to _end_write run inside (the package's add and update).");
    m.def(
        "_set_compact",
        [](FingerprintStore& store, bool compact) {
            py::gil_scoped_release release;
            store.setCompactRecords(compact);
        },
        py::arg("store"), py::arg("compact"),
        "Chooses the storage form of a new database before its first molecules: compact=True stores the "
        "fingerprint datasets deflated in chunks sized to their bins. ValueError once it holds molecules.");
    m.def(
        "_is_compact",
        [](FingerprintStore& store) {
            py::gil_scoped_release release;
            utils::H5Lock lock;
            store.requireOpen("is_compact");
            return store.compactRecords();
        },
        py::arg("store"), "True when the store's fingerprint datasets are in the compact (deflated) form.");
    m.def(
        "_end_write",
        [](FingerprintStore& store, bool commit, const std::string& operation) {
            py::gil_scoped_release release;
            store.endWrite(commit, operation);
        },
        py::arg("store"), py::arg("commit"), py::arg("operation"),
        "Commits the transaction of _begin_write, or (commit=False) rolls it back and closes the store.");
    m.def(
        "search_packed",
        [](FPSearchEngine& engine, const py::handle& query, float threshold, int limit, bool with_smiles, double alpha,
           double beta) -> py::object {
            const utils::TverskyWeights weights = checkedWeights(alpha, beta);
            FingerprintRows r = checkRows(query, engineBits(engine), true, "query");
            std::string text = rowText(r, 0);
            auto run = [&]() {
                return weights.tanimoto() ? engine.search(text, threshold, limit)
                                          : engine.searchTversky(text, threshold, limit, weights);
            };
            if (!with_smiles) {
                SearchResults hits;
                {
                    py::gil_scoped_release release;
                    hits = run();
                }
                return py::cast(std::move(hits));
            }
            SmilesResults hits;
            {
                py::gil_scoped_release release;
                std::shared_ptr<const SmilesArena> arena = engine.sharedSmilesArena("SMILES look-up");
                hits = withSmiles(engine, arena, run());
            }
            return py::cast(std::move(hits));
        },
        py::arg("engine"), py::arg("query"), py::arg("threshold"), py::arg("limit"), py::arg("with_smiles") = false,
        py::kw_only(), py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
        R"doc(engine._search with the query as a one-dimensional uint8 (packed bits) or uint64 (words) array.
with_smiles=True gives (id, score, smiles) hits: in memory mode the SMILES come from memory, loaded with the
fingerprints; in disk mode they are read from the file.

alpha, beta: Tversky weights (finite, >= 0, not both 0; ValueError naming the weight otherwise). With a the
query's popcount, b the record's and c the bits they share, the score is c / (c + alpha (a - c) + beta (b - c)),
computed in double and rounded once to float32 (0 when c = 0); a record is a hit when that float32 is at least
float32(threshold). alpha = beta = 1 (the default) is the Tanimoto search itself, whose score is the float32
quotient c / (a + b - c). Ties are listed as the Tanimoto search lists them.)doc");
    m.def(
        "batch_search_packed",
        [](FPSearchEngine& engine, const py::handle& queries, float threshold, int limit, bool with_smiles,
           double alpha, double beta) -> py::object {
            const utils::TverskyWeights weights = checkedWeights(alpha, beta);
            FingerprintRows r = checkRows(queries, engineBits(engine), false, "queries");
            std::vector<std::string> texts;
            texts.reserve(r.rows);
            for (size_t i = 0; i < r.rows; ++i) texts.push_back(rowText(r, i));
            auto run = [&]() {
                return weights.tanimoto() ? engine.batchSearch(texts, threshold, limit)
                                          : engine.batchSearchTversky(texts, threshold, limit, weights);
            };
            if (!with_smiles) {
                std::vector<SearchResults> lists;
                {
                    py::gil_scoped_release release;
                    lists = run();
                }
                return py::cast(std::move(lists));
            }
            std::vector<SmilesResults> out;
            {
                py::gil_scoped_release release;
                std::shared_ptr<const SmilesArena> arena = engine.sharedSmilesArena("SMILES look-up");
                std::vector<SearchResults> lists = run();
                if (arena) {
                    for (SearchResults& hits : lists) out.push_back(withSmiles(engine, arena, std::move(hits)));
                } else {
                    // Disk mode: every distinct hit ID of the batch read once, in one pass over the table.
                    std::vector<std::string> ids;
                    std::unordered_map<std::string, size_t> slot;
                    for (const SearchResults& hits : lists)
                        for (const auto& h : hits)
                            if (slot.emplace(h.first, ids.size()).second) ids.push_back(h.first);
                    std::vector<std::string> smiles;
                    std::vector<bool> found;
                    engineSmiles(engine, arena, ids, smiles, found);
                    for (SearchResults& hits : lists) {
                        SmilesResults one;
                        one.reserve(hits.size());
                        for (auto& h : hits) {
                            const std::string& s = smiles[slot[h.first]];
                            one.emplace_back(std::move(h.first), h.second, s);
                        }
                        out.push_back(std::move(one));
                    }
                }
            }
            return py::cast(std::move(out));
        },
        py::arg("engine"), py::arg("queries"), py::arg("threshold"), py::arg("limit"), py::arg("with_smiles") = false,
        py::kw_only(), py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
        "engine._batch_search with the queries as rows of a two-dimensional array (layouts, with_smiles and the "
        "Tversky weights alpha, beta as search_packed). Each query's list is what search_packed gives it.");
    m.def(
        "get_smiles_for_ids",
        [](FingerprintStore& store, const std::vector<std::string>& ids) {
            std::vector<std::string> smiles;
            std::vector<bool> found;
            {
                py::gil_scoped_release release;
                lookupSmilesForIds(store, ids, smiles, found);
            }
            py::list out(ids.size());
            for (size_t i = 0; i < ids.size(); ++i)
                out[i] = found[i] ? py::object(py::str(smiles[i])) : py::object(py::none());
            return out;
        },
        py::arg("store"), py::arg("ids"),
        R"doc(The stored SMILES of each ID (None for an ID the store does not hold), read in one pass over the
molecule data table; unknown IDs print nothing.)doc");
    m.def(
        "get_smiles_for_ids",
        [](FPSearchEngine& engine, const std::vector<std::string>& ids) {
            std::vector<std::string> smiles;
            std::vector<bool> found;
            {
                py::gil_scoped_release release;
                std::shared_ptr<const SmilesArena> arena = engine.sharedSmilesArena("SMILES look-up");
                engineSmiles(engine, arena, ids, smiles, found);
            }
            py::list out(ids.size());
            for (size_t i = 0; i < ids.size(); ++i)
                out[i] = found[i] ? py::object(py::str(smiles[i])) : py::object(py::none());
            return out;
        },
        py::arg("engine"), py::arg("ids"),
        R"doc(As above for the molecules of a search engine: from memory in memory mode (no file read), from the
file in disk mode.)doc");
    m.def(
        "_smiles_arena_info",
        [](FPSearchEngine& engine) -> py::object {
            std::shared_ptr<const SmilesArena> arena;
            {
                py::gil_scoped_release release;
                arena = engine.sharedSmilesArena("SMILES look-up");
            }
            if (!arena) return py::none();
            py::dict info;
            info["rows"] = arena->rows();
            info["bytes"] = arena->bytes();
            info["load_seconds"] = arena->loadSeconds();
            return info;
        },
        py::arg("engine"),
        "The rows, heap bytes and load time of the engine's in-memory SMILES (None in disk mode).");
}
