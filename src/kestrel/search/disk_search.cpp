// Disk search: the engine holds only the cluster representatives (and the few records no cluster holds
// yet, scanned flat) and reads members from the file, so it takes clusters best bound first.
//
// Every member of bin p has popcount p, so a member of a cluster whose representative (the OR of its
// members) shares c bits with the query (popcount a) shares x <= min(c, a, p) bits and scores at most
// clusterBound(a, p, c) = tanimotoScore(x', a + p - x') with x' = min(c, a, p): the exact score of a member
// that shares all it can (utils/tanimoto.h: the score never falls as the shared bits grow). Clusters are taken in decreasing order of that bound, across all candidate bins:
//   - a bin is expanded (its representatives counted against the query) only when its own bound, the best
//     score any record of the bin can reach, comes first; its clusters then join the order, grouped by the
//     bits they share with the query (one group per count, all with one bound);
//   - the search stops when the best bound left is below the threshold, or when `limits` hits are known and
//     the best bound left is at most the smallest of them: no unscanned member can then beat any of the
//     `limits` best, at most tie with the last (which of equal scores survive the cut is not defined).
// Each cluster sits in exactly one group, so it is scanned at most once and no hit is reported twice. With a
// limit above the number of hits, every cluster whose bound reaches the threshold is scanned, and every
// member reaching it is reported.
//
// Where pruning cannot pay, the bin is read flat: when a bin is expanded with the level settled (every hit
// wanted, or `limits` hits known), the representatives' counts say how many members sit in clusters that
// can still reach the level. When that is most of the bin (a query
// unlike the clusters, or a top-k whose k-th score is low), reading those clusters one group at a time
// costs more than one sequential read of the whole bin, so the whole bin is read in large blocks and
// scanned at once. The answer is the same: every member that can reach the level is scanned either way.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>

#include "../utils/compact_fp.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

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

}  // namespace

void FPSearchEngine::_normal_search_disk(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                         uint64* query, float threshold, int limits, SearchResults& results) {
    _diskClusterSearch(bins, query, threshold, limits, results);
}

void FPSearchEngine::_diskClusterSearch(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                        const uint64* query, float threshold, int limits, SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    const float t = threshold;
    const size_t words = (size_t)fpSize, stride = (size_t)CFPSize, idWords = (size_t)molIdOffset;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];

    size_t possible = 0;
    std::priority_queue<Pending, std::vector<Pending>, PendingLess> pending;
    for (size_t j = 0; j < bins.size(); ++j) {
        possible += (size_t)bins[j].numFPs + (size_t)bins[j].numUnclustered;
        if (bins[j].numClusters > 0) pending.push({bins[j].maxscore, (uint32_t)j, -1});
    }
    BestScores best(limits, possible);
    std::vector<ExpandedBin> expanded(bins.size());

    kestrel_search::HitList hits;
    std::vector<uint32_t> commons, tally;

    // Scores n member records of the bin; those sharing fewer than need bits score below t.
    auto scanRecords = [&](const utils::dt_inner_clusters_fingerprints_maxscore& bin, const uint64* members,
                           size_t n, uint64 need) {
        commons.resize(n);
        _andPopcountMany(qfp, members + idWords, stride, n, words, commons.data());
        const uint64 p = (uint64)bin.popCount;
        for (size_t m = 0; m < n; ++m) {
            if (commons[m] < need) continue;
            const float score = utils::tanimotoScore(commons[m], a + p - commons[m]);
            if (!best.add(score)) continue;  // cannot be among the `limits` best
            hits.add(score, members + m * stride, idWords);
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

    // Reads the whole bin in blocks of kFlatRecords and scans every member.
    const size_t kFlatRecords = 16384;
    auto scanBinFlat = [&](const utils::dt_inner_clusters_fingerprints_maxscore& bin, uint64 need) {
        const size_t n = (size_t)bin.numFPs;
        for (size_t first = 0; first < n; first += kFlatRecords) {
            const size_t count = std::min(kFlatRecords, n - first);
            const uint64 start = (uint64)(first * stride);
            std::unique_ptr<uint64, void (*)(void*)> buffer(
                fp_store->getFPsForCluster(bin.popCount, start, start + (uint64)(count * stride)), std::free);
            _checkMemberPopcounts(bin, start, buffer.get(), count);
            scanRecords(bin, buffer.get(), count, need);
        }
    };

    // Records no cluster holds yet (loaded with the representatives) are scanned first, flat: they have no
    // bound of their own. A fully clustered store has none, and this costs one test per candidate bin.
    for (const utils::dt_inner_clusters_fingerprints_maxscore& bin : bins) {
        if (bin.numUnclustered == 0 || bin.fpArray == nullptr) continue;
        const uint64 p = (uint64)bin.popCount;
        const uint64 needT = commonBitsNeeded(a, p, t);
        if (needT > std::min(a, p)) continue;
        scanRecords(bin, bin.fpArray, (size_t)bin.numUnclustered, needT);
    }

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
            // Members in clusters that can still reach `need` (cluster r ends at word clusterFP[r * stride]).
            uint64 reachable = 0, startWord = 0;
            for (size_t r = 0; r < k; ++r) {
                const uint64 endWord = bin.clusterFP[r * stride];
                if (commons[r] >= need) reachable += (endWord - startWord) / stride;
                startWord = endWord;
            }
            // Only once the level is settled (the threshold with every hit wanted, or the `limits`-th best
            // score): before that the best groups come first precisely so that the level rises early.
            if ((everything || best.full()) && reachable * 2 > (uint64)bin.numFPs) {
                scanBinFlat(bin, need);
                continue;
            }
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

    kestrel_search::emitBest(hits, idWords, molIdMaxLength, limits, results);
}
