// FPSearchEngine: Tanimoto similarity search over one database file, opened read-only.
//
// Two searches, one per mode, each in its own file:
//   - memory mode (memory_search.cpp): every member is loaded; the query is counted against whole bins
//     through a column index of the members' bits, 512 members at a time;
//   - disk mode (disk_search.cpp): only the cluster representatives are loaded; clusters are taken best
//     bound first and their members read from the file.
// The batch search (batch_search.cpp) runs the same single search for every query, on all cores.
// Tversky searches (tversky_search.cpp) have their own memory, disk and batch routines over the same loaded
// data; weights 1, 1 are never sent there (the Tanimoto routines answer them).
//
// Score of a query against a record: utils::tanimotoScore(common, union), the correctly rounded float of
// common / union (utils/tanimoto.h, which also proves the bounds below exact).
//
// Pruning never changes a result: a bin is skipped only when no record of it can score at or above the
// level, a cluster only when its representative (the OR of its members) shares too few bits with the query
// for any member to reach the level, a member (memory mode, through the column index) only when it shares
// too few bits with the query; every bound is the score of a record that shares the most bits it can.
//
// Threads: memory-mode searches only read loaded data and run in parallel; disk-mode reads take the
// process-wide HDF5 lock per read. close() waits for searches under way (`_lifetime`).
#pragma once

#include <cstdlib>
#include <memory>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../store/FingerprintStore.h"
#include "../store/smiles_arena.h"
#include "../utils/bitops.h"
#include "../utils/records.h"
#include "../utils/tanimoto.h"
#include "../utils/tversky.h"

typedef std::vector<std::pair<std::string, float>> SearchResults;

// One counter (PopcntCache: the bits a cluster's representative shares with the query) or one flag
// (ClustersDoneCache: the cluster's members scanned) per cluster of every candidate bin, back to back in
// candidate order, zero-filled: binSlices[i] is the first entry of candidate bin i.
//
// Neither search builds them: the disk search counts a bin's representatives in one pass when it expands
// the bin and groups its clusters by that count, so no count is needed twice and no cluster can come up
// twice; the memory search counts members through the column index and has no clusters to track.
template <class T>
struct PerClusterCache {
    T* storage = nullptr;
    std::vector<T*> binSlices;
    PerClusterCache() = default;
    PerClusterCache(PerClusterCache&& o) noexcept : storage(o.storage), binSlices(std::move(o.binSlices)) {
        o.storage = nullptr;
    }
    PerClusterCache(const PerClusterCache&) = delete;
    PerClusterCache& operator=(const PerClusterCache&) = delete;
    ~PerClusterCache() { std::free(storage); }
};
typedef PerClusterCache<uint64> PopcntCache;
typedef PerClusterCache<uint8_t> ClustersDoneCache;

// A zero-filled cache over `bins`; throws std::bad_alloc when the memory is not there.
template <class T>
PerClusterCache<T> createPerClusterCache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    uint64 total = 0;
    for (const auto& b : bins) total += b.numClusters;
    PerClusterCache<T> cache;
    cache.storage = static_cast<T*>(std::calloc(total == 0 ? 1 : total, sizeof(T)));
    if (cache.storage == nullptr) throw std::bad_alloc();
    cache.binSlices.reserve(bins.size());
    uint64 offset = 0;
    for (const auto& b : bins) {
        cache.binSlices.push_back(cache.storage + offset);
        offset += b.numClusters;
    }
    return cache;
}
inline PopcntCache create_popcnt_clusters_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    return createPerClusterCache<uint64>(bins);
}
inline ClustersDoneCache create_clusters_done_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    return createPerClusterCache<uint8_t>(bins);
}

// What tells one state of a database file from another: the file's device and inode (a rebuild renames a
// new file into place) and its root attributes "commitCount" (bumped by every write transaction; 0 for an
// older file) and "storeId".
struct FileStamp {
    unsigned long long dev = 0, ino = 0, commitCount = 0;
    std::string storeId;
};

