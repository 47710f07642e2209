// Word-level kernels shared by clustering and search: AND + popcount over the fingerprint words of two
// records, a plain popcount, the bulk form that counts one query against a run of records, and the column
// (bit-sliced) count of a query against 512 records at once. They take raw word pointers and counts so that
// they can be made fast in one place and checked against a naive reference.
//
// andPopcount / popcountWords are inline scalar loops on the processor's population-count instruction
// (the x86 build enables it; elsewhere the compiler's portable popcount).
//
// The bulk kernels exist once per kernel level; every level returns identical results (the outputs are
// integers and bit masks, so "identical" is exact):
//   "portable"         plain C++, no x86 intrinsics; the only level on other processors
//   "popcnt"           baseline x86-64 with POPCNT, 64-bit words
//   "avx2"             256-bit vectors; popcount by nibble lookup (VPSHUFB)
//   "avx512bw"         AVX-512F/BW without VPOPCNTDQ: 512-bit vectors, popcount by nibble lookup
//   "avx512vpopcntdq"  AVX-512 with VPOPCNTQ
// The level is chosen once per process, in activeKernels(): the best one the processor and the build
// support, or the one named by the environment variable KESTREL_KERNEL_LEVEL (read once; a level above what
// the processor supports falls back to the best supported one; any other text is an error).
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
// words apart (CFPSize for compact records, the fingerprint width for packed arrays). No word past the
// last record's nWords is read. A count is at most 64 * nWords, which fits 32 bits.
typedef void (*AndPopcountManyFn)(const uint64* q, const uint64* recs, size_t stride, size_t count,
                                  size_t nWords, uint32_t* out);

// Column index ("bit-sliced" layout) of a run of records: for every fingerprint bit i, one row of words in
// which bit j of word k says whether record 64k + j has bit i (bit i being bit i % 64 of fingerprint word
// i / 64). Rows are `rowStride` words apart and are read 8 words (512 records) at a time.
//
// columnsAtLeast counts, for the 512 records of words [word, word + 8) of the rows, how many of the query's
// set bits (`qbits`, nq bit positions, nq < 2^32) each record has, and sets bit j of out[k] when record
// 64k + j has at least `need` of them. Counting adds one row at a time into binary counters held as bit
// planes, so a record costs a few word operations per query bit instead of a pass over its fingerprint words.
typedef void (*ColumnsAtLeastFn)(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits,
                                 size_t nq, uint64 need, uint64* out);

// columnCounts is columnsAtLeast that also hands back the exact counts: when some record of the block has
// at least `need`, planes[8l + k] (l < bitWidth(nq)) holds bit l of the count of every record of word k
// (utils::countFromPlanes reads one back), so the caller needs no read of a passing record to score it.
// `planes` holds 8 * bitWidth(nq) words; with no record passing, out is all zero and planes is left as is.
typedef void (*ColumnCountsFn)(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits,
                               size_t nq, uint64 need, uint64* out, uint64* planes);

// The sparse column form of a run of records, 512 records a block: the row of fingerprint bit b for the
// block is pool[starts[b * stride], starts[b * stride + 1]) (starts points at the block's entry of bit 0). A row
// of 32 entries is the whole row, 8 words (bit j of word w: record 64w + j has the bit); a shorter one lists the
// records (0..511, ascending) that have the bit, none when no record has it (so a list holds at most 31
// records; the builder chooses where a row stops being a list). Most bits of a folded fingerprint are rare
// within a block, so the lists save most of the bytes of their rows. Consecutive blocks' rows of one bit lie
// back to back.
struct SparseColumnBlock {
    const uint32_t* starts;
    size_t stride;
    const uint16_t* pool;
};

// columnCounts over one block of the sparse form: the same out and planes for the same rows.
typedef void (*SparseColumnCountsFn)(const SparseColumnBlock& block, const uint32_t* qbits, size_t nq, uint64 need,
                                     uint64* out, uint64* planes);

// The count of record 64k + j of a block from the planes columnCounts left (`levels` = bitWidth(nq)).
inline uint32_t countFromPlanes(const uint64* planes, int levels, size_t k, unsigned j) {
    uint32_t c = 0;
    for (int l = 0; l < levels; ++l) c |= (uint32_t)((planes[8 * l + k] >> j) & 1) << l;
    return c;
}

enum class KernelLevel : int { Portable = 0, Popcnt = 1, Avx2 = 2, Avx512bw = 3, Avx512vpopcntdq = 4 };
constexpr int kKernelLevels = 5;

struct KernelSet {
    KernelLevel level;
    const char* name;
    AndPopcountManyFn andPopcountMany;
    ColumnsAtLeastFn columnsAtLeast;
    ColumnCountsFn columnCounts;
    SparseColumnCountsFn sparseColumnCounts;
};

// The kernels of one level (whether or not the processor runs them: check kernelLevelSupported first).
// Levels the build left out (every x86 level on another processor) have null kernels.
KernelSet kernelsFor(KernelLevel level);

// True when the build holds the level and the running processor (and its OS) executes it.
bool kernelLevelSupported(KernelLevel level);

// The kernels every search uses, chosen once (see the top of this file). Throws std::invalid_argument when
// KESTREL_KERNEL_LEVEL holds a text that names no level; the module calls it at import, so the error shows
// there.
const KernelSet& activeKernels();

// The plain reference each level is tested against.
void andPopcountManyPortable(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                             uint32_t* out);
void columnsAtLeastPortable(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                            uint64 need, uint64* out);
void columnCountsPortable(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                          uint64 need, uint64* out, uint64* planes);
void sparseColumnCountsPortable(const SparseColumnBlock& block, const uint32_t* qbits, size_t nq, uint64 need,
                                uint64* out, uint64* planes);

// The x86 levels, each in its own file compiled for its instruction set (call only when supported).
void andPopcountManyPopcnt(const uint64*, const uint64*, size_t, size_t, size_t, uint32_t*);
void columnsAtLeastPopcnt(const uint64*, size_t, size_t, const uint32_t*, size_t, uint64, uint64*);
void columnCountsPopcnt(const uint64*, size_t, size_t, const uint32_t*, size_t, uint64, uint64*, uint64*);
void sparseColumnCountsPopcnt(const SparseColumnBlock&, const uint32_t*, size_t, uint64, uint64*, uint64*);
void andPopcountManyAvx2(const uint64*, const uint64*, size_t, size_t, size_t, uint32_t*);
void columnsAtLeastAvx2(const uint64*, size_t, size_t, const uint32_t*, size_t, uint64, uint64*);
void columnCountsAvx2(const uint64*, size_t, size_t, const uint32_t*, size_t, uint64, uint64*, uint64*);
void sparseColumnCountsAvx2(const SparseColumnBlock&, const uint32_t*, size_t, uint64, uint64*, uint64*);
void andPopcountManyAvx512bw(const uint64*, const uint64*, size_t, size_t, size_t, uint32_t*);
void columnsAtLeastAvx512bw(const uint64*, size_t, size_t, const uint32_t*, size_t, uint64, uint64*);
void columnCountsAvx512bw(const uint64*, size_t, size_t, const uint32_t*, size_t, uint64, uint64*, uint64*);
void sparseColumnCountsAvx512bw(const SparseColumnBlock&, const uint32_t*, size_t, uint64, uint64*, uint64*);
void andPopcountManyAvx512vpopcntdq(const uint64*, const uint64*, size_t, size_t, size_t, uint32_t*);

}  // namespace utils
