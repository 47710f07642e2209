// Kernel level "avx512vpopcntdq": AVX-512 with VPOPCNTQ (Ice Lake, Zen 4 and newer). Per record: AND +
// VPOPCNTQ over 8-word vectors, one horizontal add. The query stays in registers for the common widths
// (8, 16 and 32 words: 512, 1024 and 2048 bits); other widths go through the general loop, whose last
// vector is a masked load so that no word past the record is read. The column count is the AVX-512F one
// (bitops_avx512bw.cpp): it needs no popcount.
#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>

#include "bitops.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vpopcntdq,popcnt")

namespace utils {

namespace {

template <int N>
inline void fixedWidth(const uint64* q, const uint64* recs, size_t stride, size_t count, uint32_t* out) {
    __m512i qv[N];
    for (int v = 0; v < N; ++v) qv[v] = _mm512_loadu_si512((const void*)(q + 8 * v));
    for (size_t i = 0; i < count; ++i) {
        const uint64* p = recs + i * stride;
        __m512i acc = _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512((const void*)p), qv[0]));
        for (int v = 1; v < N; ++v)
            acc = _mm512_add_epi64(
                acc, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512((const void*)(p + 8 * v)), qv[v])));
        out[i] = (uint32_t)_mm512_reduce_add_epi64(acc);
    }
}

void generalWidth(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords, uint32_t* out) {
    const size_t full = nWords / 8;
    const __mmask8 tailMask = (__mmask8)((1u << (nWords % 8)) - 1u);
    for (size_t i = 0; i < count; ++i) {
        const uint64* p = recs + i * stride;
        __m512i acc = _mm512_setzero_si512();
        size_t w = 0;
        for (size_t v = 0; v < full; ++v, w += 8)
            acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(
                                            _mm512_loadu_si512((const void*)(p + w)),
                                            _mm512_loadu_si512((const void*)(q + w)))));
        if (tailMask != 0)
            acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(
                                            _mm512_maskz_loadu_epi64(tailMask, (const void*)(p + w)),
                                            _mm512_maskz_loadu_epi64(tailMask, (const void*)(q + w)))));
        out[i] = (uint32_t)_mm512_reduce_add_epi64(acc);
    }
}

}  // namespace

void andPopcountManyAvx512vpopcntdq(const uint64* q, const uint64* recs, size_t stride, size_t count,
                                    size_t nWords, uint32_t* out) {
    switch (nWords) {
        case 8: fixedWidth<1>(q, recs, stride, count, out); return;
        case 16: fixedWidth<2>(q, recs, stride, count, out); return;
        case 32: fixedWidth<4>(q, recs, stride, count, out); return;
        default: generalWidth(q, recs, stride, count, nWords, out); return;
    }
}

}  // namespace utils

#pragma GCC pop_options
#endif
