#include "all_pairs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "../store/FingerprintStore.h"
#include "../utils/exceptions.h"
#include "FPSearchEngine.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"

namespace {

// Rows read per call: the table is compressed in chunks of 1000 rows, and 20,000 rows are 22 MB of TMolData.
constexpr uint64_t kRowsPerRead = 20000;

[[noreturn]] void broken(const std::string& path, uint64_t row, const std::string& what) {
    throw std::runtime_error("the database file " + path + " is broken: row " + std::to_string(row) + " of \"" +
                             names::moleculeDataTable + "\" " + what);
}

}  // namespace

TableFingerprints readTableFingerprints(const std::string& path) {
    std::unique_ptr<FingerprintStore> store(
        new FingerprintStore(path, 15, "r", 0, "", "", 0.2f));
    utils::H5Lock lock;
    store->requireOpen("neighbours");
    TableFingerprints out;
    out.fpWords = (size_t)store->fpSize;
    const uint64_t cfp = store->CFPSize, idWords = store->molIdOffset, pcWord = store->CFPPopCountIndex;
    const uint64_t nRows = store->table() && store->table()->tableExists() ? store->table()->numRecords() : 0;
    if (nRows == 0 && store->getNumberOfMolecules() > 0)
        throw std::invalid_argument("the database file " + path + " has molecules but no \"" +
                                    std::string(names::moleculeDataTable) + "\": its rows give the order");
    out.ids.reserve(nRows);
    out.words.assign(nRows * out.fpWords, 0);

    // Rows in table order; their records gathered bin by bin afterwards, each bin's "cfpData" read whole once.
    std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> wanted;  // popcount -> (fpIndex, row)
    std::vector<TMolData> rows;
    std::vector<uint64_t> indices;
    for (uint64_t first = 0; first < nRows; first += kRowsPerRead) {
        const uint64_t n = std::min(kRowsPerRead, nRows - first);
        indices.resize(n);
        for (uint64_t i = 0; i < n; ++i) indices[i] = first + i;
        rows.assign(n, TMolData{});
        store->table()->readRowsAtIndices(indices, rows.data());
        for (uint64_t i = 0; i < n; ++i) {
            const TMolData& r = rows[i];
            const size_t len = strnlen(r.ID, sizeof(r.ID));
            if (len == sizeof(r.ID)) broken(path, first + i, "has an ID without its terminating zero");
            out.ids.emplace_back(r.ID, len);
            if (r.popcount < 0 || r.fpIndex % cfp != 0)
                broken(path, first + i, "has popcount " + std::to_string(r.popcount) + " and fpIndex " +
                                            std::to_string(r.fpIndex) + ", which is no record position");
            wanted[r.popcount].emplace_back(r.fpIndex, first + i);
        }
    }

    std::vector<uint64> records;
    for (auto& [popcount, list] : wanted) {
        const std::unique_ptr<H5::Group> binGroup = store->openBinGroup(popcount);
        if (!binGroup)
            broken(path, list.front().second, "names bin " + std::to_string(popcount) + ", which the file lacks");
        H5::Group& bin = *binGroup;
        const uint64_t total = utils::sizeOfFingerPrintDatasetInH5(&bin, names::cfpData);
        uint64_t end = 0;
        for (const auto& w : list) end = std::max(end, w.first + cfp);
        if (end > total)
            broken(path, list.front().second, "or another row of bin " + std::to_string(popcount) +
                                                  " points past the end of its \"" + names::cfpData + "\"");
        records.resize(end);
        utils::getFingerprintFromIndex(&bin, names::cfpData, 0, end, records.data());
        for (const auto& [fpIndex, row] : list) {
            const uint64* rec = records.data() + fpIndex;
            const std::string& id = out.ids[row];
            const char* recId = reinterpret_cast<const char*>(rec);
            if (id.size() >= idWords * 8 || std::memcmp(recId, id.data(), id.size()) != 0 || recId[id.size()] != 0)
                broken(path, row, "(ID \"" + id + "\") points at the record of another molecule");
            if (rec[pcWord] != (uint64)popcount)
                broken(path, row, "(ID \"" + id + "\") has popcount " + std::to_string(popcount) +
                                      " but its record's popcount word is " + std::to_string(rec[pcWord]));
            std::memcpy(out.words.data() + row * out.fpWords, rec + idWords, out.fpWords * sizeof(uint64));
        }
    }
    store->close();
    return out;
}

std::vector<std::vector<std::pair<std::string, float>>> searchUpperBins(FPSearchEngine& engine, const uint64* words,
                                                                        size_t n, float threshold) {
    std::shared_lock<std::shared_mutex> guard(engine._lifetime);
    if (engine.closed) throw utils::ClosedError("neighbours: the search engine is closed");
    const size_t fpWords = (size_t)engine.fpSize, cfp = (size_t)engine.CFPSize, off = (size_t)engine.molIdOffset;
    const size_t pcWord = (size_t)engine.CFPPopCountIndex;
    std::vector<SearchResults> results(n);
    std::exception_ptr error;
    std::mutex errorLock;
    std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic, 16) if (n > 1)
    for (long long i = 0; i < (long long)n; ++i) {
        if (failed.load(std::memory_order_relaxed)) continue;
        try {
            std::vector<uint64> record(cfp, 0);
            const uint64* fp = words + (size_t)i * fpWords;
            uint64 pc = 0;
            for (size_t w = 0; w < fpWords; ++w) {
                record[off + w] = fp[w];
                pc += (uint64)__builtin_popcountll(fp[w]);
            }
            record[pcWord] = pc;
            std::vector<utils::dt_inner_clusters_fingerprints_maxscore> bins = engine.filterPopcountBins(pc, threshold);
            bins.erase(std::remove_if(bins.begin(), bins.end(),
                                      [pc](const utils::dt_inner_clusters_fingerprints_maxscore& b) {
                                          return (uint64)b.popCount < pc;
                                      }),
                       bins.end());
            (engine.*engine._searchFunc)(bins, record.data(), threshold, std::numeric_limits<int>::max(),
                                         results[(size_t)i]);
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorLock);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    if (error) std::rethrow_exception(error);
    return results;
}
