// Helpers shared by the memory and disk searches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/compact_fp.h"
#include "../utils/h5_names.h"
#include "FPSearchEngine.h"

namespace kestrel_search {

// The `limits` best scores seen so far, smallest on top, so that "at least `limits` hits score >= x" is one
// comparison instead of a count over every hit. With limits <= 0 that condition always holds.
//
// `possible` is how many scores can be added at most (the records of the candidate bins): when `limits`
// exceeds it the heap could never fill, so nothing is kept and the condition never holds.
class BestScores {
   public:
    explicit BestScores(int limits, size_t possible = std::numeric_limits<size_t>::max())
        : cap_(limits > 0 ? (size_t)limits : 0), unbounded_(limits > 0 && (size_t)limits > possible) {}
    // True when the score is among the `limits` best so far (always while fewer than `limits` are held).
    bool add(float score) {
        if (cap_ == 0) return false;
        if (unbounded_) return true;
        if (heap_.size() < cap_) {
            heap_.push_back(score);
            std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
            return true;
        }
        if (!(score > heap_.front())) return false;
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<float>());
        heap_.back() = score;
        std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
        return true;
    }
    // `limits` scores are held; min() is the smallest of them (+infinity with limits <= 0).
    bool full() const { return cap_ == 0 || (!unbounded_ && heap_.size() == cap_); }
    float min() const { return cap_ == 0 ? std::numeric_limits<float>::infinity() : heap_.front(); }

   private:
    size_t cap_;
    bool unbounded_;
    std::vector<float> heap_;
};

// The hits a search collects: scores and the ID words of each hit (idWords words per hit).
struct HitList {
    std::vector<float> scores;
    std::vector<uint64> ids;
    void add(float score, const uint64* rec, size_t idWords) {
        scores.push_back(score);
        ids.insert(ids.end(), rec, rec + idWords);
    }
};

// Appends the best `limits` hits to results, best first. Hits of equal score keep the order in which they
// were found, so the result does not depend on the sort's whims.
inline void emitBest(const HitList& hits, size_t idWords, int32_t molIdMaxLength, int limits, SearchResults& results) {
    const std::vector<float>& hitScores = hits.scores;
    std::vector<size_t> idx(hitScores.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    auto better = [&hitScores](size_t x, size_t y) {
        return hitScores[x] != hitScores[y] ? hitScores[x] > hitScores[y] : x < y;
    };
    const size_t keep = std::min(idx.size(), (size_t)std::max(limits, 0));
    std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), better);
    // IDs are read from the copied ID words only: never more bytes than the record's ID words hold. A stored
    // ID is at most idLimit bytes and ends with a zero byte inside them; words without it are damage, and
    // reading on would answer an ID that was never added.
    const int idLimit = std::min(molIdMaxLength, (int32_t)(idWords * 8 - 1));
    const size_t idBytes = idLimit < 0 ? 0 : (size_t)idLimit + 1;
    results.reserve(results.size() + keep);
    for (size_t i = 0; i < keep; ++i) {
        const char* id = reinterpret_cast<const char*>(&hits.ids[idx[i] * idWords]);
        if (strnlen(id, idBytes) == idBytes)
            throw std::runtime_error(names::inconsistentMessage(
                "a record found by the search", "its ID words hold no terminating zero within " +
                                                    std::to_string(idBytes) + " bytes"));
        results.emplace_back(utils::getMolIdFromCompactFPArray(&hits.ids[idx[i] * idWords], idLimit),
                             hitScores[idx[i]]);
    }
}

// The query's set bits, rarest among the stored members first (`frequency` by bit), so that column counts
// find the members that cannot reach the needed count early.
inline std::vector<uint32_t> queryBitsRarestFirst(const uint64* qfp, size_t words, const std::vector<uint64>& frequency) {
    std::vector<uint32_t> qbits;
    for (size_t w = 0; w < words; ++w)
        for (uint64 v = qfp[w]; v != 0; v &= v - 1) qbits.push_back((uint32_t)(w * 64 + (size_t)__builtin_ctzll(v)));
    std::stable_sort(qbits.begin(), qbits.end(),
                     [&frequency](uint32_t x, uint32_t y) { return frequency[x] < frequency[y]; });
    return qbits;
}

}  // namespace kestrel_search
