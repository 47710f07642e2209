// Helpers shared by the single-query and batch searches.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "../utils/compact_fp.h"

namespace kestrel_search {

// The `limits` best scores seen so far, smallest on top, so that "at least `limits` hits score >= x" is one
// comparison instead of a count over every hit. With limits <= 0 that condition always holds.
//
// `possible` is how many scores can be added at most (the records of the candidate bins): when `limits`
// exceeds it the heap could never fill, so nothing is kept and the condition never holds.
class BestScores {
   public:
    explicit BestScores(int limits, size_t possible = std::numeric_limits<size_t>::max());
    // True when the score is among the `limits` best so far (always while fewer than `limits` are held).
    bool add(float score);
    // At least `limits` scores so far are >= x.
    bool reached(float x) const { return full() && min() >= x; }
    // `limits` scores are held; min() is the smallest of them (+infinity with limits <= 0).
    bool full() const { return cap_ == 0 || (!unbounded_ && heap_.size() == cap_); }
    float min() const { return cap_ == 0 ? std::numeric_limits<float>::infinity() : heap_.front(); }

   private:
    size_t cap_;
    bool unbounded_;
    std::vector<float> heap_;
};

// Visits, in member order, the members of the bit-column block starting at mask word `word` whose shared bits
// reached the count `mask` was computed for (one mask word per 64 members, 8 words a block; bits past the
// bin's n members are padding). visit(record) returns true to stop; the result says whether it stopped.
template <typename Visit>
inline bool visitBlockMembers(const uint64* fpArray, size_t n, size_t stride, size_t word, const uint64* mask,
                              Visit&& visit) {
    for (size_t k = 0; k < 8; ++k) {
        const size_t first = (word + k) * 64;
        if (first >= n) break;
        uint64 bitsLeft = mask[k];
        if (n - first < 64) bitsLeft &= ((uint64)1 << (n - first)) - 1;
        for (; bitsLeft != 0; bitsLeft &= bitsLeft - 1)
            if (visit(fpArray + (first + (size_t)__builtin_ctzll(bitsLeft)) * stride)) return true;
    }
    return false;
}

}  // namespace kestrel_search
