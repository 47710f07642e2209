// Kernel level "popcnt": baseline x86-64 with the POPCNT instruction, 64-bit words.
#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>

#include "bitops.h"

#pragma GCC push_options
#pragma GCC target("popcnt")

#include "bitops_body.h"

namespace utils {

// Four independent sums, so that consecutive POPCNTs do not wait on one adder.
void andPopcountManyPopcnt(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                           uint32_t* out) {
    // Record i starts at recs + i * stride, so stride may exceed nWords and only the first nWords
    // words are counted.
    for (size_t i = 0; i < count; ++i) {
        const uint64* p = recs + i * stride;
        uint64 c0 = 0, c1 = 0, c2 = 0, c3 = 0;
        size_t w = 0;
        // Each group of 4 words feeds four separate sums; for nWords 10, two groups cover words 0
        // to 7.
        for (; w + 4 <= nWords; w += 4) {
            c0 += (uint64)_mm_popcnt_u64(p[w] & q[w]);
            c1 += (uint64)_mm_popcnt_u64(p[w + 1] & q[w + 1]);
            c2 += (uint64)_mm_popcnt_u64(p[w + 2] & q[w + 2]);
            c3 += (uint64)_mm_popcnt_u64(p[w + 3] & q[w + 3]);
        }
        // The 0 to 3 words past the last group all go into c0.
        for (; w < nWords; ++w) c0 += (uint64)_mm_popcnt_u64(p[w] & q[w]);
        // The four partial sums are combined only here and then narrowed to 32 bits.
        out[i] = (uint32_t)(c0 + c1 + c2 + c3);
    }
}

// With WordLanes, P is 8 single-word lanes, so the shared body counts a block of 512 records using
// plain 64-bit AND, XOR and OR.
void columnsAtLeastPopcnt(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                          uint64 need, uint64* out) {
    columnsAtLeastBody<WordLanes>(rows, rowStride, word, qbits, nq, need, out);
}

void columnCountsPopcnt(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                  uint64 need, uint64* out, uint64* planes) {
    columnsAtLeastBody<WordLanes>(rows, rowStride, word, qbits, nq, need, out, planes);
}

void sparseColumnCountsPopcnt(const SparseColumnBlock& block, const uint32_t* qbits, size_t nq, uint64 need, uint64* out,
                          uint64* planes) {
    sparseColumnCountsBody<WordLanes>(block, qbits, nq, need, out, planes);
}

}  // namespace utils

#pragma GCC pop_options
#endif
