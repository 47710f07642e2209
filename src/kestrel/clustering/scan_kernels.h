// The cluster scan's kernels below AVX-512: the first row of the representative table (see scan_table.h
// for its layout) whose common count with a record reaches the row's needed count.
//
// Without a vector popcount a full count of every row costs 8 times the AVX-512 one, so these kernels
// count a record's words in an order of their own and stop early: the words of the record are taken
// most set bits first, and after the words [0, s) of that order a row's common count is at most
//     counted so far + set bits of the record in the words not yet taken
// (each word adds at most its own set bits). At each stop s a block of 8 rows (counted side by side:
// scalar POPCNT at the popcnt level, two vectors at the avx2 level) none of whose rows can reach its need
// any more is left; most representatives of a bin are far from
// a given record and are dropped after the first few words. And the first row still in play whose count
// so far already reaches its need is the answer without its remaining words (at low thresholds most
// records qualify for one of the first, largest clusters). Words in which the record has no bit are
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

    // Takes the record's fpWords fingerprint words. No stage between two stops is longer than 12 words
    // (the avx2 kernel's byte counters hold 31 words).
    void prepare(const uint64* f, size_t fpWords);
};

// "Never qualifies" in a row's need (every row of a padded block past the list's end, and every row
// whose representative is out of the record's reach).
constexpr uint64 kNeverQualifies = ~(uint64)0;

// Lowest row r of the table (nBlocks blocks of 8 rows, blockWords = 8 * fpWords words each) whose common
// count with the record reaches need[r], or -1.
long long firstQualifyingPopcnt(const uint64* blocks, const uint64* need, size_t nBlocks, size_t blockWords,
                                const ScanQuery& q);
long long firstQualifyingAvx2(const uint64* blocks, const uint64* need, size_t nBlocks, size_t blockWords,
                              const ScanQuery& q);

}  // namespace clustering