class FPSearchEngine;
namespace kestrel_search {
struct ScoredKey;
}
FileStamp engineStamp(FPSearchEngine& engine);
void releaseFile(FPSearchEngine& engine);
std::vector<SearchResults> searchUpperBins(FPSearchEngine& engine, const uint64* words, size_t n, float threshold);

class FPSearchEngine {
   public:
    // The single-query routine of the engine's mode: appends the (at most k) best hits of the query's
    // record over the candidate bins to the results, best first. The batch routine runs the single
    // routine for each query of a group of equal popcount (batch_search.cpp).
    typedef void (FPSearchEngine::*SearchFunc)(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>&,
                                               const uint64*, float, int, SearchResults&);
    typedef void (FPSearchEngine::*BatchSearchFunc)(utils::dt_batch_data&, float, int);

    // Memory mode keeps the members as a column index of their bits; a member's ID is the SMILES arena's
    // row in step with it; the records themselves are freed.
    // columnIndex false keeps the rows of rare bits as member lists (about 50 bytes per molecule less on
    // MOSES at 1024 bits, 120 at 2048), at up to 2-3x the time of a threshold or top-10 search.
    FPSearchEngine(const std::string& filename, std::string mode, bool columnIndex = true);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    // The record geometry of the database (as its store gives it); set by the constructor, never changed.
    int32_t fpSize;
    int32_t CFPSize;
    int32_t molIdOffset;
    int32_t CFPPopCountIndex;

