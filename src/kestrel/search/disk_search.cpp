// Disk search: the engine holds only the cluster representatives (and the few records no cluster holds
// yet, scanned flat) and reads members from the file, so it takes clusters best bound first.
//
// Every member of bin p has popcount p, so a member of a cluster whose representative (the OR of its
// members) shares c bits with the query (popcount a) shares x <= min(c, a, p) bits and scores at most
// clusterBound(a, p, c) = tanimotoScore(x', a + p - x') with x' = min(c, a, p): the exact score of a member
// that shares all it can (utils/tanimoto.h: the score never falls as the shared bits grow). Clusters are
// taken in decreasing order of that bound, across all candidate bins:
//   - a bin is expanded (its representatives counted against the query) only when its own bound, the best
//     score any record of the bin can reach, comes first; its clusters then join the order, grouped by the
//     bits x' they share with the query (one group per x', all with one bound). Within a group the clusters
//     whose representatives carry the fewest bits beyond the shared ones come first: a tight cluster around
//     the query holds its nearest members, and finding them early raises the cut-off early;
//   - clusters are read in rounds: a round takes clusters in that order until it holds a budget of member
//     records (at first max(limits, 256)), then reads each bin's share in ascending file order, scores it
//     and raises the cut-off. The budget grows fourfold from round to round, so a query whose cut-off
//     settles in the first clusters reads little beyond them, and one that must read much makes few, large
//     reads (doubling measured ~10% more top-10 time: more rounds, each reading in many bins);
//   - whatever a read brings in is scored at once: every cluster inside a read span that is not done and
//     can still reach the level, taken or not (reading it again in a later round would cost a call);
//   - the search stops when the best bound left is below the threshold, or when `limits` hits are known
//     and the best bound left cannot beat the `limits`-th of them (see the order below).
// Each cluster is scored at most once (a flag per cluster), so no hit is reported twice.
//
// The answer is the memory search's list, ties included: the memory search meets the records bin by bin in
// candidate order, and in a bin in member order ("fpArrayInCluster", then the records no cluster holds), and
// of equal scores keeps the ones it met first. Every record here carries that position as its key (bin rank,
// position), the `limits` best are kept by (score, key), and a cluster whose bound equals the `limits`-th
// score is still read unless its bin comes after that hit's bin.
//
// Where pruning cannot pay, bins are read in large ranges. Once the level is settled (every hit wanted, or
// `limits` hits known among at least kSeedRecords records scored), the representatives' counts say how
// many members sit in clusters that can still reach it: a bin expanded with most of its members reachable
// is read whole, in blocks of kFlatRecords, and a bin of the round whose unscored members are reachable for
// more than a quarter is read whole as far as they go, in spans of up to kFlatRecords records. Before this,
// a query unlike every cluster (an outside molecule whose k-th score stays near 0.3) read most of the
// database a few clusters per call: ~600 calls for 300,000 records and a p95 5-8x its median. Every member
// that can reach the level is scored either way.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>

#include "../utils/compact_fp.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace {

// Where the memory search meets a record: the bin's rank among the candidate bins, then the record's
// position in the bin's member order. Positions stay below 2^40 (a bin's records are counted in words).
constexpr unsigned kPositionBits = 40;
inline uint64 recordKey(size_t binRank, uint64 position) { return ((uint64)binRank << kPositionBits) | position; }
inline size_t binRankOf(uint64 key) { return (size_t)(key >> kPositionBits); }

using kestrel_search::BestRecords;

// A bin waiting to be expanded (group < 0) or the next clusters of a group of an expanded bin.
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

