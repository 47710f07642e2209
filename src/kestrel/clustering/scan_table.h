// The representative table that the cluster scan reads: for a record of a bin, the first cluster (in list
// order) whose representative it qualifies for.
//
// Layout (every level but avx2, whose table is bit-sliced, see scan_kernels.h): the representatives are
// kept in blocks of 8 rows, word-major: word w of rows 8b .. 8b+7 are 8
// consecutive 64-bit words. One vector AND + popcount then counts the common bits of a record against 8
// representatives at once, and a block's counts are compared with the 8 rows' needed counts in one step,
// without a horizontal add per representative.
//
// Needed count: every record of a bin has the bin's popcount p, so whether a record qualifies for a
// representative of popcount r depends only on the common count c and on r:
//     (float)c >= (float)(p + r - c) * t
// The left side grows with c and the right side shrinks, so there is a least c that qualifies (or none);
// the table keeps it per row, computed from that same single-precision expression, so the decision is the
// one the test takes (a test kept in blocks of 8 rows and stopped at the first block holding a qualifying
// row; within the block the lowest row wins). When a record's popcount word is not the popcount of its
// fingerprint words (a damaged file), c <= min(p, r) no longer holds and the table falls back to counting
// every row and applying the test itself, for the rest of the bin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../utils/compact_fp.h"
#include "../utils/records.h"
#include "cluster_kernels.h"
#include "scan_kernels.h"

namespace clustering {

// The scan's kernels: every row counted in full with the scalar popcount (the plain reference, and the
// only kernel on other processors); 8 rows side by side with POPCNT, leaving a block early once none of
// its rows can qualify; 256 rows at once from a bit-sliced copy of the table with AVX2 (scan_kernels.h);
// 8 rows in one AVX-512 vector with VPOPCNTQ.
enum class ScanLevel { Portable, Popcnt, Avx2, Avx512Popcount };

// The kernel for the module's kernel level (utils::activeKernels(): the processor's best, or the one
// KESTREL_KERNEL_LEVEL names): "portable", "popcnt" and "avx2" have their own, "avx512bw" (which implies
// AVX2) runs the avx2 one, "avx512vpopcntdq" the AVX-512 one.
ScanLevel scanLevelInEffect();
const char* scanLevelName(ScanLevel level);

class ScanTable {
   public:
    static constexpr size_t kBlockRows = 8;

    ScanTable(const RecordGeometry& g, float threshold, ScanLevel level);

    size_t size() const { return rows_; }
    // Adds a row for representative R (a whole compact record) at the end of the list.
    void append(const uint64* R);
    // Row `row` now holds representative R, the row's previous representative merged with record F
    // (whole compact records): the sliced table only sets F's bits (taken from the last find when F is
    // its record).
    void update(size_t row, const uint64* R, const uint64* F);
    // Rows in the order of `list` (after a reordering).
    void rebuild(const std::vector<utils::dt_inner_clusters_fingerprints>& list);

    // Lowest row whose representative record F (a whole compact record) qualifies for, or -1.
    long long find(const uint64* F);

   private:
    uint64 needFor(uint64 r) const;
    // Writes R into the row and the row's need. Sliced: sets the bits of `bits` (R, or the record merged
    // into R), so the row must hold no bit outside R.
    void setRow(size_t row, const uint64* R, const uint64* bits);
    void setNeed(size_t row, uint64 need);
    void recomputeNeeds();
    void rebuildSliced(const std::vector<utils::dt_inner_clusters_fingerprints>& list);
    long long findExact(const uint64* F, uint64 p, size_t nBlocks);

    RecordGeometry g_;
    float t_;
    ScanLevel level_;
    size_t rows_ = 0;
    std::vector<uint64> blocks_;  // per block: fpWords x 8 words, word-major
    std::vector<uint64> pops_;    // per row (padded to whole blocks): representative popcount word
    std::vector<uint64> need_;    // per row (padded): least common count that qualifies, kNever if none
    std::vector<uint64> needByPop_;  // for the current record popcount: need by representative popcount
    uint64 recordPop_ = 0;        // the record popcount the needs are computed for (0: none yet)
    bool exact_ = false;          // a record with an inconsistent popcount word was seen: test every row
    ScanQuery query_;             // the record being placed, for the popcnt kernel
    // avx2 level: the bit-sliced layout (scan_kernels.h) in place of blocks_
    bool sliced_ = false;
    size_t groupWords_ = 0;       // per group: (64 * fpWords + 1) columns of 4 words
    size_t needPlanes_ = 0;       // need planes per group: enough for 64 * fpWords (at least 4)
    std::vector<uint64> groups_;
    std::vector<uint64> needs_;   // per group: live mask, then needPlanes_ planes (4 words each)
    SlicedQuery sliced_query_;
    const uint64* prepared_ = nullptr;  // the record sliced_query_ was prepared for, until its update
};

}  // namespace clustering
