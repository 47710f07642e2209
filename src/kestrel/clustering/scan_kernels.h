// The cluster scan's kernels below AVX-512: the first row of the representative table (see scan_table.h
// for its layout) whose common count with a record reaches the row's needed count.
//
// popcnt level. Without a vector popcount a full count of every row costs 8 times the AVX-512 one, so this
// kernel counts a record's words in an order of their own and stops early: the words of the record are taken
// most set bits first, and after the words [0, s) of that order a row's common count is at most
//     counted so far + set bits of the record in the words not yet taken
// (each word adds at most its own set bits). At each stop s a block of 8 rows (counted side by side with
// scalar POPCNT) none of whose rows can reach its need any more is left; most representatives of a bin are
// far from a given record and are dropped after the first few words. And the first row still in play
// whose count so far already reaches its need is the answer without its remaining words (at low thresholds
// most records qualify for one of the first, largest clusters). Words in which the record has no bit are
// never read. The row found is exactly the one a full count finds: a row is only left when its full
// count is below its need, and only taken when its full count reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../utils/compact_fp.h"

namespace clustering {

// A record prepared for the scan (ScanQuery::prepare): its non-zero words, most set bits first.
struct ScanQuery {
    std::vector<uint64> words;     // the record's fingerprint words in scan order (zero words left out)
    std::vector<uint32_t> offsets;  // 8 * fingerprint word index of words[k]: its column in a block
    std::vector<uint32_t> stops;    // ascending word counts after which rows are checked; last = words.size()
    std::vector<uint64> rest;       // rest[i]: set bits of words[stops[i] ..]; 0 for the last stop

    // Takes the record's fpWords fingerprint words. No stage between two stops is longer than 12 words.
    void prepare(const uint64* f, size_t fpWords);
};

// "Never qualifies" in a row's need (every row of a padded block past the list's end, and every row
// whose representative is out of the record's reach).
constexpr uint64 kNeverQualifies = ~(uint64)0;

// Lowest row r of the table (nBlocks blocks of 8 rows, blockWords = 8 * fpWords words each) whose common
// count with the record reaches need[r], or -1.
long long firstQualifyingPopcnt(const uint64* blocks, const uint64* need, size_t nBlocks, size_t blockWords,
                                const ScanQuery& q);

// avx2 level. The bit-sliced table (ScanTable keeps it): rows in groups of kSliceRows. Per group, one
// 256-bit column (4 words) per fingerprint bit, bit j of column i being bit i of row j's representative,
// then one column of zeros (the padding of a record's column list). And per group its needs, sliced too:
// a 256-bit mask of the rows that can qualify at all, then need bit k of every row in plane k.
//
// A record's common counts with the 256 rows of a group are the sums of the columns of its set bits, added
// in parallel as 256 counters held bit-sliced (carry-save adders, 16 columns at a time): one load and
// about 5 logic operations per set bit of the record for 256 rows, where a popcount of every row reads all
// of its words. The counters are compared with the needs the same way, and the lowest row whose count
// reaches its need is the row. The counts are exact, so the row is the one every other kernel finds.
constexpr size_t kSliceRows = 256;

// A record's columns for the sliced kernels: the word offsets (4 * bit index) of its set bits, ascending,
// padded to a multiple of 16 with the offset of the zero column. `planes`: counter planes, enough for the
// number of set bits (at least 4).
struct SlicedQuery {
    std::vector<uint32_t> columns;  // the first `count` hold the columns (the rest: room from earlier records)
    size_t count = 0;
    size_t bits = 0;  // the record's set bits: columns [0, bits) before the padding
    size_t planes = 4;
    void prepare(const uint64* f, size_t fpWords);
};

// Lowest row (of nGroups groups of groupWords words, their needs every needWords words) whose common count
// with the record reaches its need, or -1. Every live row's need is below 2^q.planes.
long long firstQualifyingSlicedAvx2(const uint64* groups, size_t groupWords, const uint64* needs, size_t needWords,
                                    size_t nGroups, const SlicedQuery& q);
// The common counts of one group's 256 rows with the record, bit-sliced: plane k (4 words) holds bit k
// of every row's count, for k < q.planes.
void slicedCountsAvx2(const uint64* group, const SlicedQuery& q, uint64* planes);

}  // namespace clustering
