// Cluster scan at the "avx2" level: the bit-sliced table's 256 rows of a group counted at once, one
// 256-bit column per set bit of the record added into carry-save counters (scan_kernels.h).
#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>

#include "scan_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

namespace clustering {

namespace {

// Carry-save adder: the sum bit of a + b + c in `low`, the carry in `high`.
inline void csa(__m256i& high, __m256i& low, __m256i a, __m256i b, __m256i c) {
    const __m256i u = _mm256_xor_si256(a, b);
    high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
    low = _mm256_xor_si256(u, c);
}

constexpr size_t kMaxPlanes = 32;

// The 8 columns col[0..8) of a group added into ones, twos and fours; returns the carry of weight 8.
__attribute__((always_inline)) inline __m256i addEight(const uint64* group, const uint32_t* col, __m256i& ones,
                                                       __m256i& twos, __m256i& fours) {
    auto at = [&](size_t k) { return _mm256_loadu_si256((const __m256i*)(group + col[k])); };
    __m256i twosA, twosB, foursA, foursB, eights;
    csa(twosA, ones, ones, at(0), at(1));
    csa(twosB, ones, ones, at(2), at(3));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, at(4), at(5));
    csa(twosB, ones, ones, at(6), at(7));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eights, fours, fours, foursA, foursB);
    return eights;
}

// Counts the group's rows against the record's columns into planes[0 .. q.planes): ones, twos, fours and
// eights from the adders, the sixteens rippled into the planes above.
inline void countGroup(const uint64* group, const SlicedQuery& q, __m256i* planes) {
    const uint32_t* col = q.columns.data();
    const size_t n = q.count;
    __m256i ones = _mm256_setzero_si256(), twos = ones, fours = ones, eights = ones;
    for (size_t k = 4; k < q.planes; ++k) planes[k] = _mm256_setzero_si256();
    for (size_t i = 0; i < n; i += 16) {
        const __m256i eightsA = addEight(group, col + i, ones, twos, fours);
        const __m256i eightsB = addEight(group, col + i + 8, ones, twos, fours);
        __m256i sixteens;
        csa(sixteens, eights, eights, eightsA, eightsB);
        __m256i carry = sixteens;
        for (size_t k = 4; k < q.planes; ++k) {
            const __m256i c = _mm256_and_si256(planes[k], carry);
            planes[k] = _mm256_xor_si256(planes[k], carry);
            carry = c;
        }
    }
    planes[0] = ones;
    planes[1] = twos;
    planes[2] = fours;
    planes[3] = eights;
}

}  // namespace

long long firstQualifyingSlicedAvx2(const uint64* groups, size_t groupWords, const uint64* needs, size_t needWords,
                                    size_t nGroups, const SlicedQuery& q) {
    __m256i planes[kMaxPlanes];
    for (size_t gi = 0; gi < nGroups; ++gi) {
        const uint64* need = needs + gi * needWords;
        const __m256i live = _mm256_loadu_si256((const __m256i*)need);
        // A group whose representatives are all out of the record's reach costs one test.
        if (_mm256_testz_si256(live, live)) continue;
        countGroup(groups + gi * groupWords, q, planes);
        // count >= need, from the top plane down: greater once a plane has the count's bit and not the
        // need's while all the planes above were equal.
        __m256i greater = _mm256_setzero_si256(), equal = _mm256_set1_epi64x(-1);
        for (size_t k = q.planes; k-- > 0;) {
            const __m256i nk = _mm256_loadu_si256((const __m256i*)(need + 4 * (k + 1)));
            greater = _mm256_or_si256(greater, _mm256_and_si256(equal, _mm256_andnot_si256(nk, planes[k])));
            equal = _mm256_andnot_si256(_mm256_xor_si256(planes[k], nk), equal);
        }
        const __m256i hit = _mm256_and_si256(_mm256_or_si256(greater, equal), live);
        if (_mm256_testz_si256(hit, hit)) continue;
        alignas(32) uint64 lanes[4];
        _mm256_store_si256((__m256i*)lanes, hit);
        for (size_t l = 0; l < 4; ++l)
            if (lanes[l] != 0) return (long long)(gi * kSliceRows + 64 * l + (size_t)__builtin_ctzll(lanes[l]));
    }
    return -1;
}

void slicedCountsAvx2(const uint64* group, const SlicedQuery& q, uint64* out) {
    __m256i planes[kMaxPlanes];
    countGroup(group, q, planes);
    for (size_t k = 0; k < q.planes; ++k) _mm256_storeu_si256((__m256i*)(out + 4 * k), planes[k]);
}

}  // namespace clustering

#pragma GCC pop_options
#endif
