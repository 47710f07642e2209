// Kernel level "avx512bw": AVX-512F/BW without VPOPCNTDQ (Skylake and Cascade Lake servers). 512-bit
// vectors; bytes are counted by nibble lookup (VPSHUFB on 512 bits needs BW) and summed with VPSADBW.
// The column count uses only AVX-512F; it serves the "avx512vpopcntdq" level too.
#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>

#include "bitops.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,popcnt")

#include "bitops_body.h"

namespace utils {

namespace {

struct Avx512Lanes {
    typedef __m512i V;
    static constexpr int kWords = 8;
    static V load(const uint64* p) { return _mm512_loadu_si512((const void*)p); }
    static void store(uint64* p, V v) { _mm512_storeu_si512((void*)p, v); }
    static V zero() { return _mm512_setzero_si512(); }
    static V ones() { return _mm512_set1_epi64(-1); }
    static V andv(V a, V b) { return _mm512_and_si512(a, b); }
    static V xorv(V a, V b) { return _mm512_xor_si512(a, b); }
    static V orv(V a, V b) { return _mm512_or_si512(a, b); }
    static bool any(V a) { return _mm512_test_epi64_mask(a, a) != 0; }
    static void prefetch(const void* p) { _mm_prefetch((const char*)p, _MM_HINT_T0); }
};

inline __m512i bytePopcount(__m512i v) {
    const __m512i table = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
    const __m512i low = _mm512_set1_epi8(0x0f);
    return _mm512_add_epi8(_mm512_shuffle_epi8(table, _mm512_and_si512(v, low)),
                           _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(v, 4), low)));
}

}  // namespace

// Byte counts of up to 31 vectors fit a byte before VPSADBW widens them; the last vector of a record is a
// masked load, so no word past the record is read.
void andPopcountManyAvx512bw(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                             uint32_t* out) {
    const size_t vectors = (nWords + 7) / 8;
    const __mmask8 tailMask = nWords % 8 == 0 ? (__mmask8)0xff : (__mmask8)((1u << (nWords % 8)) - 1u);
    for (size_t i = 0; i < count; ++i) {
        const uint64* p = recs + i * stride;
        __m512i lanes = _mm512_setzero_si512();
        for (size_t v0 = 0; v0 < vectors; v0 += 31) {
            const size_t v1 = v0 + 31 < vectors ? v0 + 31 : vectors;
            __m512i acc = _mm512_setzero_si512();
            for (size_t v = v0; v < v1; ++v) {
                const __mmask8 m = v + 1 == vectors ? tailMask : (__mmask8)0xff;
                acc = _mm512_add_epi8(acc, bytePopcount(_mm512_and_si512(_mm512_maskz_loadu_epi64(m, p + 8 * v),
                                                                         _mm512_maskz_loadu_epi64(m, q + 8 * v))));
            }
            lanes = _mm512_add_epi64(lanes, _mm512_sad_epu8(acc, _mm512_setzero_si512()));
        }
        out[i] = (uint32_t)_mm512_reduce_add_epi64(lanes);
    }
}

void columnsAtLeastAvx512bw(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                            uint64 need, uint64* out) {
    columnsAtLeastBody<Avx512Lanes>(rows, rowStride, word, qbits, nq, need, out);
}

void columnCountsAvx512bw(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                  uint64 need, uint64* out, uint64* planes) {
    columnsAtLeastBody<Avx512Lanes>(rows, rowStride, word, qbits, nq, need, out, planes);
}

void sparseColumnCountsAvx512bw(const SparseColumnBlock& block, const uint32_t* qbits, size_t nq, uint64 need, uint64* out,
                          uint64* planes) {
    sparseColumnCountsBody<Avx512Lanes>(block, qbits, nq, need, out, planes);
}

}  // namespace utils

#pragma GCC pop_options
#endif
