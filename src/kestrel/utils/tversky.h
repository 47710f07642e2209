// The Tversky score of a query and a record, and the common-bit count a level needs; used only by the
// weighted searches (search/tversky_search.cpp). Weights alpha = beta = 1 give Tanimoto, but a Tanimoto
// search never comes here: it keeps its own exact float rule (tanimoto.h).
//
// Query popcount a, record popcount b, c shared bits, weights alpha, beta (finite, >= 0, not both 0):
//     S = c / (c + alpha * (a - c) + beta * (b - c))
// computed in double exactly as written (the products, then the sums left to right, then one division) and
// rounded once to float: tverskyScore. S = 0 when c = 0 (also for a = b = 0). A record is a hit when that
// float is at least the float threshold. The file is compiled without floating-point contraction, so no
// fused multiply-add changes a score: numpy's float64 arithmetic on the same expression gives the same bits.
//
// Monotony, on which every pruning bound rests: for fixed a and b, S = c / (alpha a + beta b +
// (1 - alpha - beta) c), whose derivative in c has numerator alpha a + beta b >= 0, so the exact S never
// falls as c grows; an upper bound on c is an upper bound on S. A record of popcount b shares at most
// min(a, b) bits with the query, and at most |q AND R| where R is the OR of its cluster's members.
//
// The computed score is the exact one within a few units of the last place of a double (every term of the
// sum is >= 0, so each step adds at most one rounding), and the float rounding adds at most 2^-24 relative.
// So the bounds are taken with a slack of 2^-20: tverskyMayReach(x) is false only when no record sharing
// x' <= x bits can score at least the level. If one could, its double would be at least level * (1 - 2^-24),
// its exact S barely below that, the exact S at x at least as large (monotony), and the double at x times
// (1 + 2^-20) at least the level. The slack only costs a few records scored and found below the level.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace utils {

struct TverskyWeights {
    double alpha = 1.0;
    double beta = 1.0;
    bool tanimoto() const { return alpha == 1.0 && beta == 1.0; }
};

// Throws std::invalid_argument naming the weight that is not finite and >= 0, or both when both are 0.
inline void checkTverskyWeights(const TverskyWeights& w) {
    auto check = [](const char* name, double v) {
        if (!std::isfinite(v) || v < 0.0)
            throw std::invalid_argument(std::string(name) + " must be a finite number of at least 0, got " +
                                        std::to_string(v));
    };
    check("alpha", w.alpha);
    check("beta", w.beta);
    if (w.alpha == 0.0 && w.beta == 0.0)
        throw std::invalid_argument("alpha and beta must not both be 0 (the score would be 1 for any shared bit)");
}

// The double S before its rounding to float (0 for c = 0).
inline double tverskyRatio(uint64_t c, uint64_t a, uint64_t b, const TverskyWeights& w) {
    if (c == 0) return 0.0;
    const double cd = (double)c;
    const double alphaPart = w.alpha * (double)(a - c);
    const double betaPart = w.beta * (double)(b - c);
    const double denominator = cd + alphaPart + betaPart;
    return cd / denominator;
}

inline float tverskyScore(uint64_t c, uint64_t a, uint64_t b, const TverskyWeights& w) {
    return (float)tverskyRatio(c, a, b, w);
}

constexpr double kTverskySlack = 1.0 + 0x1p-20;

// False only when no record sharing at most x bits with the query (popcounts a and b) can score `level` or
// more (see above). Every record reaches a level of 0 or less.
inline bool tverskyMayReach(uint64_t x, uint64_t a, uint64_t b, const TverskyWeights& w, float level) {
    if (!(level > 0.0f)) return true;
    return tverskyRatio(x, a, b, w) * kTverskySlack >= (double)level;
}

// The bits a record of popcount b must share with the query (popcount a) to be able to reach `level`: an x in
// 0..min(a, b) such that no record sharing fewer than x bits reaches it (tverskyMayReach(x - 1) is false);
// min(a, b) + 1 when none can. Found from the real-valued solution of S(x) = level and settled with
// tverskyMayReach itself, so the rule is exact by construction, whatever the rounding of the guess.
inline uint64_t tverskyBitsNeeded(uint64_t a, uint64_t b, const TverskyWeights& w, float level) {
    const uint64_t mn = std::min(a, b);
    if (!(level > 0.0f)) return 0;
    auto reaches = [&](uint64_t x) { return tverskyMayReach(x, a, b, w, level); };
    // x / (x + alpha (a - x) + beta (b - x)) = L  <=>  x = L (alpha a + beta b) / (1 - L (1 - alpha - beta))
    const double L = (double)level;
    const double guess =
        std::ceil(L * (w.alpha * (double)a + w.beta * (double)b) / (1.0 - L * (1.0 - w.alpha - w.beta)));
    uint64_t x = (std::isfinite(guess) && guess >= 0.0) ? (guess > (double)mn ? mn + 1 : (uint64_t)guess) : mn + 1;
    while (x > 0 && reaches(x - 1)) --x;
    while (x <= mn && !reaches(x)) ++x;
    return x;
}

}  // namespace utils