    SearchResults search(const std::string& query, float threshold, int limits);
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries, float threshold, int limits);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> filterPopcountBins(uint64 popcount, float threshold);
    // Tversky searches (tversky_search.cpp): the same answers as search and batchSearch give, with every score
    // utils::tverskyScore under the weights `w` (std::invalid_argument unless utils::checkTverskyWeights
    // passes). Weights 1, 1 score as Tanimoto but through this slower path: callers send them to search.
    SearchResults searchTversky(const std::string& query, float threshold, int limits, const utils::TverskyWeights& w);
    std::vector<SearchResults> batchSearchTversky(const std::vector<std::string>& queries, float threshold, int limits,
                                                  const utils::TverskyWeights& w);
    uint64* prepareQuery(const std::string& query);  // new[]'d CFPSize words; release with delete[]
    uint64 getNumberOfMolecules();
    void close();

    // The store this engine opened, or null once the engine is closed. The object itself lives until the
    // engine is destroyed, so a reference handed out before close() stays safe to call (its file operations
    // then report the closed store).
    FingerprintStore* storeIfOpen() const { return closed ? nullptr : fp_store; }
    // The memory-mode SMILES arena (null in disk mode), shared so that a close() after this call cannot free
    // it under the caller. Throws utils::ClosedError naming `operation` once the engine is closed.
    std::shared_ptr<const SmilesArena> sharedSmilesArena(const char* operation);
    // f(store) with the engine held open (close() waits for it): for reads of the file behind the engine.
    // Throws utils::ClosedError naming `operation` once the engine is closed.
    template <class F>
    auto withOpenStore(const char* operation, F&& f) {
        std::shared_lock<std::shared_mutex> guard(_lifetime);
        _requireOpen(operation);
        return f(*fp_store);
    }

    // Within one bin every member has the bin's popcount p (loading checks it in memory mode, the disk
    // reads check it as they read). See utils/tanimoto.h for the rule and why the bounds are exact.
    // commonBitsNeeded: the fewest shared bits with which a member of bin p reaches `level`.
    uint64 commonBitsNeeded(uint64 a, uint64 p, float level) const { return utils::commonBitsNeeded(a, p, level); }
    // The best score a member of bin p can reach when the query (popcount a) shares c bits with its
    // cluster's representative: a member shares at most min(c, a, p) bits.
    float clusterBound(uint64 a, uint64 p, uint64 c) const;

   private:
    // They read the engine's state under _lifetime as a search does.
    friend FileStamp engineStamp(FPSearchEngine& engine);
    friend void releaseFile(FPSearchEngine& engine);
    friend std::vector<SearchResults> searchUpperBins(FPSearchEngine& engine, const uint64* words, size_t n,
                                                      float threshold);

    // Chosen once by the constructor: _normal_search_disk and _batch_search_disk in mode "disk",
    // _normal_search_memory_stepped and _batch_search_memory otherwise.
    SearchFunc _searchFunc;
    BatchSearchFunc _batchSearchFunc;
    std::string mode;
    int32_t molIdMaxLength;
    // Entry i is 1.0f / i in single precision, entry 0 is 0.0 (128 * fpSize + 2 entries). No score reads it:
    // the product common * (1/union) can round one step below common / union (identical fingerprints of
    // popcount 41 scored 0.99999994), so every score is utils::tanimotoScore, the correctly rounded quotient.
    std::vector<float> _reciprocalTable;
    // The store this engine opened. close() releases its data and file but keeps the (closed) object until
    // the engine is destroyed (see storeIfOpen).
    FingerprintStore* fp_store;
    bool closed = false;
    // Memory mode: every molecule's ID and SMILES, loaded with the fingerprints, so that a hit's SMILES needs
    // neither the file nor the HDF5 lock. Null in disk mode and after close(); copied under _lifetime.
    std::shared_ptr<const SmilesArena> smilesArena;
    // Searches hold it shared, close() exclusively.
    std::shared_mutex _lifetime;

    void _batch_search_memory(utils::dt_batch_data& group, float threshold, int limits);
    void _batch_search_disk(utils::dt_batch_data& group, float threshold, int limits);

    // The bins as loaded by the store, in popcount order: shallow views of fp_store->loadedBins() (the store
    // refuses to reload them while it belongs to the engine) and the popcount of each.
    std::vector<utils::dt_inner_clusters_fingerprints> _bins;
    std::vector<int32_t> _binPopCounts;
    // The kernels of the level chosen for this process (utils::activeKernels).
    utils::AndPopcountManyFn _andPopcountMany = nullptr;
    // By bin popcount: the fingerprint words of the bin's representatives packed back to back (fpSize words
    // each, 64-byte aligned). Comparing a query with every representative of a bin is the search's main
    // memory traffic; the packed copy reads exactly the fingerprint cache lines. Null for bins without clusters.
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<uint64, FreeDeleter>> _packedReps;
    // Memory mode, by bin popcount: the members' fingerprint bits as a column index, 512 members a block
    // (the last block of a bin padded with members that have no bit). A query's common-bit counts against a
    // block read only the rows of the query's bits and touch no member record. Two forms:
    //   - whole rows (the default): row b of the block at word w is rows[b * rowStride + w .. + 8): bit j of
    //     word k says whether member 64(w + k) + j has bit b; every row of a bit lies at a known place, so a
    //     count needs no look-up before it reads the row, and every row is one 64-byte line;
    //   - the sparse column form (utils::SparseColumnBlock, the lean index): the row of a bit that fewer than
    //     kListedBelow of the block's members have is kept as the list of those members (2 bytes each); on
    //     folded fingerprints most rows of a block are rare bits, and the lean index takes about half the bytes.
    // The rows of all bins share one allocation (and the sparse form's starts another), backed by huge pages
    // where the system allows (a query reads a few rows of every block, and small pages would cost a page walk
    // each). Empty in disk mode.
    struct BinColumns {
        const uint64* rows = nullptr;      // whole rows, or null for the sparse form
        size_t rowStride = 0;              // words per row of the bin: blocks * 8
        const uint32_t* starts = nullptr;  // sparse form: bit b, block k: starts[b * stride + k] (relative to pool)
        size_t stride = 0;                 // blocks + 1
        const uint16_t* pool = nullptr;
        size_t firstMember = 0;  // the bin's first member among all (bins in popcount order)
        bool loaded() const { return rows != nullptr || starts != nullptr; }
    };
    std::vector<BinColumns> _columns;
    std::unique_ptr<uint64, FreeDeleter> _columnRows;
    std::unique_ptr<uint16_t, FreeDeleter> _columnPool;
    std::unique_ptr<uint32_t, FreeDeleter> _columnStarts;
    // The common-bit counts of the query's bits (nq of them) against the block at `word` (a multiple of 8:
    // members 64 * word on) of `cols`, as utils::ColumnCountsFn gives them for a strided index.
    void _countColumns(const BinColumns& cols, size_t word, const uint32_t* qbits, size_t nq, uint64 need,
                       uint64* out, uint64* planes) const {
        if (cols.rows != nullptr) {
            _wholeColumnCounts(cols.rows, cols.rowStride, word, qbits, nq, need, out, planes);
            return;
        }
        const utils::SparseColumnBlock block{cols.starts + word / 8, cols.stride, cols.pool};
        _sparseColumnCounts(block, qbits, nq, need, out, planes);
    }
    // Calls visit(member index in the bin, common count) for each of the bin's n members in the block at `word`
    // that shares at least `need` of the query's bits (qbits, their counts kept in `levels` bit planes).
    template <typename Visit>
    void _visitBlock(const BinColumns& cols, size_t n, size_t word, const std::vector<uint32_t>& qbits, int levels,
                     uint64 need, uint64* mask, uint64* planes, Visit&& visit) const {
        _countColumns(cols, word, qbits.data(), qbits.size(), need, mask, planes);
        for (size_t part = 0; part < 8; ++part) {
            const size_t base = (word + part) * 64;
            if (base >= n) break;
            uint64 bitsLeft = mask[part];
            if (n - base < 64) bitsLeft &= ((uint64)1 << (n - base)) - 1;  // padding members
            for (; bitsLeft != 0; bitsLeft &= bitsLeft - 1) {
                const unsigned j = (unsigned)__builtin_ctzll(bitsLeft);
                visit(base + j, (uint64)utils::countFromPlanes(planes, levels, part, j));
            }
        }
    }
    // The columns of the bin of popcount p (every candidate bin with members has them).
    const BinColumns& _columnsOf(int64_t p) const {
        if (p < 0 || (size_t)p >= _columns.size() || !_columns[(size_t)p].loaded())
            throw std::logic_error("members of popcount bin " + std::to_string(p) + " are not loaded");
        return _columns[(size_t)p];
    }
    // How many members have each fingerprint bit: a search adds the query's rarest bits first, so that the
    // members that cannot reach the needed count show it early.
    std::vector<uint64> _bitFrequency;
    utils::SparseColumnCountsFn _sparseColumnCounts = nullptr;
    utils::ColumnCountsFn _wholeColumnCounts = nullptr;
    // Rows of fewer than `listedBelow` members are kept as lists (the sparse form); 0: the whole-row form.
    void _buildColumns(uint32_t listedBelow);
    // The lean form's cut: 12 keeps the index at about half the bytes of whole rows on MOSES. A list is counted
    // by spreading it into a scratch row, which costs more than reading a whole row the longer it is (at 32,
    // where a list stops saving bytes, searches took 2-3x longer than at 12).
    static constexpr uint32_t kListedBelow = 12;
    // Memory mode: the column index is the only form of the members' fingerprints kept; their records are
    // freed once it is built. A member's ID is its row of the SMILES arena, which keeps the rows in record
    // order: member i (in the order of BinColumns::firstMember) is row _firstMemberRow + i, and _memberRows
    // stays empty. Only when that does not hold (a damaged file) is every member's row kept (4 bytes each);
    // kNoRow there sends the look-up to _memberIdOther: the ID of a member no arena row holds (a file
    // without the table), or the broken-file message of a member whose ID words hold no terminating zero
    // (thrown when a search would return it, as a read of the record does).
    static constexpr uint32_t kNoRow = 0xffffffffu;
    std::vector<uint32_t> _memberRows;
    size_t _firstMemberRow = 0;
    std::unordered_map<size_t, std::pair<bool, std::string>> _memberIdOther;  // member -> (damaged, text)
    // arenaRows: each member's row of the SMILES arena as its check found it (empty without an arena); freed here.
    void _keepMemberIdsAndDropRecords(FingerprintStore& store, std::vector<long long>& arenaRows);
    std::string _memberId(size_t member) const;
    // Appends the first `limits` of `hits` (best first; keys as kestrel_search::recordKey over `bins`) with
    // their members' IDs: the end of a memory-mode search.
    void _emitMemoryHits(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                         const std::vector<kestrel_search::ScoredKey>& hits, int limits, SearchResults& results) const;
    // The two single-query routines (memory_search.cpp, disk_search.cpp): the hits reaching `threshold`,
    // at most `limits` of them; nothing is found for limits <= 0.
    void _normal_search_memory_stepped(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                       const uint64* query, float threshold, int limits, SearchResults& results);
    void _normal_search_disk(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                             const uint64* query, float threshold, int limits, SearchResults& results);
    // One run of the disk search: its queue of bins and clusters, its reads and its scoring (disk_search.cpp).
    class DiskClusterRun;

    // The Tversky searches' candidate bins and single-query routines (tversky_search.cpp), chosen by mode.
    typedef void (FPSearchEngine::*TverskyFunc)(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>&,
                                                const uint64*, float, int, const utils::TverskyWeights&,
                                                SearchResults&);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> _tverskyBins(uint64 popcount, float threshold,
                                                                            const utils::TverskyWeights& w) const;
    void _tversky_search_memory(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                const uint64* query, float threshold, int limits, const utils::TverskyWeights& w,
                                SearchResults& results);
    void _tversky_search_disk(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                              const uint64* query, float threshold, int limits, const utils::TverskyWeights& w,
                              SearchResults& results);
    TverskyFunc _tverskyFunc() const;
    // One run of the Tversky disk search: its queue of clusters, its reads and its scoring (tversky_search.cpp).
    class TverskyDiskRun;

    // Throws utils::ClosedError after close(); call with _lifetime held.
    void _requireOpen(const char* operation) const;
    uint64* _prepareChecked(const std::string& query, const std::string& what);
    void _checkMemberPopcounts(const utils::dt_inner_clusters_fingerprints_maxscore& bin, uint64 start,
                               const uint64* records, size_t n) const;
    // One query of a batch group, answered as `search` answers it; its hits go to the query's entry.
    void _batchSearchEntry(utils::dt_batch_data& group, int32_t entry, float threshold, int k);
};

// ---- the file behind an engine (free functions: the engine's interface stays as it is)

// The stamp of the file `path` names now: opened read-only under the reader's shared lock, waited for up to
// the busy timeout (file_lock.h) and held only while the two attributes are read. A file with a hot journal
// (a writer was killed) is opened as a store, which rolls the journal back first. Throws as the store's open
// does (FileNotFoundException for a missing file, std::runtime_error while a writer holds it).
FileStamp readFileStamp(const std::string& path);

// The stamp of the file as `engine` loaded it.
FileStamp engineStamp(FPSearchEngine& engine);

// Memory mode: everything a search reads is loaded, so the engine lets go of its file: the HDF5 file is
// closed and the reader's lock dropped, and writers may commit while it serves. Calls that still need the
// file (the store's SMILES look-ups, its file reads) then fail as on a closed store. Throws
// std::invalid_argument for a disk-mode engine (it reads the file for every search) and utils::ClosedError
// for a closed one. Idempotent.
void releaseFile(FPSearchEngine& engine);

