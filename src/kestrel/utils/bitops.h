// Word-level kernels shared by clustering and search: AND + popcount over the fingerprint words of two
// records, and a plain popcount. They take raw word pointers and a word count so that they can be made
// fast in one place and checked against a naive reference.
//
// Both use the processor's population-count instruction on whole 64-bit words (the build enables it);
// there is no per-bit work anywhere.
#pragma once

#include <cstddef>

#include "compact_fp.h"

namespace utils {

// Number of set bits of a[i] & b[i] for i in [0, n).
inline uint64 andPopcount(const uint64* a, const uint64* b, size_t n) {
    uint64 c = 0;
    for (size_t i = 0; i < n; ++i) c += (uint64)__builtin_popcountll(a[i] & b[i]);
    return c;
}

// Number of set bits of a[i] for i in [0, n).
inline uint64 popcountWords(const uint64* a, size_t n) {
    uint64 c = 0;
    for (size_t i = 0; i < n; ++i) c += (uint64)__builtin_popcountll(a[i]);
    return c;
}

}  // namespace utils
