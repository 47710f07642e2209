// Word-level pieces of inner clustering over raw compact records: the similarity test, the merge of a
// member into its representative, and the scan of a working list for a cluster that a record may join.
// Memory and disk clustering share them, so both modes take exactly the same decisions.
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

// Above this many clusters in the working list the scan may run on several threads.
constexpr size_t kParallelScanMinClusters = 1000;

// Records read from "cfpData" per chunk; the working list is reordered after chunk 0 and every tenth.
constexpr uint64 kChunkRecords = 1000;
constexpr uint64 kSortEveryChunks = 10;

// The scan table: for each cluster of the working list, in list order, its representative's popcount
// word followed by its fingerprint words (fpWords + 1 words per row), back to back. The scan reads this
// contiguous table rather than the representatives, which are separate heap blocks (interleaved with the
// member arrays in memory mode), so a scan streams through memory instead of hopping between blocks.
// Every change of a representative is mirrored in its row; a reordering of the list rebuilds the table.
inline uint64 scanRowWords(const RecordGeometry& g) { return g.fpWords + 1; }

inline void appendScanRow(std::vector<uint64>& rows, const uint64* R, const RecordGeometry& g) {
    rows.push_back(R[g.popIndex]);
    rows.insert(rows.end(), R + g.fpOffset, R + g.fpOffset + g.fpWords);
}

inline void updateScanRow(std::vector<uint64>& rows, size_t c, const uint64* R, const RecordGeometry& g) {
    uint64* row = rows.data() + c * scanRowWords(g);
    row[0] = R[g.popIndex];
    std::copy(R + g.fpOffset, R + g.fpOffset + g.fpWords, row + 1);
}

inline void rebuildScanRows(std::vector<uint64>& rows, const std::vector<utils::dt_inner_clusters_fingerprints>& list,
                            const RecordGeometry& g) {
    rows.clear();
    rows.reserve(list.size() * scanRowWords(g));
    for (const auto& c : list) appendScanRow(rows, c.clusterFP, g);
}

// Tanimoto test of record F against the representative in scan row `row`, in single precision:
//   (float)common >= (float)union * t,  union = F[p] + R[p] - common.
// At or above the threshold qualifies; t <= 0 admits everything, t > 1 nothing, a NaN t nothing (every
// comparison with NaN is false). Whole 64-bit words and the popcount instruction, no per-bit work.
inline bool qualifies(const uint64* F, const uint64* row, const RecordGeometry& g, float t) {
    // common <= F[p] and union >= R[p], so (float)F[p] < (float)R[p] * t rules the cluster out without
    // touching the fingerprint words (representatives only grow, and large ones are common at high t).
    // The test is exact: it never rejects a cluster that the full test would accept, and it rejects
    // nothing when t <= 0 or t is NaN.
    if ((float)F[g.popIndex] < (float)row[0] * t) return false;
    const uint64 common = utils::andPopcount(F + g.fpOffset, row + 1, g.fpWords);
    const uint64 unionBits = F[g.popIndex] + row[0] - common;
    return (float)common >= (float)unionBits * t;
}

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

// Position (in list order) of a cluster whose representative F qualifies for, or -1 when there is none,
// searched in the scan table `rows`. Sequential scan: the lowest such position. With `parallel` and more
// than kParallelScanMinClusters clusters the positions are split into one static block per OpenMP
// thread; a match stores its position and cancels the loop (when the runtime has cancellation enabled),
// so the answer is some qualifying position, not necessarily the lowest. Never modifies anything.
long long findQualifyingCluster(const uint64* F, const std::vector<uint64>& rows, const RecordGeometry& g,
                                float t, bool parallel);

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
