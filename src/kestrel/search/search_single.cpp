// Single-query search: the stepped search over the candidate bins, from memory or from disk.
//
// The similarity range is walked downward in levels (0.9, 0.8, ... down to the threshold). At a level s
// a cluster is scanned only when its representative shares enough bits with the query for a member to
// reach s, and every scanned cluster contributes all of its members that reach the threshold itself, so
// each cluster is scanned at most once. The search stops early only when the best `limits` hits are
// certainly known:
//   - before level s: when `limits` hits score at or above the previous level. Only the previous level is
//     complete (every hit at or above it has been found); hits between s and the previous level may still
//     sit in clusters that were too weak for the previous level.
//   - before a bin: when `limits` hits score at or above the bin's bound; neither this bin nor the later
//     ones (bounds in decreasing order) can beat them, and the clusters skipped at this level score below s.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "../utils/compact_fp.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace {

// The levels for threshold t: k * 0.1f for k = 9 down to ceil(10 t), then t itself unless the last level
// already equals it.
std::vector<float> stepLevels(float t) {
    std::vector<float> levels;
    const float x = std::ceil(10.0f * t);
    const int k0 = !(x > 0.0f) ? 0 : (x >= 10.0f ? 10 : (int)x);
    for (int k = 9; k >= k0; --k) levels.push_back((float)k * 0.1f);
    if (levels.empty() || levels.back() > t) levels.push_back(t);
    return levels;
}

}  // namespace

namespace kestrel_search {

BestScores::BestScores(int limits) : cap_(limits > 0 ? (size_t)limits : 0) {}

void BestScores::add(float score) {
    if (cap_ == 0) return;
    if (heap_.size() < cap_) {
        heap_.push_back(score);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
    } else if (score > heap_.front()) {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<float>());
        heap_.back() = score;
        std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
    }
}

bool BestScores::reached(float x) const { return cap_ == 0 || (heap_.size() == cap_ && heap_.front() >= x); }

}  // namespace kestrel_search

using kestrel_search::BestScores;

void FPSearchEngine::_normal_search_memory_stepped(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                                   uint64* query, float threshold, int limits, SearchResults& results) {
    _steppedSearch(bins, query, threshold, limits, results, false);
}

void FPSearchEngine::_normal_search_disk(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                         uint64* query, float threshold, int limits, SearchResults& results) {
    _steppedSearch(bins, query, threshold, limits, results, true);
}

void FPSearchEngine::_steppedSearch(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                    uint64* query, float threshold, int limits, SearchResults& results,
                                    bool fromDisk) {
    if (limits <= 0 || bins.empty()) return;
    const float t = threshold;
    const std::vector<float> levels = stepLevels(t);
    PopcntCache counts = create_popcnt_clusters_cache(bins);
    ClustersDoneCache scanned = create_clusters_done_cache(bins);

    const size_t words = (size_t)fpSize, stride = (size_t)CFPSize, idWords = (size_t)molIdOffset;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];

    // Per candidate bin, filled at its first visit: the clusters that can reach the threshold at all,
    // strongest representative first, and how many of them have been taken. Since the common-bit bound of
    // a level only falls from level to level, each level takes the next run of this list.
    struct BinState {
        bool counted = false;
        uint64 needAtThreshold = 0;
        std::vector<uint32_t> order;
        size_t taken = 0;
    };
    std::vector<BinState> state(bins.size());

    BestScores best(limits);
    std::vector<float> hitScores;
    std::vector<uint64> hitIds;  // idWords words per hit: the member's ID words
    std::vector<uint32_t> commons;

    for (size_t li = 0; li < levels.size(); ++li) {
        const float s = levels[li];
        if (li > 0 && best.reached(levels[li - 1])) break;
        for (size_t j = 0; j < bins.size(); ++j) {
            const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[j];
            if (!(bin.maxscore >= s)) break;
            if (best.reached(bin.maxscore)) break;
            if (bin.numClusters == 0) continue;
            BinState& st = state[j];
            uint64* c = counts.binSlices[j];
            uint8_t* done = scanned.binSlices[j];
            if (!st.counted) {
                const size_t k = (size_t)bin.numClusters;
                commons.resize(k);
                _andPopcountMany(qfp, _packedReps[(size_t)bin.popCount].get(), words, k, words, commons.data());
                st.needAtThreshold = commonBitsNeeded(bin.maxPopcount, t);
                for (size_t r = 0; r < k; ++r) {
                    c[r] = commons[r];
                    if (c[r] >= st.needAtThreshold) st.order.push_back((uint32_t)r);
                }
                std::sort(st.order.begin(), st.order.end(), [c](uint32_t x, uint32_t y) {
                    return c[x] != c[y] ? c[x] > c[y] : x < y;
                });
                st.counted = true;
            }
            const uint64 need = commonBitsNeeded(bin.maxPopcount, s);
            while (st.taken < st.order.size() && c[st.order[st.taken]] >= need) {
                const uint32_t r = st.order[st.taken++];
                if (done[r]) continue;
                done[r] = 1;
                const uint64 start = r == 0 ? 0 : bin.clusterFP[(size_t)(r - 1) * stride];
                const uint64 end = bin.clusterFP[(size_t)r * stride];
                const size_t n = (size_t)((end - start) / stride);
                std::unique_ptr<uint64, void (*)(void*)> owned(nullptr, std::free);
                const uint64* members = _clusterMembers(bin, start, end, fromDisk, owned);
                commons.resize(n);
                _andPopcountMany(qfp, members + idWords, stride, n, words, commons.data());
                for (size_t m = 0; m < n; ++m) {
                    if (commons[m] < st.needAtThreshold) continue;  // scores below t, see commonBitsNeeded
                    const uint64* rec = members + m * stride;
                    const float score = _score(commons[m], a, rec[CFPPopCountIndex]);
                    if (!(score >= t)) continue;
                    hitScores.push_back(score);
                    hitIds.insert(hitIds.end(), rec, rec + idWords);
                    best.add(score);
                }
            }
        }
    }

    // Only the best `limits` hits can survive the caller's cut; hits of equal score keep the order in which
    // they were found, so the result does not depend on the sort's whims.
    std::vector<size_t> idx(hitScores.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    auto better = [&hitScores](size_t x, size_t y) {
        return hitScores[x] != hitScores[y] ? hitScores[x] > hitScores[y] : x < y;
    };
    const size_t keep = std::min(idx.size(), (size_t)limits);
    std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), better);
    // IDs are read from the copied ID words only: never more bytes than the record's ID words hold.
    const int idLimit = std::min(molIdMaxLength, (int32_t)(idWords * 8 - 1));
    results.reserve(results.size() + keep);
    for (size_t i = 0; i < keep; ++i)
        results.emplace_back(utils::getMolIdFromCompactFPArray(&hitIds[idx[i] * idWords], idLimit),
                             hitScores[idx[i]]);
}

SearchResults FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen("_search");
    std::unique_ptr<uint64[]> q(prepareQuery(query));
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> bins = filterPopcountBins(q[CFPPopCountIndex], threshold);
    SearchResults results;
    (this->*_searchFunc)(bins, q.get(), threshold, limits, results);
    std::stable_sort(results.begin(), results.end(),
                     [](const std::pair<std::string, float>& x, const std::pair<std::string, float>& y) {
                         return x.second > y.second;
                     });
    const size_t keep = limits > 0 ? (size_t)limits : 0;
    if (results.size() > keep) results.resize(keep);
    return results;
}
