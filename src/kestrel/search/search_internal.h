// Helpers shared by the memory and disk searches.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/compact_fp.h"
#include "../utils/h5_names.h"
#include "../utils/tanimoto.h"
#include "FPSearchEngine.h"

namespace kestrel_search {

// A record's score and key (recordKey below), as the k best are kept.
struct ScoredKey {
    float score;
    uint64 key;
};

// The k best records seen so far by (score, key): a higher score is better, and of equal scores the
// smaller key (the record's position in the order the answer lists ties in), so a search may meet the
// records in any order and still keep exactly the k first of that order. With a limit above the number of
// records that can be added (`possible`) nothing is dropped and every record is taken.
class BestRecords {
   public:
    BestRecords(int k, size_t possible) : cap_((size_t)k), unbounded_((size_t)k > possible) {}
    // For a search that keeps its own hits: whether the record is among the k best so far (a heap of them).
    bool add(float score, uint64 key) {
        if (unbounded_) return true;
        const ScoredKey e{score, key};
        if (heap_.size() < cap_) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end(), better);
            if (heap_.size() == cap_) floor_ = heap_.front();
            return true;
        }
        if (!better(e, heap_.front())) return false;
        std::pop_heap(heap_.begin(), heap_.end(), better);
        heap_.back() = e;
        std::push_heap(heap_.begin(), heap_.end(), better);
        floor_ = heap_.front();
        return true;
    }
    // For a search that keeps no hits of its own (never mixed with add() on one object): the record joins a
    // pool unless it cannot be among the k best. Whenever the pool holds twice k (k the first time), the k
    // best are selected and the rest dropped; the k-th of them is the floor. Without a bound every record
    // is kept. sorted() then hands back the k best (all, without a bound), best first, equal scores by key.
    // A top-1000 search meets thousands of records above the floor; a selection now and then costs about
    // one comparison each, where a heap paid ten.
    void keep(float score, uint64 key) {
        const ScoredKey e{score, key};
        if (unbounded_) {
            all_.push_back(e);
            return;
        }
        if (full_ && !better(e, floor_)) return;
        all_.push_back(e);
        if (all_.size() == (full_ ? 2 * cap_ : cap_)) {
            std::nth_element(all_.begin(), all_.begin() + (std::ptrdiff_t)(cap_ - 1), all_.end(), better);
            all_.resize(cap_);
            floor_ = all_[cap_ - 1];  // the k-th best: every entry before it is better
            full_ = true;
        }
    }
    std::vector<ScoredKey> sorted() const {
        std::vector<ScoredKey> out = heap_.empty() ? all_ : heap_;
        std::sort(out.begin(), out.end(), better);
        if (!unbounded_ && out.size() > cap_) out.resize(cap_);
        return out;
    }
    // Whether k records are known; then the k-th best of those (a safe cut-off: the k-th of all can only be
    // better).
    bool full() const { return !unbounded_ && (full_ || heap_.size() == cap_); }
    float minScore() const { return floor_.score; }
    uint64 minKey() const { return floor_.key; }

   private:
    static bool better(const ScoredKey& x, const ScoredKey& y) {
        return x.score != y.score ? x.score > y.score : x.key < y.key;
    }
    size_t cap_;
    bool unbounded_;
    std::vector<ScoredKey> heap_;  // add(): the k best so far, worst first
    std::vector<ScoredKey> all_;   // keep(): the pool, or every record without a bound
    bool full_ = false;            // keep(): k records selected once
    ScoredKey floor_{0.0f, 0};     // the k-th best, once full()
};

// A record's place in the order the answer lists equal scores in: the rank of its bin among the candidate
// bins, then its position in the bin's member order. Positions stay below 2^40 (a bin's records are counted
// in words), ranks below 2^24 (a bin per popcount).
constexpr unsigned kPositionBits = 40;
inline uint64 recordKey(size_t binRank, uint64 position) { return ((uint64)binRank << kPositionBits) | position; }
inline size_t binRankOf(uint64 key) { return (size_t)(key >> kPositionBits); }
inline uint64 positionOf(uint64 key) { return key & (((uint64)1 << kPositionBits) - 1); }

