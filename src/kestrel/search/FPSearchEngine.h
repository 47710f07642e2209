// FPSearchEngine: Tanimoto similarity search over one database file, opened read-only.
//
// Score of a query Q against a record M (single precision, no division):
//     common = popcount(Q & M) over the fingerprint words
//     score  = (float)common * _reciprocalTable[Q[p] + M[p] - common]
// with _reciprocalTable[0] = 0 (two empty fingerprints score 0.0) and [i] = 1.0f / (float)i.
//
// Pruning never changes a result: a bin is skipped only when no record of it can score at or above the
// level, a cluster only when its representative (the OR of its members) shares too few bits with the query
// for any member to reach the level, a member (memory mode, through the column index) only when it shares
// too few bits with the query, with every bound evaluated with the same float formula as the scores.
//
// Threads: memory-mode searches only read loaded data and run in parallel; disk-mode reads take the
// process-wide HDF5 lock per cluster read. close() waits for searches under way (`_lifetime`).
#pragma once

#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "../store/FingerprintStore.h"
#include "../utils/bitops.h"
#include "../utils/records.h"

typedef std::vector<std::pair<std::string, float>> SearchResults;

// One counter / flag per cluster of every candidate bin, back to back in candidate order.
struct PopcntCache {
    uint64* storage = nullptr;
    std::vector<uint64*> binSlices;
    PopcntCache() = default;
    PopcntCache(PopcntCache&& o) noexcept : storage(o.storage), binSlices(std::move(o.binSlices)) { o.storage = nullptr; }
    PopcntCache(const PopcntCache&) = delete;
    PopcntCache& operator=(const PopcntCache&) = delete;
    ~PopcntCache();
};

struct ClustersDoneCache {
    uint8_t* storage = nullptr;
    std::vector<uint8_t*> binSlices;
    ClustersDoneCache() = default;
    ClustersDoneCache(ClustersDoneCache&& o) noexcept : storage(o.storage), binSlices(std::move(o.binSlices)) { o.storage = nullptr; }
    ClustersDoneCache(const ClustersDoneCache&) = delete;
    ClustersDoneCache& operator=(const ClustersDoneCache&) = delete;
    ~ClustersDoneCache();
};

PopcntCache create_popcnt_clusters_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins);
ClustersDoneCache create_clusters_done_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins);

class FPSearchEngine {
   public:
    typedef void (FPSearchEngine::*SearchFunc)(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>&,
                                               uint64*, float, int, SearchResults&);
    typedef void (FPSearchEngine::*BatchSearchFunc)(utils::dt_batch_data&, float, int);

    FPSearchEngine(const std::string& filename, std::string mode);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    SearchFunc _searchFunc;
    BatchSearchFunc _batchSearchFunc;
    std::string mode;
    int32_t molIdMaxLength;
    int32_t fpSize;
    int32_t CFPSize;
    int32_t molIdOffset;
    int32_t CFPPopCountIndex;
    std::vector<float> _reciprocalTable;
    // The store this engine opened. close() releases its data and file but keeps the (closed) object until
    // the engine is destroyed, so a Python reference obtained from fp_store stays safe to call.
    FingerprintStore* fp_store;
    bool closed = false;

    SearchResults search(const std::string& query, float threshold, int limits);
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries, float threshold, int limits);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> filterPopcountBins(uint64 popcount, float threshold);
    uint64* prepareQuery(const std::string& query);  // new[]'d CFPSize words; release with delete[]
    uint64 getNumberOfMolecules();
    void close();

    // Within one bin every member has the bin's popcount p (loading checks it in memory mode, the disk
    // reads check it as they read), so a member sharing x bits with a query of popcount a scores exactly
    // (float)x * _reciprocalTable[a + p - x], which never decreases as x grows.
    //
    // commonBitsNeeded: the smallest x in 0..min(a, p) whose score is >= level; min(a, p) + 1 when none is
    // (or level is NaN). A member reaches `level` exactly when it shares at least that many bits.
    uint64 commonBitsNeeded(uint64 a, uint64 p, float level) const;
    // The best score a member of bin p can reach when the query (popcount a) shares c bits with its
    // cluster's representative: a member shares at most min(c, a, p) bits.
    float clusterBound(uint64 a, uint64 p, uint64 c) const;

    void _normal_search_memory_stepped(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                       uint64* query, float threshold, int limits, SearchResults& results);
    void _normal_search_disk(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                             uint64* query, float threshold, int limits, SearchResults& results);
    void _batch_search_memory(utils::dt_batch_data& group, float threshold, int limits);
    void _batch_search_disk(utils::dt_batch_data& group, float threshold, int limits);

    // Searches hold it shared, close() exclusively.
    std::shared_mutex _lifetime;

   private:
    // The bins as loaded by the store, in popcount order: shallow views of fp_store->binRecords (the store
    // refuses to reload them while it belongs to the engine) and the popcount of each.
    std::vector<utils::dt_inner_clusters_fingerprints> _bins;
    std::vector<int32_t> _binPopCounts;
    utils::AndPopcountManyFn _andPopcountMany = nullptr;
    // By bin popcount: the fingerprint words of the bin's representatives packed back to back (fpSize words
    // each, 64-byte aligned). Comparing a query with every representative of a bin is the search's main
    // memory traffic; the packed copy reads exactly the fingerprint cache lines. Null for bins without clusters.
    struct FreeDeleter {
        void operator()(uint64* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<uint64, FreeDeleter>> _packedReps;
    // Memory mode, by bin popcount: the members' fingerprint bits as a column index (utils::columnsAtLeast):
    // row i holds bit i of every member, in the order of the bin's member array, padded with zero bits to a
    // multiple of 512 members. A query's common-bit counts against a whole bin then read only the rows of
    // the query's bits (a few percent of the bin's fingerprint words) and touch a member record only when it
    // reaches the needed count. Empty in disk mode.
    // All bins share one allocation, backed by huge pages where the system allows: a query reads a few
    // rows of every bin, each in another page, and small pages would cost a page walk per row.
    struct BinColumns {
        size_t rowStride = 0;  // words per row: (members rounded up to 512) / 64
        uint64* rows = nullptr;
    };
    std::vector<BinColumns> _columns;
    std::unique_ptr<uint64, FreeDeleter> _columnArena;
    // How many members have each fingerprint bit: a search adds the query's rarest bits first, so that the
    // members that cannot reach the needed count show it early.
    std::vector<uint64> _bitFrequency;
    utils::ColumnsAtLeastFn _columnsAtLeast = nullptr;
    void _buildColumns();
    void _columnSearch(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64* query,
                       float threshold, int limits, SearchResults& results);

    // Throws utils::ClosedError after close(); call with _lifetime held.
    void _requireOpen(const char* operation) const;
    uint64* _prepareChecked(const std::string& query, const std::string& what);
    // Score of a query (popcount a) against a record (popcount b) sharing `common` bits.
    float _score(uint64 common, uint64 a, uint64 b) const;
    // The members of one cluster: the loaded array, or a buffer read from the file (owned by `owned`).
    const uint64* _clusterMembers(const utils::dt_inner_clusters_fingerprints_maxscore& bin, uint64 start,
                                  uint64 end, bool fromDisk, std::unique_ptr<uint64, void (*)(void*)>& owned);
    void _checkMemberPopcounts(const utils::dt_inner_clusters_fingerprints_maxscore& bin, uint64 start,
                               const uint64* records, size_t n) const;
    void _steppedSearch(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64* query,
                        float threshold, int limits, SearchResults& results, bool fromDisk);
    void _batchSearchGroup(utils::dt_batch_data& group, float threshold, int limits, bool fromDisk);
};
