#include "bitops.h"

#include <immintrin.h>

namespace utils {

void andPopcountManyScalar(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                           uint32_t* out) {
    for (size_t i = 0; i < count; ++i) out[i] = (uint32_t)andPopcount(q, recs + i * stride, nWords);
}

// Counters: plane l holds bit l of every record's count. A count never exceeds nq, so the planes needed
// are those of nq's bit width; after adding k rows a count is at most k, so row k ripples into
// bitWidth(k) planes only.
namespace {

inline int bitWidth(uint64 v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// Every 8 rows the kernels drop a chunk in which no record can still reach need: after k of nq rows a
// record with count c reaches at most c + nq - k. (Callers put the query's rarest bits first, which are the
// ones most records lack.)
inline bool earlyCheck(size_t k, size_t nq, uint64 need) { return (k & 7) == 0 && k < nq && need > nq - k; }

// Bit j: count j (planes 0..levels-1) >= need, decided from the highest plane down; need < 2^levels.
inline uint64 atLeastScalar(const uint64* planes, int levels, uint64 need) {
    uint64 gt = 0, eq = ~(uint64)0;
    for (int l = levels - 1; l >= 0; --l) {
        if ((need >> l) & 1) eq &= planes[l];
        else gt |= eq & planes[l];
    }
    return gt | eq;
}

}  // namespace

void columnsAtLeastScalar(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                          uint64 need, uint64* out) {
    const int levels = bitWidth(nq);
    if (need > nq) {
        for (int k = 0; k < 8; ++k) out[k] = 0;
        return;
    }
    for (int k = 0; k < 8; ++k) {
        uint64 planes[64] = {0};
        size_t i = 0;
        for (; i < nq; ++i) {
            uint64 carry = rows[(size_t)qbits[i] * rowStride + word + k];
            const int used = bitWidth(i + 1);
            for (int l = 0; l < used && carry; ++l) {
                const uint64 c = planes[l] & carry;
                planes[l] ^= carry;
                carry = c;
            }
            if (earlyCheck(i + 1, nq, need) && atLeastScalar(planes, bitWidth(i + 1), need - (nq - i - 1)) == 0)
                break;
        }
        out[k] = i < nq ? 0 : atLeastScalar(planes, levels, need);
    }
}

// The AVX-512 kernels below are compiled for that instruction set only (target attribute), so the rest of
// the module keeps running on any x86-64 processor; they are reached only through selectAndPopcountMany.
//
// Per record: AND + VPOPCNTQ over 8-word vectors, one horizontal add. The query stays in registers for
// the common widths (8, 16 and 32 words: 512, 1024 and 2048 bits); other widths go through the general
// loop, whose last vector is a masked load so that no word past the record is read.
namespace {

#define KESTREL_AVX512 __attribute__((target("avx512f,avx512vpopcntdq")))

template <int N>
KESTREL_AVX512 inline void fixedWidth(const uint64* q, const uint64* recs, size_t stride, size_t count,
                                      uint32_t* out) {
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

KESTREL_AVX512 void generalWidth(const uint64* q, const uint64* recs, size_t stride, size_t count,
                                 size_t nWords, uint32_t* out) {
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

KESTREL_AVX512 void andPopcountManyAvx512(const uint64* q, const uint64* recs, size_t stride, size_t count,
                                          size_t nWords, uint32_t* out) {
    switch (nWords) {
        case 8: fixedWidth<1>(q, recs, stride, count, out); return;
        case 16: fixedWidth<2>(q, recs, stride, count, out); return;
        case 32: fixedWidth<4>(q, recs, stride, count, out); return;
        default: generalWidth(q, recs, stride, count, nWords, out); return;
    }
}

KESTREL_AVX512 inline __m512i atLeastAvx512(const __m512i* planes, int levels, uint64 need) {
    __m512i gt = _mm512_setzero_si512(), eq = _mm512_set1_epi64(-1);
    for (int l = levels - 1; l >= 0; --l) {
        if ((need >> l) & 1) eq = _mm512_and_si512(eq, planes[l]);
        else gt = _mm512_or_si512(gt, _mm512_and_si512(eq, planes[l]));
    }
    return _mm512_or_si512(gt, eq);
}

KESTREL_AVX512 void columnsAtLeastAvx512(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits,
                                         size_t nq, uint64 need, uint64* out) {
    const int levels = bitWidth(nq);
    if (need > nq) {
        _mm512_storeu_si512((void*)out, _mm512_setzero_si512());
        return;
    }
    __m512i planes[64];
    for (int l = 0; l < levels; ++l) planes[l] = _mm512_setzero_si512();
    const uint64* base = rows + word;
    // The next chunk's first rows: the rows of one chunk lie far apart, so each is a separate miss.
    for (size_t i = 0; i < nq && i < 16; ++i)
        _mm_prefetch((const char*)(base + (size_t)qbits[i] * rowStride + 8), _MM_HINT_T0);
    for (size_t i = 0; i < nq; ++i) {
        __m512i carry = _mm512_loadu_si512((const void*)(base + (size_t)qbits[i] * rowStride));
        const int used = bitWidth(i + 1);
        for (int l = 0; l < used; ++l) {
            const __m512i c = _mm512_and_si512(planes[l], carry);
            planes[l] = _mm512_xor_si512(planes[l], carry);
            carry = c;
        }
        if (earlyCheck(i + 1, nq, need) &&
            _mm512_test_epi64_mask(atLeastAvx512(planes, bitWidth(i + 1), need - (nq - i - 1)),
                                   _mm512_set1_epi64(-1)) == 0) {
            _mm512_storeu_si512((void*)out, _mm512_setzero_si512());
            return;
        }
    }
    _mm512_storeu_si512((void*)out, atLeastAvx512(planes, levels, need));
}

ColumnsAtLeastFn selectColumnsAtLeast() {
    static const ColumnsAtLeastFn chosen = hasAvx512Popcount() ? columnsAtLeastAvx512 : columnsAtLeastScalar;
    return chosen;
}

bool hasAvx512Popcount() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
}

AndPopcountManyFn selectAndPopcountMany() {
    static const AndPopcountManyFn chosen = hasAvx512Popcount() ? andPopcountManyAvx512 : andPopcountManyScalar;
    return chosen;
}

}  // namespace utils
