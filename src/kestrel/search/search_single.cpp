// Single-query search over the candidate bins.
//
// Memory mode (_columnSearch, at the end of this file) counts the query against whole bins through their
// column index. Disk mode (_steppedSearch) holds only the representatives and reads members per cluster, so
// it takes clusters best bound first:
//
// Every member of bin p has popcount p, so a member of a cluster whose representative (the OR of its
// members) shares c bits with the query (popcount a) shares x <= min(c, a, p) bits and scores at most
// clusterBound(a, p, c) = (float)x' * recip[a + p - x'] with x' = min(c, a, p): the exact score of a member
// that shares all it can. Clusters are taken in decreasing order of that bound, across all candidate bins:
//   - a bin is expanded (its representatives counted against the query) only when its own bound, the best
//     score any record of the bin can reach, comes first; its clusters then join the order, grouped by the
//     bits they share with the query (one group per count, all with one bound);
//   - the search stops when the best bound left is below the threshold, or when `limits` hits are known and
//     the best bound left is at most the smallest of them: no unscanned member can then beat any of the
//     `limits` best, at most tie with the last (which of equal scores survive the cut is not defined).
// Each cluster sits in exactly one group, so it is scanned at most once and no hit is reported twice. With a
// limit above the number of hits, every cluster whose bound reaches the threshold is scanned, and every
// member reaching it is reported.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>

#include "../utils/compact_fp.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace kestrel_search {

BestScores::BestScores(int limits, size_t possible)
    : cap_(limits > 0 ? (size_t)limits : 0), unbounded_(limits > 0 && (size_t)limits > possible) {}

bool BestScores::add(float score) {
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

}  // namespace kestrel_search

using kestrel_search::BestScores;

namespace {

// A bin waiting to be expanded (group < 0) or the next group of clusters of an expanded bin.
struct Pending {
    float bound;
    uint32_t bin;
    int32_t group;
};

// Max-heap order: higher bound first; among equal bounds the earlier candidate bin, and a bin's groups in
// their order, so that a search always takes the same path.
struct PendingLess {
    bool operator()(const Pending& x, const Pending& y) const {
        if (x.bound != y.bound) return x.bound < y.bound;
        if (x.bin != y.bin) return x.bin > y.bin;
        return x.group > y.group;
    }
};

// The clusters of an expanded bin that can reach the threshold, grouped by the bits x' = min(c, a, p) they
// share with the query, largest first; within a group in cluster order (adjacent member runs).
struct ExpandedBin {
    std::vector<uint32_t> clusters;
    std::vector<uint32_t> groupEnd;     // group g covers clusters[groupEnd[g-1] .. groupEnd[g])
    std::vector<uint32_t> groupCommon;  // x' of group g
};

// Appends the best `limits` hits (scores, and idWords ID words each) to results. Only they can survive the
// caller's cut; hits of equal score keep the order in which they were found, so the result does not depend
// on the sort's whims.
void emitBest(const std::vector<float>& hitScores, const std::vector<uint64>& hitIds, size_t idWords,
              int32_t molIdMaxLength, int limits, SearchResults& results) {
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

}  // namespace

void FPSearchEngine::_normal_search_memory_stepped(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                                   uint64* query, float threshold, int limits, SearchResults& results) {
    _columnSearch(bins, query, threshold, limits, results);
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
    const size_t words = (size_t)fpSize, stride = (size_t)CFPSize, idWords = (size_t)molIdOffset;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];

    size_t possible = 0;
    std::priority_queue<Pending, std::vector<Pending>, PendingLess> pending;
    for (size_t j = 0; j < bins.size(); ++j) {
        possible += (size_t)bins[j].numFPs;
        if (bins[j].numClusters > 0) pending.push({bins[j].maxscore, (uint32_t)j, -1});
    }
    BestScores best(limits, possible);
    std::vector<ExpandedBin> expanded(bins.size());

    std::vector<float> hitScores;
    std::vector<uint64> hitIds;  // idWords words per hit: the member's ID words
    std::vector<uint32_t> commons, tally;

