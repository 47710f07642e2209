// FPSearchEngine: lifecycle, query preparation, candidate bins and the per-search caches.
// The single-query search is in search_single.cpp, the batch search in search_batch.cpp.
#include "FPSearchEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "../utils/compact_fp.h"
#include "../utils/exceptions.h"
#include "../utils/h5_access.h"

// ---------------------------------------------------------------------------------------------------------
// Caches

PopcntCache::~PopcntCache() {
    binSlices.clear();
    std::free(storage);
    storage = nullptr;
}

ClustersDoneCache::~ClustersDoneCache() {
    binSlices.clear();
    std::free(storage);
    storage = nullptr;
}

namespace {

uint64 totalClusters(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    uint64 total = 0;
    for (const auto& b : bins) total += b.numClusters;
    return total;
}

}  // namespace

PopcntCache create_popcnt_clusters_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    PopcntCache cache;
    const uint64 total = totalClusters(bins);
    cache.storage = static_cast<uint64*>(std::calloc(total == 0 ? 1 : total, sizeof(uint64)));
    if (cache.storage == nullptr) throw std::bad_alloc();
    uint64 offset = 0;
    cache.binSlices.reserve(bins.size());
    for (const auto& b : bins) {
        cache.binSlices.push_back(cache.storage + offset);
        offset += b.numClusters;
    }
    return cache;
}

ClustersDoneCache create_clusters_done_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    ClustersDoneCache cache;
    const uint64 total = totalClusters(bins);
    cache.storage = static_cast<uint8_t*>(std::calloc(total == 0 ? 1 : total, 1));
    if (cache.storage == nullptr) throw std::bad_alloc();
    uint64 offset = 0;
    cache.binSlices.reserve(bins.size());
    for (const auto& b : bins) {
        cache.binSlices.push_back(cache.storage + offset);
        offset += b.numClusters;
    }
    return cache;
}

// ---------------------------------------------------------------------------------------------------------
// Lifecycle

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode)
    : _searchFunc(nullptr),
      _batchSearchFunc(nullptr),
      mode("memory"),
      molIdMaxLength(0),
      fpSize(0),
      CFPSize(0),
      molIdOffset(0),
      CFPPopCountIndex(0),
      fp_store(nullptr) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(filename, ec);
    if (ec || !std::filesystem::exists(st)) throw FileNotFoundException("Database file not found: '" + filename + "'");

    std::unique_ptr<FingerprintStore> store(
        new FingerprintStore(filename, 15, "r", 0, "", "", 0.2f, "memory", false));
    // The loaded data belongs to this engine from now on (see FingerprintStore::loadDataInMemory).
    store->heldByEngine = true;

    this->mode = mode;
    const bool disk = this->mode == "disk";
    {
        utils::H5Lock lock;
        // Loading checks the record geometry and every bin before anything below relies on them.
        if (store->mode == "r") store->_populateDataInMemory(/*clustersOnly=*/disk);
        if (disk) store->initH5GroupsMappingForPopCountBins();
    }
    if (store->binRecords == nullptr)
        throw std::runtime_error("FPSearchEngine: the database '" + filename + "' could not be loaded");

    molIdMaxLength = store->molIdMaxLength;
    fpSize = (int32_t)store->fpSize;
    CFPSize = (int32_t)store->CFPSize;
    molIdOffset = (int32_t)store->molIdOffset;
    CFPPopCountIndex = (int32_t)store->CFPPopCountIndex;

    if (disk) {
        _searchFunc = &FPSearchEngine::_normal_search_disk;
        _batchSearchFunc = &FPSearchEngine::_batch_search_disk;
    } else {
        _searchFunc = &FPSearchEngine::_normal_search_memory_stepped;
        _batchSearchFunc = &FPSearchEngine::_batch_search_memory;
    }

    // Entry i is 1/i in single precision; a union of two popcounts never exceeds 128 * fpSize.
    const size_t tableSize = (size_t)128 * (size_t)fpSize + 2;
    _reciprocalTable.assign(tableSize, 0.0f);
    for (size_t i = 1; i < tableSize; ++i) _reciprocalTable[i] = 1.0f / (float)i;

    _bins.assign(store->binRecords, store->binRecords + store->numBinRecords);
    _binPopCounts.assign(store->popCounts.begin(), store->popCounts.begin() + store->numBinRecords);
    _packedReps.resize((size_t)64 * (size_t)fpSize + 1);
    for (const utils::dt_inner_clusters_fingerprints& bin : _bins) {
        if (bin.numClusters == 0) continue;
        const size_t words = (size_t)bin.numClusters * (size_t)fpSize;
        const size_t bytes = (words * sizeof(uint64) + 63) / 64 * 64;
        uint64* packed = static_cast<uint64*>(std::aligned_alloc(64, bytes));
        if (packed == nullptr) throw std::bad_alloc();
        _packedReps[(size_t)bin.popCount].reset(packed);
        for (uint64 k = 0; k < bin.numClusters; ++k)
            std::memcpy(packed + k * (size_t)fpSize, bin.clusterFP + k * (size_t)CFPSize + molIdOffset,
                        sizeof(uint64) * (size_t)fpSize);
    }
    _andPopcountMany = utils::selectAndPopcountMany();
    fp_store = store.release();
}

FPSearchEngine::~FPSearchEngine() {
    std::unique_lock<std::shared_mutex> guard(_lifetime);
    _bins.clear();
    _packedReps.clear();
    delete fp_store;  // closes the file and frees the loaded data
    fp_store = nullptr;
}