// The clusters of an expanded bin that can reach the level, grouped by the bits x' = min(c, a, p) they
// share with the query, largest first; within a group by the representative's bits beyond the shared ones.
struct ExpandedBin {
    std::vector<uint32_t> clusters;
    std::vector<uint32_t> groupEnd;     // group g covers clusters[groupEnd[g-1] .. groupEnd[g])
    std::vector<uint32_t> groupCommon;  // x' of group g
    std::vector<uint32_t> groupNext;    // the first cluster of group g not taken yet
    std::vector<uint32_t> round;        // the clusters the current round reads
    bool inRound = false;               // listed among the bins the current round reads
    std::vector<uint32_t> commons;      // by cluster: the bits its representative shares with the query
    std::vector<uint8_t> done;          // by cluster: scored, or unable to reach the level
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
    BestRecords best(limits, possible);
    std::vector<ExpandedBin> expanded(bins.size());

    kestrel_search::HitList hits;
    std::vector<uint64> hitKeys;
    std::vector<uint32_t> commons, tally;
    const size_t kFlatRecords = 16384;
    // Clusters a few records apart are read as one span (the records between are read and skipped), 32
    // spans a call. Wider gaps, or one span a call, measured slower for threshold and top-10 searches.
    const uint64 kGapWords = 8 * stride;
    const size_t kSpansPerCall = 32;

    // Member words [first, last) of a bin, read into this thread's buffer and checked. The buffer is
    // reused by every read of every search on the thread (at most kFlatRecords records): fresh memory for
    // each read would cost the system a page fault and a zeroed page per 4 KB read.
    thread_local std::vector<uint64> readBuffer;
    auto readWords = [&](const utils::dt_inner_clusters_fingerprints_maxscore& bin, uint64 first, uint64 last) {
        if (readBuffer.size() < last - first) readBuffer.resize(std::max<size_t>(last - first, kFlatRecords * stride));
        fp_store->getFPsForCluster(bin.popCount, first, last, readBuffer.data());
        _checkMemberPopcounts(bin, first, readBuffer.data(), (size_t)((last - first) / stride));
        return readBuffer.data();
    };

    // Reading in large ranges pays only at a cut-off near the final one. The `limits`-th best of the first
    // few hundred records is far below it (a member query's first round filled `limits` at ~0.2 below its
    // final score, found a whole bin "mostly reachable" at that level and read all 137,000 records of it),
    // so large reads wait until `limits` hits are known and kSeedRecords records have been scored, reading
    // cluster by cluster, best bound first, until then.
    size_t scored = 0;
    // (At most a sixteenth of the candidates: a small database reaches the large reads too.)
    const size_t kSeedRecords = std::min(std::max<size_t>(32768, (size_t)limits * 32), possible / 16);
    auto settledEnough = [&]() { return best.full() && scored >= kSeedRecords; };
    // The fewest shared bits with which a member of bin p can still change the answer.
    auto needNow = [&](uint64 p) {
        const uint64 needT = commonBitsNeeded(a, p, t);
        return best.full() ? std::max(needT, commonBitsNeeded(a, p, best.minScore())) : needT;
    };

