// Word-level kernels shared by clustering and search: AND + popcount over the fingerprint words of two
// records, a plain popcount, and the bulk form that counts one query against a run of records.
// They take raw word pointers and a word count so that they can be made fast in one place and checked
// against a naive reference.
//
// andPopcount / popcountWords are inline scalar loops on the processor's population-count instruction
// (the build enables it); there is no per-bit work anywhere.
//
// andPopcountMany is the search's hot loop. It exists in two versions that return identical counts (the
// counts are integers, so "identical" is exact): a scalar one, and one using AVX-512 VPOPCNTDQ that is
// compiled for that instruction set only and must be called only when the processor has it.
// selectAndPopcountMany() picks the best one for the running processor; callers pick once and keep the
// pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compact_fp.h"

namespace utils {

// Number of set bits of a[i] & b[i] for i in [0, n).
inline uint64 andPopcount(const uint64* a, const uint64* b, size_t n) {
    uint64 c = 0;
    for (size_t i = 0; i < n; ++i) c += (uint64)__builtin_popcountll(a[i] & b[i]);
    return c;
}

// Number of set bits of a[i] for i in [0, n).
inline uint64 popcountWords(const uint64* a, size_t n) {
    uint64 c = 0;
    for (size_t i = 0; i < n; ++i) c += (uint64)__builtin_popcountll(a[i]);
    return c;
}

// Common-bit counts of one query against `count` records:
//     out[i] = sum over w in [0, nWords) of popcount(q[w] & recs[i * stride + w])
// `q` and `recs` point at the first fingerprint word (of the query and of record 0); records are `stride`
// words apart (CFPSize for compact records, the fingerprint width for packed query arrays). A count is at
// most 64 * nWords, which fits 32 bits for every fingerprint width a record can hold.
typedef void (*AndPopcountManyFn)(const uint64* q, const uint64* recs, size_t stride, size_t count,
                                  size_t nWords, uint32_t* out);

void andPopcountManyScalar(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                           uint32_t* out);

// Requires AVX-512F and AVX-512 VPOPCNTDQ (hasAvx512Popcount()).
void andPopcountManyAvx512(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                           uint32_t* out);

// Column index ("bit-sliced" layout) of a run of records: for every fingerprint bit i, one row of words in
// which bit j of word k says whether record 64k + j has bit i (bit i being bit i % 64 of fingerprint word
// i / 64). Rows are `rowStride` words apart and are read 8 words (512 records) at a time.
//
// columnsAtLeast counts, for the 512 records of words [word, word + 8) of the rows, how many of the query's
// set bits (`qbits`, nq bit positions) each record has, and sets bit j of out[k] when record 64k + j has at
// least `need` of them. Counting adds one row at a time into binary counters held as bit planes, so a record
// costs a few word operations per query bit instead of a pass over its fingerprint words.
typedef void (*ColumnsAtLeastFn)(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits,
                                 size_t nq, uint64 need, uint64* out);

void columnsAtLeastScalar(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                          uint64 need, uint64* out);
// Requires AVX-512F (hasAvx512Popcount() implies it).
void columnsAtLeastAvx512(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                          uint64 need, uint64* out);
ColumnsAtLeastFn selectColumnsAtLeast();

// True when the running processor executes andPopcountManyAvx512.
bool hasAvx512Popcount();

// andPopcountManyAvx512 when the processor has it, andPopcountManyScalar otherwise.
AndPopcountManyFn selectAndPopcountMany();

}  // namespace utils
