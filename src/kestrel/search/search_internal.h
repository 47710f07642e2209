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

// The `limits` best records seen so far by (score, key): a higher score is better, and of equal scores the
// smaller key (the record's position in the order the answer lists ties in). The worst of them is on top, so
// a search may meet the records in any order and still keep exactly the `limits` first of that order. With
// a limit above the number of records that can be added (`possible`) nothing is kept and every record is
// taken.
class BestRecords {
   public:
    BestRecords(int limits, size_t possible) : cap_((size_t)limits), unbounded_((size_t)limits > possible) {}
    bool add(float score, uint64 key) {
        if (unbounded_) return true;
        const Entry e{score, key};
        if (heap_.size() < cap_) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end(), better);
            return true;
        }
        if (!better(e, heap_.front())) return false;
        std::pop_heap(heap_.begin(), heap_.end(), better);
        heap_.back() = e;
        std::push_heap(heap_.begin(), heap_.end(), better);
        return true;
    }
    bool full() const { return !unbounded_ && heap_.size() == cap_; }
    float minScore() const { return heap_.front().score; }
    uint64 minKey() const { return heap_.front().key; }

   private:
    struct Entry {
        float score;
        uint64 key;
    };
    static bool better(const Entry& x, const Entry& y) { return x.score != y.score ? x.score > y.score : x.key < y.key; }
    size_t cap_;
    bool unbounded_;
    std::vector<Entry> heap_;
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
