// Word-level pieces of inner clustering over raw compact records: the record geometry, the merge of a
// member into its representative and the working list (the scan for a qualifying cluster is in
// scan_table.h). Memory and disk clustering share them, so both modes take exactly the same decisions.
#pragma once

#include <algorithm>
#include <vector>

#include "../utils/bitops.h"
#include "../utils/records.h"

class FingerprintStore;

namespace clustering {

// Where the parts of a compact record sit (the store's geometry, read at each use).
struct RecordGeometry {
    uint64 recordWords;  // CFPSize
    uint64 fpOffset;     // molIdOffset: first fingerprint word
    uint64 fpWords;      // fpSize
    uint64 popIndex;     // CFPPopCountIndex
};

// The store's record geometry, checked: a file whose root attributes do not describe a usable record
// (CFPSize 0, or parts that do not add up) is reported as a runtime error instead of being clustered.
RecordGeometry geometryOfStore(const FingerprintStore* store);

// Records read from "cfpData" per chunk; the working list is reordered after chunk 0 and every tenth.
constexpr uint64 kChunkRecords = 1000;
constexpr uint64 kSortEveryChunks = 10;

// ORs F's fingerprint words into R and recounts R's popcount word. R's identifier words are untouched.
inline void mergeIntoRepresentative(uint64* R, const uint64* F, const RecordGeometry& g) {
    uint64 count = 0;
    for (uint64 w = g.fpOffset; w < g.fpOffset + g.fpWords; ++w) {
        R[w] |= F[w];
        count += (uint64)__builtin_popcountll(R[w]);
    }
    R[g.popIndex] = count;
}

// A malloc'd representative for a cluster founded by F: identifier words zero, fingerprint words and
// popcount word copied from F. Throws std::bad_alloc.
uint64* newRepresentative(const uint64* F, const RecordGeometry& g);

// Sorts the working list by member count, largest first. Clusters with equal counts keep their relative
// order, so memory and disk mode (and repeated runs) produce the same file.
void sortByMemberCount(std::vector<utils::dt_inner_clusters_fingerprints>& list);

// Owns a working list: frees every cluster's buffers when the bin is done or an exception passes.
struct WorkingList {
    std::vector<utils::dt_inner_clusters_fingerprints> clusters;
    WorkingList() = default;
    WorkingList(const WorkingList&) = delete;
    WorkingList& operator=(const WorkingList&) = delete;
    ~WorkingList() {
        for (auto& c : clusters) utils::free_dt_inner_clusters_fingerprints(c);
    }
};

// Makes room for one more cluster without the vector reallocating inside push_back, so a cluster whose
// buffers were just allocated is never lost to a failed push_back.
inline void reserveOneMore(std::vector<utils::dt_inner_clusters_fingerprints>& list) {
    if (list.size() == list.capacity()) list.reserve(list.capacity() < 16 ? 16 : 2 * list.capacity());
}

}  // namespace clustering