    // Scores n member records of the bin; those sharing fewer than need bits score below t.
    auto scanRecords = [&](const utils::dt_inner_clusters_fingerprints_maxscore& bin, const uint64* members,
                           size_t n, uint64 need) {
        commons.resize(n);
        _andPopcountMany(qfp, members + idWords, stride, n, words, commons.data());
        const uint64 p = (uint64)bin.popCount;
        for (size_t m = 0; m < n; ++m) {
            if (commons[m] < need) continue;
            const float score = (float)commons[m] * _reciprocalTable[(size_t)(a + p - commons[m])];
            if (!best.add(score)) continue;  // cannot be among the `limits` best
            const uint64* rec = members + m * stride;
            hitScores.push_back(score);
            hitIds.insert(hitIds.end(), rec, rec + idWords);
        }
    };

    // Scans the members of `count` clusters of the bin (ascending cluster indices). Adjacent clusters form
    // one run of members; from disk, all runs come in one read.
    std::vector<std::pair<uint64, uint64>> runs, spans;
    auto scanClusters = [&](const utils::dt_inner_clusters_fingerprints_maxscore& bin, const uint32_t* clusters,
                            size_t count, uint64 need) {
        runs.clear();
        for (size_t i = 0; i < count;) {
            const uint32_t r0 = clusters[i];
            uint32_t r1 = r0;
            while (++i < count && clusters[i] == r1 + 1) ++r1;
            runs.emplace_back(r0 == 0 ? 0 : bin.clusterFP[(size_t)(r0 - 1) * stride],
                              bin.clusterFP[(size_t)r1 * stride]);
        }
        if (!fromDisk) {
            for (const auto& r : runs) {
                std::unique_ptr<uint64, void (*)(void*)> none(nullptr, std::free);
                scanRecords(bin, _clusterMembers(bin, r.first, r.second, false, none),
                            (size_t)((r.second - r.first) / stride), need);
            }
            return;
        }
        // Runs a few records apart are read as one span (the records between them are read and skipped),
        // and a call reads at most kSpansPerRead spans: the library's cost of a selection grows faster than
        // the number of its blocks.
        const uint64 kGapWords = 8 * (uint64)stride;
        const size_t kSpansPerRead = 32;
        for (size_t r0 = 0; r0 < runs.size();) {
            spans.clear();
            size_t r1 = r0;
            while (r1 < runs.size()) {
                if (!spans.empty() && runs[r1].first - spans.back().second <= kGapWords)
                    spans.back().second = runs[r1].second;
                else if (spans.size() < kSpansPerRead)
                    spans.emplace_back(runs[r1].first, runs[r1].second);
                else
                    break;
                ++r1;
            }
            std::unique_ptr<uint64, void (*)(void*)> buffer(fp_store->getFPsForClusterRuns(bin.popCount, spans),
                                                            std::free);
            // Runs r0 .. r1-1 lie inside the spans, in order; spanOffset = where span `span` starts in the buffer.
            size_t span = 0, spanOffset = 0;
            for (size_t r = r0; r < r1; ++r) {
                while (runs[r].first >= spans[span].second) {
                    spanOffset += (size_t)(spans[span].second - spans[span].first);
                    ++span;
                }
                const uint64* records = buffer.get() + spanOffset + (size_t)(runs[r].first - spans[span].first);
                const size_t n = (size_t)((runs[r].second - runs[r].first) / stride);
                _checkMemberPopcounts(bin, runs[r].first, records, n);
                scanRecords(bin, records, n, need);
            }
            r0 = r1;
        }
    };

    // With a limit above the number of records every qualifying cluster gets scanned: a bin's clusters are
    // then scanned together, in their order, when the bin is expanded.
    const bool everything = (size_t)limits > possible;
    std::vector<uint32_t> all;