// What a single-query routine starts from and keeps: the query (its fingerprint words and popcount), the
// threshold, and the k best records met so far among the `possible` records of the candidate bins.
struct SingleQuery {
    const uint64* qfp;
    uint64 a;
    float t;
    BestRecords best;
    SingleQuery(const uint64* query, int32_t molIdOffset, int32_t popcountIndex, float threshold, int k,
                size_t possible)
        : qfp(query + molIdOffset), a(query[popcountIndex]), t(threshold), best(k, possible) {}
    // The fewest shared bits with which a member of bin p can still change the answer, given the fewest
    // with which it reaches the threshold (needT): once k records are known, also enough to beat the k-th.
    uint64 needNow(uint64 p, uint64 needT) const {
        return best.full() ? std::max<uint64>(needT, utils::commonBitsNeeded(a, p, best.minScore())) : needT;
    }
    // Whether no record of the bin of rank `binRank` whose score is at most `bound` can change the answer:
    // the bound is below the k-th score, or equal to it with the bin after that record's bin (its records
    // come later in the answer's order of ties).
    bool settled(float bound, size_t binRank) const {
        if (!best.full()) return false;
        const float level = best.minScore();
        return bound < level || (bound == level && binRank > binRankOf(best.minKey()));
    }
};

// The indices 0..n-1, the first min(n, k) of them the best by `better`, in that order (the rest unordered).
template <class Better>
std::vector<size_t> bestIndices(size_t n, int k, Better better) {
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    const size_t keep = std::min(n, (size_t)std::max(k, 0));
    std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), better);
    idx.resize(keep);
    return idx;
}

// The hits a search collects: scores and the ID words of each hit (idWords words per hit).
struct HitList {
    std::vector<float> scores;
    std::vector<uint64> ids;
    void add(float score, const uint64* rec, size_t idWords) {
        scores.push_back(score);
        ids.insert(ids.end(), rec, rec + idWords);
    }
};

// Appends the best k hits to results, best first. Hits of equal score keep the order in which they
// were found, so the result does not depend on the sort's whims.
inline void emitBest(const HitList& hits, size_t idWords, int32_t molIdMaxLength, int k, SearchResults& results) {
    const std::vector<float>& hitScores = hits.scores;
    const std::vector<size_t> idx = bestIndices(hitScores.size(), k, [&hitScores](size_t x, size_t y) {
        return hitScores[x] != hitScores[y] ? hitScores[x] > hitScores[y] : x < y;
    });
    const size_t keep = idx.size();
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

// The k best of `hits`, found in any order, appended to results best first: equal scores in the order of
// their keys (recordKey: bin rank, then position in the bin), as the memory search lists them.
inline void emitBestByKey(const HitList& hits, const std::vector<uint64>& keys, size_t idWords, int32_t molIdMaxLength,
                          int k, SearchResults& results) {
    const std::vector<size_t> order = bestIndices(hits.scores.size(), k, [&hits, &keys](size_t x, size_t y) {
        return hits.scores[x] != hits.scores[y] ? hits.scores[x] > hits.scores[y] : keys[x] < keys[y];
    });
    HitList sorted;
    sorted.scores.reserve(order.size());
    sorted.ids.reserve(order.size() * idWords);
    for (size_t i : order) sorted.add(hits.scores[i], &hits.ids[i * idWords], idWords);
    emitBest(sorted, idWords, molIdMaxLength, k, results);
}

// The records of the candidate bins: their clusters' members and the records no cluster holds.
inline size_t candidateRecords(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs + (size_t)bin.numUnclustered;
    return possible;
}

// A candidate bin as the searches visit it: the loaded bin `r` with the best score any of its records can reach
// for the query (`maxscore`) and max(query popcount, bin popcount).
inline utils::dt_inner_clusters_fingerprints_maxscore candidateBin(const utils::dt_inner_clusters_fingerprints& r,
                                                                   float maxscore, int32_t maxPopcount) {
    utils::dt_inner_clusters_fingerprints_maxscore c;
    c.popCount = r.popCount;
    c.numClusters = r.numClusters;
    c.clusterFP = r.clusterFP;
    c.numFPs = r.numFPs;
    c.fpArray = r.fpArray;
    c.numUnclustered = r.numUnclustered;
    c.maxscore = maxscore;
    c.maxPopcount = maxPopcount;
    return c;
}

// Runs body(i) for i in [0, n) on all cores, `chunk` iterations at a time. An exception must not leave the
// parallel region: the first one thrown is kept, the iterations not yet started are skipped, and it is
// rethrown here once every thread is done.
template <typename Body>
void parallelFor(long long n, int chunk, Body&& body) {
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;
#pragma omp parallel for schedule(dynamic, chunk) if (n > 1)
    for (long long i = 0; i < n; ++i) {
        if (failed.load(std::memory_order_relaxed)) continue;
        try {
            body(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorLock);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace kestrel_search
