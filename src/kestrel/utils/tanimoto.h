// The Tanimoto score of two fingerprints and the common-bit count a threshold needs; every search and the
// clustering use these two, so that a threshold test always agrees with the score that is reported.
//
// Score of fingerprints with popcounts a and b sharing `common` set bits (union = a + b - common):
//     tanimotoScore(common, union) = common / union, correctly rounded to single precision
// Both counts are below 2^24 for every width a record can hold, so (float)common and (float)union are exact
// and one IEEE division rounds the exact ratio once: identical fingerprints score exactly 1.0, and a pair
// whose ratio equals a threshold written as the same float (15 of 25 bits at 0.6) reaches it. Two empty
// fingerprints (0 / 0) score 0.0.
//
// Monotony, on which every pruning bound rests: for fixed popcounts a and b (sum s) the exact ratio
// x / (s - x) strictly grows with the shared bits x, and rounding to nearest never reverses an order, so
// tanimotoScore(x, s - x) never decreases as x grows. Hence
//   - a record sharing at most x' bits with the query scores at most tanimotoScore(x', s - x'), the score of
//     a record that shares x' (the bin bound is x' = min(a, b): union max(a, b); a cluster's bound takes x'
//     = min(a, b, bits shared with its representative, which holds every member's bits));
//   - the records reaching a level are exactly those sharing at least commonBitsNeeded(a, b, level) bits.
// The bounds are the very scores a record can get, so no bound is ever below a score it must cover.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace utils {

inline float tanimotoScore(uint64_t common, uint64_t unionBits) {
    return unionBits == 0 ? 0.0f : (float)common / (float)unionBits;
}

// The smallest x in 0..min(a, b) with tanimotoScore(x, a + b - x) >= level; min(a, b) + 1 when no x reaches
// it (or level is NaN). Found from the real-valued solution and then settled with the score function
// itself, so the rule is exact by construction (the guess is off by at most a step or two).
inline uint64_t commonBitsNeeded(uint64_t a, uint64_t b, float level) {
    const uint64_t mn = std::min(a, b);
    if (std::isnan(level)) return mn + 1;
    if (level <= 0.0f) return 0;
    auto reaches = [&](uint64_t x) { return tanimotoScore(x, a + b - x) >= level; };
    // x / (a + b - x) >= level  <=>  x >= level * (a + b) / (1 + level)
    const double guess = std::ceil((double)level * (double)(a + b) / (1.0 + (double)level));
    uint64_t x = guess > (double)mn ? mn + 1 : (uint64_t)guess;
    while (x > 0 && reaches(x - 1)) --x;
    while (x <= mn && !reaches(x)) ++x;
    return x;
}

}  // namespace utils