    while (!pending.empty()) {
        const Pending top = pending.top();
        if (best.full() && !(top.bound > best.min())) break;
        pending.pop();
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[top.bin];
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        ExpandedBin& ex = expanded[top.bin];
        const uint64 needT = commonBitsNeeded(a, p, t);
        int32_t next;
        if (top.group < 0) {
            // Clusters below the threshold, or (with `limits` hits known) not above the smallest of them,
            // never join the order.
            const uint64 need = best.full() ? std::max(needT, commonBitsNeeded(a, p, best.min())) : needT;
            if (need > mn) continue;
            const size_t k = (size_t)bin.numClusters;
            commons.resize(k);
            _andPopcountMany(qfp, _packedReps[(size_t)p].get(), words, k, words, commons.data());
            if (everything) {
                all.clear();
                for (size_t r = 0; r < k; ++r)
                    if (commons[r] >= need) all.push_back((uint32_t)r);
                scanClusters(bin, all.data(), all.size(), needT);
                continue;
            }
            // Counting sort by x' = min(c, mn), descending; tally[mn - x'] counts the clusters of each x'.
            const size_t levels = (size_t)(mn - need + 1);
            tally.assign(levels + 1, 0);
            for (size_t r = 0; r < k; ++r) {
                const uint64 x = std::min((uint64)commons[r], mn);
                if (x >= need) ++tally[(size_t)(mn - x) + 1];
            }
            for (size_t g = 1; g <= levels; ++g) tally[g] += tally[g - 1];
            ex.clusters.resize(tally[levels]);
            for (size_t g = 0; g < levels; ++g)
                if (tally[g + 1] > tally[g]) {
                    ex.groupEnd.push_back(tally[g + 1]);
                    ex.groupCommon.push_back((uint32_t)(mn - g));
                }
            for (size_t r = 0; r < k; ++r) {
                const uint64 x = std::min((uint64)commons[r], mn);
                if (x >= need) ex.clusters[tally[(size_t)(mn - x)]++] = (uint32_t)r;
            }
            next = 0;
        } else {
            const size_t g = (size_t)top.group;
            const uint32_t first = g == 0 ? 0 : ex.groupEnd[g - 1], last = ex.groupEnd[g];
            scanClusters(bin, ex.clusters.data() + first, last - first, needT);
            next = top.group + 1;
        }
        if ((size_t)next < ex.groupEnd.size())
            pending.push({clusterBound(a, p, ex.groupCommon[(size_t)next]), top.bin, next});
    }

    emitBest(hitScores, hitIds, idWords, molIdMaxLength, limits, results);
}

// Memory mode: the bins in decreasing order of their bound, each counted against the query through its
// column index, 512 members at a time; only members sharing enough bits to reach the threshold (or, once
// `limits` hits are known, the smallest of them) are read and scored. The search stops at the first bin
// whose bound does not beat the `limits` best hits found.
void FPSearchEngine::_columnSearch(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                   uint64* query, float threshold, int limits, SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    const float t = threshold;
    const size_t words = (size_t)fpSize, stride = (size_t)CFPSize, idWords = (size_t)molIdOffset;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];

    std::vector<uint32_t> qbits;
    for (size_t w = 0; w < words; ++w)
        for (uint64 v = qfp[w]; v != 0; v &= v - 1) qbits.push_back((uint32_t)(w * 64 + (size_t)__builtin_ctzll(v)));
    std::stable_sort(qbits.begin(), qbits.end(),
                     [this](uint32_t x, uint32_t y) { return _bitFrequency[x] < _bitFrequency[y]; });

    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs;
    BestScores best(limits, possible);
    std::vector<float> hitScores;
    std::vector<uint64> hitIds;  // idWords words per hit: the member's ID words

    uint64 mask[8];
    for (const utils::dt_inner_clusters_fingerprints_maxscore& bin : bins) {
        if (best.full() && !(bin.maxscore > best.min())) break;
        const size_t n = (size_t)bin.numFPs;
        if (n == 0) continue;
        const BinColumns& cols = _columns[(size_t)bin.popCount];
        if (cols.rows == nullptr || bin.fpArray == nullptr)
            throw std::logic_error("members of popcount bin " + std::to_string(bin.popCount) + " are not loaded");
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const uint64 needT = commonBitsNeeded(a, p, t);
        if (needT > mn) continue;
        for (size_t word = 0; word < cols.rowStride; word += 8) {
            // Once `limits` hits are known only a member beating the smallest can change the answer.
            const uint64 need = best.full() ? std::max(needT, commonBitsNeeded(a, p, best.min())) : needT;
            if (need > mn) break;
            _columnsAtLeast(cols.rows, cols.rowStride, word, qbits.data(), qbits.size(), need, mask);
            kestrel_search::visitBlockMembers(bin.fpArray, n, stride, word, mask, [&](const uint64* rec) {
                const uint64 common = utils::andPopcount(qfp, rec + idWords, words);
                const float score = (float)common * _reciprocalTable[(size_t)(a + p - common)];
                if (score >= t && best.add(score)) {
                    hitScores.push_back(score);
                    hitIds.insert(hitIds.end(), rec, rec + idWords);
                }
                return false;
            });
        }
    }

    emitBest(hitScores, hitIds, idWords, molIdMaxLength, limits, results);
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
