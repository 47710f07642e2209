// Cluster scan at the "avx2" level: the 8 rows of a block in two 256-bit vectors (one 64-bit lane per
// row), a record word broadcast and ANDed with the block's column of that word, bytes counted by nibble
// lookup (VPSHUFB) and summed per lane with VPSADBW at each stop; a block is left at the first stop where
// none of its rows can still reach its need (scan_kernels.h).
#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>

#include "scan_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#include "../utils/byte_popcount_avx2.h"

namespace clustering {

namespace {

// Bits 0..3: the lanes of `a` with a > b, bits 4..7 those of `a2` > `b2`, both as unsigned 64-bit numbers
// (AVX2 compares signed: flipping the top bit of both sides orders them as unsigned).
inline unsigned greater8(__m256i a, __m256i b, __m256i a2, __m256i b2) {
    const __m256i top = _mm256_set1_epi64x((long long)0x8000000000000000ULL);
    const __m256i g = _mm256_cmpgt_epi64(_mm256_xor_si256(a, top), _mm256_xor_si256(b, top));
    const __m256i g2 = _mm256_cmpgt_epi64(_mm256_xor_si256(a2, top), _mm256_xor_si256(b2, top));
    return (unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(g)) |
           ((unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(g2)) << 4);
}

}  // namespace

long long firstQualifyingAvx2(const uint64* blocks, const uint64* need, size_t nBlocks, size_t blockWords,
                              const ScanQuery& q) {
    const uint64* words = q.words.data();
    const uint32_t* offsets = q.offsets.data();
    const size_t nStops = q.stops.size();
    const __m256i never = _mm256_set1_epi64x(-1);
    for (size_t b = 0; b < nBlocks; ++b) {
        const __m256i n0 = _mm256_loadu_si256((const __m256i*)(need + 8 * b));
        const __m256i n1 = _mm256_loadu_si256((const __m256i*)(need + 8 * b + 4));
        // A block whose representatives are all out of the record's reach costs one compare.
        if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi64(n0, never), _mm256_cmpeq_epi64(n1, never))) ==
            -1)
            continue;
        const uint64* block = blocks + b * blockWords;
        __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        size_t k = 0;
        unsigned out = 0;  // rows that can no longer (at the last stop: do not) reach their need
        for (size_t i = 0; i < nStops; ++i) {
            // At most 12 words per stage (ScanQuery::prepare): a byte counter reaches at most 8 * 12.
            __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
            for (const size_t s = q.stops[i]; k < s; ++k) {
                const __m256i fw = _mm256_set1_epi64x((long long)words[k]);
                const uint64* column = block + offsets[k];
                a0 = _mm256_add_epi8(a0, utils::bytePopcount(_mm256_and_si256(fw, _mm256_loadu_si256((const __m256i*)column))));
                a1 = _mm256_add_epi8(a1,
                                     utils::bytePopcount(_mm256_and_si256(fw, _mm256_loadu_si256((const __m256i*)(column + 4)))));
            }
            c0 = _mm256_add_epi64(c0, _mm256_sad_epu8(a0, _mm256_setzero_si256()));
            c1 = _mm256_add_epi64(c1, _mm256_sad_epu8(a1, _mm256_setzero_si256()));
            const __m256i rest = _mm256_set1_epi64x((long long)q.rest[i]);
            out = greater8(n0, _mm256_add_epi64(c0, rest), n1, _mm256_add_epi64(c1, rest));
            if (out == 0xff) break;
            // The lowest row still in play already has its need (the count only grows): it is the row.
            if (i + 1 < nStops) {
                const unsigned lowest = (unsigned)__builtin_ctz(~out & 0xffu);
                if (((~greater8(n0, c0, n1, c1) >> lowest) & 1u) != 0) return (long long)(8 * b + lowest);
            }
        }
        if (out != 0xff) return (long long)(8 * b + (size_t)__builtin_ctz(~out & 0xffu));
    }
    return -1;
}

}  // namespace clustering

#pragma GCC pop_options
#endif
