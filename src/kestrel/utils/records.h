// Plain records shared between the store, clustering and search.
#pragma once

#include <cstdint>
#include <vector>

#include "compact_fp.h"

namespace utils {

// One molecule on its way into the file (append and update pipelines).
// `cfp` is a malloc'd buffer of CFPSize words owned by the list that holds the element; release the
// whole list with free_mol_fp_data_list.
struct dt_mol_fp_data {
    int32_t popcount;    // low 32 bits of the record's popcount word
    uint64* cfp;         // compact record (CFPSize words)
    char molId[64];      // zero-terminated
    char smiles[1024];   // zero-terminated; all zero when the SMILES was too long to store
};

// Frees every element's `cfp` and empties the list.
void free_mol_fp_data_list(std::vector<dt_mol_fp_data>& list);

// Clusters of one popcount bin, or (while clustering) one cluster.
//
// clusterFP holds numClusters representative records of CFPSize words. Word 0 of representative k is the
// end (exclusive, in words from the start of the bin's member array) of cluster k's member run; the run
// starts where cluster k-1's ends (0 for k = 0). Words 1..molIdOffset-1 of a representative are zero. Its
// fingerprint words are the OR of its members' and its popcount word counts the bits of that OR, so the
// bits a query shares with a representative bound those it shares with any member.
//
// fpArray holds numFPs member records grouped by cluster in representative order, or is null when the
// members are not in memory (disk search, disk clustering).
//
// numUnclustered: records of the bin's "cfpData" that no cluster holds yet (appended since the bin was last
// clustered, or a bin never clustered), searched flat. Loaded for search, they follow the members in fpArray
// (counted in numFPs) when the members are loaded; otherwise (disk search) fpArray holds just them.
//
// Both buffers come from malloc/realloc and are owned by the record; copies made for search
// (dt_inner_clusters_fingerprints_maxscore) are shallow views that never free.
struct dt_inner_clusters_fingerprints {
    int32_t popCount;
    uint64 numClusters;
    uint64* clusterFP;
    uint64 numFPs;
    uint64* fpArray;
    uint64 numUnclustered;
};

// Frees clusterFP and fpArray when not null; does not clear the pointers.
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& record);

// A store's loaded bins: n zeroed records (at least one slot, so data() is never null), each freed with its
// buffers when the owner goes.
class LoadedBins {
   public:
    explicit LoadedBins(size_t n) : records_(n == 0 ? 1 : n), count_(n) {}
    ~LoadedBins() {
        for (dt_inner_clusters_fingerprints& r : records_) free_dt_inner_clusters_fingerprints(r);
    }
    LoadedBins(const LoadedBins&) = delete;
    LoadedBins& operator=(const LoadedBins&) = delete;
    dt_inner_clusters_fingerprints* data() { return records_.data(); }
    size_t size() const { return count_; }

   private:
    std::vector<dt_inner_clusters_fingerprints> records_;
    size_t count_;
};

// One candidate bin of a search: a shallow copy of the bin's loaded record plus its Tanimoto bound.
struct dt_inner_clusters_fingerprints_maxscore {
    int32_t popCount;
    uint64 numClusters;
    uint64* clusterFP;
    uint64 numFPs;
    uint64* fpArray;
    uint64 numUnclustered;
    float maxscore;       // upper bound of any score in this bin for the query's popcount
    int32_t maxPopcount;  // max(query popcount, bin popcount)
};

// One hit of a batch query; molId is a malloc'd zero-terminated text owned by the hit.
// No search fills these: each batch query runs the single search, whose list goes straight into the batch's
// result, so dt_batch_query::hits stays null. The field keeps the batch group's layout as it is.
struct dt_batch_hit {
    char* molId;
    float score;
};

// One query of a batch group.
struct dt_batch_query {
    uint64* queryRecord;  // word 0 holds the query's position in the input list
    uint8_t done;
    float bestScore;
    int32_t numHits;
    dt_batch_hit* hits;   // realloc'd, owned (left null: see dt_batch_hit)
};

// One group of batch queries of equal popcount.
struct dt_batch_data {
    dt_batch_query* entries;  // realloc'd, owned
    int32_t numEntries;
    uint64 popCount;
    std::vector<dt_inner_clusters_fingerprints_maxscore> bins;
};

}  // namespace utils