void FPSearchEngine::close() {
    // Waits for the searches under way; they never wait for the interpreter lock while holding _lifetime.
    std::unique_lock<std::shared_mutex> guard(_lifetime);
    if (closed) return;
    _bins.clear();
    _binPopCounts.clear();
    _packedReps.clear();
    // The closed store object stays until the engine is destroyed: a Python reference obtained from
    // fp_store keeps working and reports the closed store on every file operation.
    fp_store->freeMemory();
    fp_store->close();
    closed = true;
}

void FPSearchEngine::_requireOpen(const char* operation) const {
    if (closed) throw utils::ClosedError(std::string(operation) + ": the search engine is closed");
}

uint64 FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen("num_mols");
    return fp_store->getNumberOfMolecules();
}

// ---------------------------------------------------------------------------------------------------------
// Queries and scores

uint64* FPSearchEngine::_prepareChecked(const std::string& query, const std::string& what) {
    utils::checkFingerprintText(query, (size_t)64 * (size_t)fpSize, what);
    std::unique_ptr<uint64[]> record(new uint64[(size_t)CFPSize]);
    utils::BitStrToCompactFPArray(query, "_", record.get(), molIdOffset, CFPSize);
    return record.release();
}

uint64* FPSearchEngine::prepareQuery(const std::string& query) { return _prepareChecked(query, "query"); }

float FPSearchEngine::_score(uint64 common, uint64 a, uint64 b) const {
    uint64 unionBits = a + b - common;
    // Only a record whose popcount word disagrees with its bits can leave the table; it must not crash.
    if (unionBits >= _reciprocalTable.size()) unionBits = _reciprocalTable.size() - 1;
    return (float)common * _reciprocalTable[unionBits];
}

// The bound holds because a record of the bin shares c' <= c bits with the query and has a union of at least
// maxPopcount, so its score is at most (float)c' * table[maxPopcount]; both the conversion and the
// multiplication are monotone, so every c' below the returned count scores below `level`.
uint64 FPSearchEngine::commonBitsNeeded(int32_t maxPopcount, float level) const {
    if (level <= 0.0f) return 0;
    const uint64 mp = maxPopcount > 0 ? (uint64)maxPopcount : 0;
    if (std::isnan(level) || mp == 0 || mp >= _reciprocalTable.size()) return mp + 1;
    const float r = _reciprocalTable[mp];
    double guess = std::ceil((double)level * (double)mp);
    uint64 c = guess > (double)(mp + 1) ? mp + 1 : (uint64)guess;
    while (c > 0 && (float)(c - 1) * r >= level) --c;
    while (c <= mp && !((float)c * r >= level)) ++c;
    return c;
}

std::vector<utils::dt_inner_clusters_fingerprints_maxscore> FPSearchEngine::filterPopcountBins(uint64 popcount,
                                                                                              float threshold) {
    const int32_t q = (int32_t)(uint32_t)popcount;
    struct Candidate {
        utils::dt_inner_clusters_fingerprints_maxscore bin;
        int64_t distance;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < _bins.size(); ++i) {
        const int32_t p = _binPopCounts[i];
        const int32_t mx = std::max(p, q), mn = std::min(p, q);
        if (mx <= 0) continue;  // 0/0: two empty popcounts never pass
        // The ratio can round one ulp below the best score the table formula gives for this bin
        // ((float)mn * table[mx] when the table entry rounds up); the larger of the two bounds every score.
        float maxscore = (float)mn / (float)mx;
        if ((size_t)mx < _reciprocalTable.size()) maxscore = std::max(maxscore, (float)mn * _reciprocalTable[(size_t)mx]);
        if (!(maxscore >= threshold)) continue;
        const utils::dt_inner_clusters_fingerprints& r = _bins[i];
        utils::dt_inner_clusters_fingerprints_maxscore c;
        c.popCount = r.popCount;
        c.numClusters = r.numClusters;
        c.clusterFP = r.clusterFP;
        c.numFPs = r.numFPs;
        c.fpArray = r.fpArray;
        c.maxscore = maxscore;
        c.maxPopcount = mx;
        candidates.push_back({c, std::abs((int64_t)p - (int64_t)q)});
    }
    // Best bound first; of two bins with the same bound (one on each side of the query) the nearer first.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.bin.maxscore != b.bin.maxscore) return a.bin.maxscore > b.bin.maxscore;
        return a.distance < b.distance;
    });
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back(c.bin);
    return out;
}

const uint64* FPSearchEngine::_clusterMembers(const utils::dt_inner_clusters_fingerprints_maxscore& bin,
                                              uint64 start, uint64 end, bool fromDisk,
                                              std::unique_ptr<uint64, void (*)(void*)>& owned) {
    if (!fromDisk) {
        if (bin.fpArray == nullptr)
            throw std::logic_error("members of popcount bin " + std::to_string(bin.popCount) + " are not loaded");
        return bin.fpArray + start;
    }
    owned.reset(fp_store->getFPsForCluster(bin.popCount, start, end));
    // Loading checked the member runs; the records themselves are checked here, as they are read, because
    // their popcount words index the reciprocal table.
    const uint64 n = (end - start) / (uint64)CFPSize;
    for (uint64 r = 0; r < n; ++r)
        if (owned.get()[r * CFPSize + CFPPopCountIndex] != (uint64)bin.popCount)
            throw std::runtime_error("Inconsistent data in popCountBin_" + std::to_string(bin.popCount) +
                                     ": member record at word " + std::to_string(start + r * CFPSize) +
                                     " has popcount " + std::to_string(owned.get()[r * CFPSize + CFPPopCountIndex]) +
                                     ".\n  There are inconsistencies in h5 file. Please rebuild the file!");
    return owned.get();
}