    // Scores n records of the bin of rank `rank`, at positions first.. of its member order.
    auto scanRecords = [&](size_t rank, const uint64* records, size_t n, uint64 first) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const uint64 p = (uint64)bin.popCount;
        commons.resize(n);
        _andPopcountMany(qfp, records + idWords, stride, n, words, commons.data());
        scored += n;
        uint64 need = needNow(p);
        for (size_t m = 0; m < n; ++m) {
            if (commons[m] < need) continue;
            const float score = utils::tanimotoScore(commons[m], a + p - commons[m]);
            const uint64 key = recordKey(rank, first + m);
            if (!best.add(score, key)) continue;  // cannot be among the `limits` best
            hits.add(score, records + m * stride, idWords);
            hitKeys.push_back(key);
            if (best.full()) need = needNow(p);
        }
    };

    // Reads and scores the members of the given clusters of a bin (ascending cluster indices). Clusters at
    // most gapWords apart are read as one span, and every cluster inside a span that is not done yet and
    // can still reach the level is scored with them: its records are in memory already, and reading them
    // again later would cost a call of its own. A span always holds whole clusters. One call reads up to
    // spansPerCall spans (the library's cost of a selection grows faster than the number of its blocks).
    std::vector<std::pair<size_t, size_t>> spanClusters;  // first and last cluster of each span
    std::vector<std::pair<uint64, uint64>> spanWords;
    auto readClusters = [&](size_t rank, const uint32_t* clusters, size_t count, uint64 gapWords,
                            size_t spansPerCall) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        ExpandedBin& ex = expanded[rank];
        const uint64 p = (uint64)bin.popCount;
        auto begin = [&](size_t r) { return r == 0 ? (uint64)0 : bin.clusterFP[(r - 1) * stride]; };
        auto end = [&](size_t r) { return bin.clusterFP[r * stride]; };
        const uint64 kMaxSpanWords = (uint64)kFlatRecords * stride;
        // Scores the clusters c0..c1 of a span whose words start at `records`.
        auto scoreSpan = [&](size_t c0, size_t c1, const uint64* records) {
            const uint64 first = begin(c0);
            for (size_t r = c0; r <= c1;) {
                const uint64 need = needNow(p);
                if (ex.done[r] || ex.commons[r] < need) {
                    ex.done[r] = 1;  // the level only rises: it cannot reach it later either
                    ++r;
                    continue;
                }
                size_t r1 = r;  // a run of adjacent clusters, scored in one pass
                while (r1 + 1 <= c1 && !ex.done[r1 + 1] && ex.commons[r1 + 1] >= need) ++r1;
                const uint64 w0 = begin(r), w1 = end(r1);
                scanRecords(rank, records + (w0 - first), (size_t)((w1 - w0) / stride), w0 / stride);
                for (size_t d = r; d <= r1; ++d) ex.done[d] = 1;
                r = r1 + 1;
            }
        };
        for (size_t i = 0; i < count;) {
            spanClusters.clear();
            spanWords.clear();
            uint64 callWords = 0;
            while (i < count && spanClusters.size() < spansPerCall && callWords < kMaxSpanWords) {
                if (ex.done[clusters[i]]) {
                    ++i;
                    continue;
                }
                const size_t c0 = clusters[i];
                size_t c1 = c0;
                while (++i < count) {
                    const size_t r = clusters[i];
                    if (begin(r) - end(c1) > gapWords || end(r) - begin(c0) > kMaxSpanWords) break;
                    c1 = r;
                }
                spanClusters.emplace_back(c0, c1);
                spanWords.emplace_back(begin(c0), end(c1));
                callWords += end(c1) - begin(c0);
            }
            if (spanClusters.size() == 1) {
                scoreSpan(spanClusters[0].first, spanClusters[0].second,
                          readWords(bin, spanWords[0].first, spanWords[0].second));
            } else if (!spanClusters.empty()) {
                std::unique_ptr<uint64, void (*)(void*)> buffer(
                    fp_store->getFPsForClusterRuns(bin.popCount, spanWords), std::free);
                size_t offset = 0;
                for (size_t s = 0; s < spanClusters.size(); ++s) {
                    const uint64* records = buffer.get() + offset;
                    const size_t n = (size_t)(spanWords[s].second - spanWords[s].first);
                    _checkMemberPopcounts(bin, spanWords[s].first, records, n / stride);
                    scoreSpan(spanClusters[s].first, spanClusters[s].second, records);
                    offset += n;
                }
            }
        }
    };

    // Reads the whole bin in blocks of kFlatRecords and scans every member.
    auto scanBinFlat = [&](size_t rank) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const size_t n = (size_t)bin.numFPs;
        for (size_t first = 0; first < n; first += kFlatRecords) {
            const size_t count = std::min(kFlatRecords, n - first);
            const uint64 start = (uint64)(first * stride);
            scanRecords(rank, readWords(bin, start, start + (uint64)(count * stride)), count, first);
        }
    };

    // Records no cluster holds yet (loaded with the representatives) are scanned first, flat: they have no
    // bound of their own. A fully clustered store has none, and this costs one test per candidate bin.
    for (size_t j = 0; j < bins.size(); ++j) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[j];
        if (bin.numUnclustered == 0 || bin.fpArray == nullptr) continue;
        const uint64 p = (uint64)bin.popCount;
        if (commonBitsNeeded(a, p, t) > std::min(a, p)) continue;
        scanRecords(j, bin.fpArray, (size_t)bin.numUnclustered, bin.numFPs);
    }

    // With a limit above the number of records every qualifying cluster gets scanned: a bin's clusters are
    // then scanned together, in their order, when the bin is expanded.
    const bool everything = (size_t)limits > possible;
    std::vector<uint32_t> all;

    // Counts the bin's representatives against the query: reads the bin flat, scans every cluster that can
    // reach the level (`everything`), or sorts those clusters into groups and queues the first group.
    auto expand = [&](size_t rank) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const uint64 need = needNow(p);
        if (need > mn) return;
        const size_t k = (size_t)bin.numClusters;
        ExpandedBin& ex = expanded[rank];
        std::vector<uint32_t>& commons = ex.commons;
        commons.resize(k);
        ex.done.assign(k, 0);
        _andPopcountMany(qfp, _packedReps[(size_t)p].get(), words, k, words, commons.data());
        // Members in clusters that can still reach `need` (cluster r ends at word clusterFP[r * stride]).
        uint64 reachable = 0, startWord = 0;
        for (size_t r = 0; r < k; ++r) {
            const uint64 endWord = bin.clusterFP[r * stride];
            if (commons[r] >= need) reachable += (endWord - startWord) / stride;
            startWord = endWord;
        }
        // Only once the level is settled (the threshold with every hit wanted, or the `limits`-th best
        // score of enough records): before that the best groups come first precisely so that the level
        // rises early.
        if ((everything || settledEnough()) && reachable * 2 > (uint64)bin.numFPs) {
            scanBinFlat(rank);
            return;
        }
        if (everything) {
            all.clear();
            for (size_t r = 0; r < k; ++r)
                if (commons[r] >= need) all.push_back((uint32_t)r);
            readClusters(rank, all.data(), all.size(), kGapWords, kSpansPerCall);
            return;
        }
        // Counting sort by (x' descending, extra bits ascending), x' = min(c, mn) and extra = the
        // representative's bits beyond the c shared ones, capped at kExtra - 1.
        const size_t kExtra = 64;
        const size_t levels = (size_t)(mn - need + 1);
        auto slot = [&](size_t r) {
            const uint64 x = std::min((uint64)commons[r], mn);
            const uint64 extra = bin.clusterFP[r * stride + (size_t)CFPPopCountIndex] - commons[r];
            return (size_t)(mn - x) * kExtra + (size_t)std::min<uint64>(extra, kExtra - 1);
        };
        tally.assign(levels * kExtra + 1, 0);
        for (size_t r = 0; r < k; ++r)
            if (commons[r] >= need) ++tally[slot(r) + 1];
        for (size_t s = 1; s <= levels * kExtra; ++s) tally[s] += tally[s - 1];
        ex.clusters.resize(tally[levels * kExtra]);
        for (size_t g = 0; g < levels; ++g)
            if (tally[(g + 1) * kExtra] > tally[g * kExtra]) {
                ex.groupNext.push_back(tally[g * kExtra]);
                ex.groupEnd.push_back(tally[(g + 1) * kExtra]);
                ex.groupCommon.push_back((uint32_t)(mn - g));
            }
        for (size_t r = 0; r < k; ++r)
            if (commons[r] >= need) ex.clusters[tally[slot(r)]++] = (uint32_t)r;
        if (!ex.groupEnd.empty()) pending.push({clusterBound(a, p, ex.groupCommon[0]), (uint32_t)rank, 0});
    };

    // Whether nothing at or below this bound can change the answer: below the `limits`-th score, or equal
    // to it in a bin that comes after that hit's bin (its records come later in the memory search's order).
    auto settled = [&](const Pending& top) {
        if (!best.full()) return false;
        const float level = best.minScore();
        return top.bound < level || (top.bound == level && (size_t)top.bin > binRankOf(best.minKey()));
    };

    // Whether the clusters of an expanded bin that are not done and can still reach the level hold more
    // than a quarter of its members not done yet. Reading those in large ranges then costs about as much
    // as reading them alone: a quarter of the records between the clusters is about what a call saves.
    auto mostlyReachable = [&](size_t rank) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const ExpandedBin& ex = expanded[rank];
        const uint64 need = needNow((uint64)bin.popCount);
        uint64 left = 0, reachable = 0, startWord = 0;
        for (size_t r = 0; r < ex.done.size(); ++r) {
            const uint64 endWord = bin.clusterFP[r * stride], n = endWord - startWord;
            startWord = endWord;
            if (ex.done[r]) continue;
            left += n;
            if (ex.commons[r] >= need) reachable += n;
        }
        return reachable * 4 > left;
    };

    std::vector<uint32_t> roundBins;
    uint64 budget = std::max<uint64>((uint64)limits, 256);
    while (!pending.empty() && !settled(pending.top())) {
        // Take clusters best bound first until the round holds `budget` member records.
        uint64 taken = 0;
        roundBins.clear();
        while (taken < budget && !pending.empty() && !settled(pending.top())) {
            const Pending top = pending.top();
            pending.pop();
            if (top.group < 0) {
                expand(top.bin);
                continue;
            }
            const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[top.bin];
            ExpandedBin& ex = expanded[top.bin];
            const size_t g = (size_t)top.group;
            if (!ex.inRound) {
                ex.inRound = true;
                roundBins.push_back(top.bin);
            }
            uint32_t c = ex.groupNext[g];
            for (; c < ex.groupEnd[g] && taken < budget; ++c) {
                const uint32_t r = ex.clusters[c];
                if (ex.done[r]) continue;  // read with a neighbour
                const uint64 begin = r == 0 ? 0 : bin.clusterFP[(size_t)(r - 1) * stride];
                taken += (bin.clusterFP[(size_t)r * stride] - begin) / stride;
                ex.round.push_back(r);
            }
            ex.groupNext[g] = c;
            if (c < ex.groupEnd[g])
                pending.push(top);  // the rest of the group, same bound
            else if (g + 1 < ex.groupEnd.size())
                pending.push({clusterBound(a, (uint64)bin.popCount, ex.groupCommon[g + 1]), top.bin, top.group + 1});
        }
        // Each bin's share in file order.
        for (uint32_t rank : roundBins) {
            ExpandedBin& ex = expanded[rank];
            if (settledEnough() && mostlyReachable(rank)) {
                // Most of what is left of the bin can still reach the level: read all of that in large
                // ranges now, rather than cluster by cluster over the coming rounds.
                all.clear();
                const uint64 need = needNow((uint64)bins[rank].popCount);
                for (size_t r = 0; r < ex.done.size(); ++r)
                    if (!ex.done[r] && ex.commons[r] >= need) all.push_back((uint32_t)r);
                readClusters(rank, all.data(), all.size(), kFlatRecords * stride, 1);
            } else {
                std::sort(ex.round.begin(), ex.round.end());
                readClusters(rank, ex.round.data(), ex.round.size(), kGapWords, kSpansPerCall);
            }
            ex.round.clear();
            ex.inRound = false;
        }
        budget *= 4;
    }

    // Best first; equal scores in the memory search's order.
    std::vector<size_t> order(hits.scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t keep = std::min(order.size(), (size_t)limits);
    std::partial_sort(order.begin(), order.begin() + keep, order.end(), [&](size_t x, size_t y) {
        return hits.scores[x] != hits.scores[y] ? hits.scores[x] > hits.scores[y] : hitKeys[x] < hitKeys[y];
    });
    kestrel_search::HitList sorted;
    sorted.scores.reserve(keep);
    sorted.ids.reserve(keep * idWords);
    for (size_t i = 0; i < keep; ++i) sorted.add(hits.scores[order[i]], &hits.ids[order[i] * idWords], idWords);
    kestrel_search::emitBest(sorted, idWords, molIdMaxLength, limits, results);
}
