// Cluster scan at the "popcnt" level: row by row with the scalar POPCNT instruction, each row left at the
// first stop where it can no longer reach its need (scan_kernels.h).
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
        const uint64* block = blocks + b * blockWords;
        const uint64* nb = need + 8 * b;
        for (size_t j = 0; j < 8; ++j) {
            const uint64 target = nb[j];
            if (target == kNeverQualifies) continue;
            const uint64* column = block + j;
            uint64 c = 0;
            size_t k = 0;
            bool reachable = true;
            for (size_t i = 0; i < nStops && reachable; ++i) {
                for (const size_t s = q.stops[i]; k < s; ++k)
                    c += (uint64)_mm_popcnt_u64(words[k] & column[offsets[k]]);
                if (c >= target) break;  // the count only grows: the row qualifies
                reachable = c + q.rest[i] >= target;
            }
            if (reachable) return (long long)(8 * b + j);
        }
    }
    return -1;
}

}  // namespace clustering

#pragma GCC pop_options
#endif
