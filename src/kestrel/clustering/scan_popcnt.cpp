// Cluster scan at the "popcnt" level: the 8 rows of a block counted side by side with the scalar POPCNT
// instruction, the block left at the first stop where none of its rows can still reach its need
// (scan_kernels.h).
#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>

#include "scan_kernels.h"

#pragma GCC push_options
#pragma GCC target("popcnt")

namespace clustering {

long long firstQualifyingPopcnt(const uint64* blocks, const uint64* need, size_t nBlocks, size_t blockWords,
                                const ScanQuery& q) {
    const uint64* words = q.words.data();
    const uint32_t* offsets = q.offsets.data();
    const size_t nStops = q.stops.size();
    for (size_t b = 0; b < nBlocks; ++b) {
        const uint64* nb = need + 8 * b;
        // A block whose representatives are all out of the record's reach costs one pass over its needs.
        if ((nb[0] & nb[1] & nb[2] & nb[3] & nb[4] & nb[5] & nb[6] & nb[7]) == kNeverQualifies) continue;
        const uint64* block = blocks + b * blockWords;
        // The 8 rows side by side: one load of each record word serves 8 independent counts.
        uint64 c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0, c6 = 0, c7 = 0;
        size_t k = 0;
        unsigned out = 0;  // rows that can no longer (at the last stop: do not) reach their need
        for (size_t i = 0; i < nStops; ++i) {
            for (const size_t s = q.stops[i]; k < s; ++k) {
                const uint64 w = words[k];
                const uint64* column = block + offsets[k];
                c0 += (uint64)_mm_popcnt_u64(w & column[0]);
                c1 += (uint64)_mm_popcnt_u64(w & column[1]);
                c2 += (uint64)_mm_popcnt_u64(w & column[2]);
                c3 += (uint64)_mm_popcnt_u64(w & column[3]);
                c4 += (uint64)_mm_popcnt_u64(w & column[4]);
                c5 += (uint64)_mm_popcnt_u64(w & column[5]);
                c6 += (uint64)_mm_popcnt_u64(w & column[6]);
                c7 += (uint64)_mm_popcnt_u64(w & column[7]);
            }
            const uint64 c[8] = {c0, c1, c2, c3, c4, c5, c6, c7};
            const uint64 rest = q.rest[i];
            out = 0;
            for (unsigned j = 0; j < 8; ++j) out |= (unsigned)(c[j] + rest < nb[j]) << j;
            if (out == 0xff) break;
            // The lowest row still in play already has its need (the count only grows): it is the row.
            if (i + 1 < nStops) {
                const unsigned lowest = (unsigned)__builtin_ctz(~out & 0xffu);
                if (c[lowest] >= nb[lowest]) return (long long)(8 * b + lowest);
            }
        }
        if (out != 0xff) return (long long)(8 * b + (size_t)__builtin_ctz(~out & 0xffu));
    }
    return -1;
}

}  // namespace clustering

#pragma GCC pop_options
#endif
