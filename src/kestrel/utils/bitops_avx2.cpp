// Kernel level "avx2": 256-bit vectors. AVX2 has no vector popcount; bytes are counted by looking up each
// nibble in a 16-entry table (VPSHUFB) and summed per 64-bit lane with VPSADBW once per record.
#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>

#include "bitops.h"

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

#include "bitops_body.h"
#include "byte_popcount_avx2.h"

namespace utils {

namespace {

// Lane type that bitops_body.h is compiled over at this level: one V holds 4 words, so a block of
// 8 words is P = 8 / 4 = 2 vectors. any() uses VPTEST, which reports zero only when a AND a has no
// bit set.
struct Avx2Lanes {
    typedef __m256i V;
    static constexpr int kWords = 4;
    static V load(const uint64* p) { return _mm256_loadu_si256((const __m256i*)p); }
    static void store(uint64* p, V v) { _mm256_storeu_si256((__m256i*)p, v); }
    static V zero() { return _mm256_setzero_si256(); }
    static V ones() { return _mm256_set1_epi64x(-1); }
    static V andv(V a, V b) { return _mm256_and_si256(a, b); }
    static V xorv(V a, V b) { return _mm256_xor_si256(a, b); }
    static V orv(V a, V b) { return _mm256_or_si256(a, b); }
    static bool any(V a) { return !_mm256_testz_si256(a, a); }
    static void prefetch(const void* p) { _mm_prefetch((const char*)p, _MM_HINT_T0); }
};

// VPSADBW against zero sums each group of 8 bytes into its 64-bit lane, then the two 128-bit
// halves and their two 64-bit values are added. For example, 32 bytes each holding 8 give 64 per
// lane and 256 in all.
inline uint32_t horizontalSum(__m256i bytes) {
    const __m256i lanes = _mm256_sad_epu8(bytes, _mm256_setzero_si256());
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    return (uint32_t)(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
}

}  // namespace

// Byte counts of up to 31 vectors fit a byte (31 * 8 = 248) before VPSADBW widens them.
void andPopcountManyAvx2(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                         uint32_t* out) {
    // Number of whole 4-word vectors; for nWords 10, full is 2 and words 8 and 9 are left for the
    // scalar tail.
    const size_t full = nWords / 4;
    for (size_t i = 0; i < count; ++i) {
        const uint64* p = recs + i * stride;
        uint32_t total = 0;
        size_t w = 0;
        // Chunks of at most 31 vectors keep each byte accumulator at or below 248; for full 40,
        // the passes cover 31 and then 9 vectors.
        for (size_t v0 = 0; v0 < full; v0 += 31) {
            const size_t v1 = v0 + 31 < full ? v0 + 31 : full;
            __m256i acc = _mm256_setzero_si256();
            // w advances across chunks with v, so after every chunk it equals 4 * full.
            for (size_t v = v0; v < v1; ++v, w += 4)
                acc = _mm256_add_epi8(acc, bytePopcount(_mm256_and_si256(_mm256_loadu_si256((const __m256i*)(p + w)),
                                                                         _mm256_loadu_si256((const __m256i*)(q + w)))));
            total += horizontalSum(acc);
        }
        // Scalar POPCNT over the leftover 0 to 3 words, so no word at or past nWords is read.
        for (; w < nWords; ++w) total += (uint32_t)_mm_popcnt_u64(p[w] & q[w]);
        out[i] = total;
    }
}

// Column kernels share the bitops_body.h body, here at 4 words per vector.
void columnsAtLeastAvx2(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                        uint64 need, uint64* out) {
    columnsAtLeastBody<Avx2Lanes>(rows, rowStride, word, qbits, nq, need, out);
}

void columnCountsAvx2(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                  uint64 need, uint64* out, uint64* planes) {
    columnsAtLeastBody<Avx2Lanes>(rows, rowStride, word, qbits, nq, need, out, planes);
}

void sparseColumnCountsAvx2(const SparseColumnBlock& block, const uint32_t* qbits, size_t nq, uint64 need, uint64* out,
                          uint64* planes) {
    sparseColumnCountsBody<Avx2Lanes>(block, qbits, nq, need, out, planes);
}

}  // namespace utils

#pragma GCC pop_options
#endif
