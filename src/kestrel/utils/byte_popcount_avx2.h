// Per-byte popcount of a 256-bit vector (each byte 0..8) for the AVX2 kernels, which have no vector popcount:
// each nibble is looked up in a 16-entry table (VPSHUFB). Include it inside a region compiled for
// target("avx2"), after <immintrin.h>.
#pragma once

namespace utils {

inline __m256i bytePopcount(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3,
                                           1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
                           _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

}  // namespace utils
