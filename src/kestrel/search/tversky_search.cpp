// Tversky searches: the memory, disk and batch searches with every score utils::tverskyScore under weights
// alpha and beta (utils/tversky.h gives the arithmetic and why the bounds below are exact). The Tanimoto
// searches (memory_search.cpp, disk_search.cpp, batch_search.cpp) never come here.
//
// The score is asymmetric and not a function of the union, so the Tanimoto bounds do not apply: which bins can
// reach a level, and in which order they are visited, come from the Tversky score itself. For fixed popcounts
// a (query) and p (bin) the exact score never falls as the shared bits c grow (the derivative of
// c / (alpha a + beta p + (1 - alpha - beta) c) has numerator alpha a + beta p >= 0), so:
//   - a bin is bounded by the score of a record sharing c = min(a, p) bits;
//   - a cluster by the score of a record sharing min(|q AND R|, a, p) bits, R its representative (the OR of its
//     members, so no member shares more bits with the query than R does);
//   - a member by its exact common count, which the column index (memory) or the AND-popcount kernel (disk)
//     gives before any score is computed.
// Every bound is tested through utils::tverskyMayReach / tverskyBitsNeeded, which are false only when nothing
// under them can reach the level.
//
// Answers follow the Tanimoto searches' rules: at most k hits, best first, equal scores in the order of their
// (bin rank, position in the bin's member order) key, bins ranked by their bound (best first; of equal bounds
// the popcount nearer the query's, then the smaller one). The memory and disk searches give the same lists.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/bitops.h"
#include "../utils/tversky.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace {

typedef std::vector<utils::dt_inner_clusters_fingerprints_maxscore> CandidateBins;

inline int bitWidthOf(size_t v) { return v == 0 ? 0 : 64 - __builtin_clzll((unsigned long long)v); }

// A hit of the memory search: its score and where it lies (its ID is looked up only for the hits returned).
struct MemoryHit {
    float score;
    uint64 key;
};

// A cluster that can reach the threshold: the double score of a member sharing `shared` = min(c, a, p) bits
// (its bound), the rank of its bin among the candidates and its index in the bin.
struct BoundedCluster {
    double bound;
    uint32_t rank;
    uint32_t cluster;
    uint32_t shared;
};

// Member runs of one bin read in one call (the library's cost of a selection grows faster than its blocks).
constexpr size_t kSpansPerCall = 32;
constexpr size_t kRecordsPerCall = 16384;

}  // namespace

FPSearchEngine::TverskyFunc FPSearchEngine::_tverskyFunc() const {
    return mode == "disk" ? &FPSearchEngine::_tversky_search_disk : &FPSearchEngine::_tversky_search_memory;
}

CandidateBins FPSearchEngine::_tverskyBins(uint64 popcount, float threshold, const utils::TverskyWeights& w) const {
    const uint64 a = popcount;
    struct Candidate {
        utils::dt_inner_clusters_fingerprints_maxscore bin;
        uint64 distance;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < _bins.size(); ++i) {
        const uint64 p = (uint64)(uint32_t)_binPopCounts[i];
        const uint64 mn = std::min(a, p);
        // No record of the bin shares more than min(a, p) bits with the query (bin p = 0 is never loaded).
        if (utils::tverskyBitsNeeded(a, p, w, threshold) > mn) continue;
        candidates.push_back({kestrel_search::candidateBin(_bins[i], utils::tverskyScore(mn, a, p, w),
                                                           (int32_t)std::max(a, p)),
                              a > p ? a - p : p - a});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
        if (x.bin.maxscore != y.bin.maxscore) return x.bin.maxscore > y.bin.maxscore;
        if (x.distance != y.distance) return x.distance < y.distance;
        return x.bin.popCount < y.bin.popCount;
    });
    CandidateBins out;
    out.reserve(candidates.size());
    for (const Candidate& c : candidates) out.push_back(c.bin);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Memory: each candidate bin counted through its column index, 512 members at a time, best bin bound first,
// the needed count raised block by block as the k-th best score rises. Each bin is tested against the level
// on its own rather than ending the search at the first that fails: the bins are ranked by the float bound and
// the test is the slackened double one (utils/tversky.h), and one test costs nothing next to one block.

void FPSearchEngine::_tversky_search_memory(const CandidateBins& bins, const uint64* query, float threshold,
                                            int limits, const utils::TverskyWeights& w, SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];
    const float t = threshold;
    kestrel_search::BestRecords best(limits, possible);
    const std::vector<uint32_t> qbits = kestrel_search::queryBitsRarestFirst(qfp, (size_t)fpSize, _bitFrequency);
    const int levels = bitWidthOf(qbits.size());
    std::vector<MemoryHit> hits;
    uint64 mask[8];
    uint64 planes[8 * 33];

    for (size_t rank = 0; rank < bins.size(); ++rank) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const size_t n = (size_t)bin.numFPs;
        if (n == 0) continue;
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const BinColumns& cols = _columnsOf((int64_t)p);
        const uint64 needT = utils::tverskyBitsNeeded(a, p, w, t);
        for (size_t word = 0; word * 64 < n; word += 8) {
            // A member sharing fewer bits than this can neither reach the threshold nor, once k hits are
            // known, the k-th best score (a tie with it included).
            const uint64 need =
                best.full() ? std::max<uint64>(needT, utils::tverskyBitsNeeded(a, p, w, best.minScore())) : needT;
            if (need > mn) break;
            _visitBlock(cols, n, word, qbits, levels, need, mask, planes, [&](size_t m, uint64 common) {
                const float score = utils::tverskyScore(common, a, p, w);
                const uint64 key = kestrel_search::recordKey(rank, m);
                if (score >= t && best.add(score, key)) hits.push_back({score, key});
            });
        }
    }

    const std::vector<size_t> idx = kestrel_search::bestIndices(hits.size(), limits, [&hits](size_t x, size_t y) {
        return hits[x].score != hits[y].score ? hits[x].score > hits[y].score : hits[x].key < hits[y].key;
    });
    results.reserve(results.size() + idx.size());
    for (size_t i : idx) {
        const MemoryHit& h = hits[i];
        const BinColumns& cols = _columnsOf(bins[kestrel_search::binRankOf(h.key)].popCount);
        results.emplace_back(_memberId(cols.firstMember + (size_t)kestrel_search::positionOf(h.key)), h.score);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Disk: the records no cluster holds are scanned flat; then the clusters that can reach the level are read in
// rounds, best bound first (rounds of max(k, 256) member records, growing fourfold), each round in file order.
// A top-k search stops at the first cluster whose bound cannot reach the k-th best score: the clusters come in
// falling bound order, so none after it can either. With a limit above the number of records every cluster
// that can reach the threshold is read, in file order.

void FPSearchEngine::_tversky_search_disk(const CandidateBins& bins, const uint64* query, float threshold, int limits,
                                          const utils::TverskyWeights& w, SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    const size_t stride = (size_t)CFPSize, idWords = (size_t)molIdOffset, words = (size_t)fpSize;
    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs + (size_t)bin.numUnclustered;
    const bool everything = (size_t)limits > possible;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];
    const float t = threshold;
    kestrel_search::BestRecords best(limits, possible);
    kestrel_search::HitList hits;
    std::vector<uint64> hitKeys;
    std::vector<uint32_t> commons;

    auto needNow = [&](uint64 p) {
        const uint64 needT = utils::tverskyBitsNeeded(a, p, w, t);
        return best.full() ? std::max<uint64>(needT, utils::tverskyBitsNeeded(a, p, w, best.minScore())) : needT;
    };
    // Scores n records of the bin of rank `rank`, at positions first.. of its member order.
    auto scan = [&](size_t rank, const uint64* records, size_t n, uint64 first) {
        const uint64 p = (uint64)bins[rank].popCount;
        commons.resize(n);
        _andPopcountMany(qfp, records + idWords, stride, n, words, commons.data());
        uint64 need = needNow(p);
        for (size_t m = 0; m < n; ++m) {
            const uint64 common = commons[m];
            if (common < need) continue;
            const float score = utils::tverskyScore(common, a, p, w);
            if (!(score >= t)) continue;
            const uint64 key = kestrel_search::recordKey(rank, first + m);
            if (!best.add(score, key)) continue;
            hits.add(score, records + m * stride, idWords);
            hitKeys.push_back(key);
            if (best.full()) need = needNow(p);
        }
    };

    for (size_t rank = 0; rank < bins.size(); ++rank) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        if (bin.numUnclustered == 0 || bin.fpArray == nullptr) continue;
        scan(rank, bin.fpArray, (size_t)bin.numUnclustered, bin.numFPs);
    }

    auto clusterBegin = [stride](const utils::dt_inner_clusters_fingerprints_maxscore& bin, size_t r) {
        return r == 0 ? (uint64)0 : bin.clusterFP[(r - 1) * stride];
    };
    auto clusterEnd = [stride](const utils::dt_inner_clusters_fingerprints_maxscore& bin, size_t r) {
        return bin.clusterFP[r * stride];
    };
    // Counts the bin's representatives against the query and hands on each cluster that can still reach the
    // level, with its bound: the double score of a member sharing min(|q AND R|, a, p) bits.
    auto expand = [&](size_t rank, auto&& take) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const uint64 need = needNow(p);
        if (bin.numClusters == 0 || need > mn) return;
        commons.resize((size_t)bin.numClusters);
        _andPopcountMany(qfp, _packedReps[(size_t)p].get(), words, (size_t)bin.numClusters, words, commons.data());
        for (size_t r = 0; r < (size_t)bin.numClusters; ++r) {
            const uint64 x = std::min((uint64)commons[r], mn);
            if (x >= need)
                take(BoundedCluster{utils::tverskyRatio(x, a, p, w), (uint32_t)rank, (uint32_t)r, (uint32_t)x});
        }
    };
    auto fileOrder = [](const BoundedCluster& x, const BoundedCluster& y) {
        return x.rank != y.rank ? x.rank < y.rank : x.cluster < y.cluster;
    };

    // Reads the clusters round[from, to) (one bin, ascending) in runs of adjacent clusters and scores them.
    std::vector<std::pair<uint64, uint64>> spans;  // member words [first, end) of each run read
    auto readBin = [&](const std::vector<BoundedCluster>& round, size_t from, size_t to) {
        const size_t rank = round[from].rank;
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const uint64 p = (uint64)bin.popCount;
        for (size_t i = from; i < to;) {
            spans.clear();
            uint64 callWords = 0;
            while (i < to && spans.size() < kSpansPerCall && callWords < (uint64)kRecordsPerCall * stride) {
                // Clusters that cannot reach the level any more (it rose since they were taken) are not read.
                if (best.full() && !utils::tverskyMayReach(round[i].shared, a, p, w, best.minScore())) {
                    ++i;
                    continue;
                }
                const size_t first = i;
                while (i + 1 < to && round[i + 1].cluster == round[i].cluster + 1) ++i;
                const uint64 w0 = clusterBegin(bin, round[first].cluster), w1 = clusterEnd(bin, round[i].cluster);
                ++i;
                if (w1 <= w0) continue;
                spans.emplace_back(w0, w1);
                callWords += w1 - w0;
            }
            if (spans.empty()) continue;
            std::unique_ptr<uint64, void (*)(void*)> buffer(fp_store->getFPsForClusterRuns(bin.popCount, spans),
                                                            std::free);
            size_t offset = 0;
            for (const std::pair<uint64, uint64>& span : spans) {
                const uint64* records = buffer.get() + offset;
                const size_t n = (size_t)(span.second - span.first) / stride;
                _checkMemberPopcounts(bin, span.first, records, n);
                scan(rank, records, n, span.first / stride);
                offset += n * stride;
            }
        }
    };
    // Reads a round's clusters bin by bin, in file order.
    auto readRound = [&](std::vector<BoundedCluster>& round) {
        std::sort(round.begin(), round.end(), fileOrder);
        for (size_t from = 0; from < round.size();) {
            size_t to = from + 1;
            while (to < round.size() && round[to].rank == round[from].rank) ++to;
            readBin(round, from, to);
            from = to;
        }
    };

    std::vector<BoundedCluster> round;
    if (everything) {
        for (size_t rank = 0; rank < bins.size(); ++rank)
            expand(rank, [&round](const BoundedCluster& c) { round.push_back(c); });
        readRound(round);
    } else {
        // Clusters best bound first across all bins. A bin's representatives are counted only once its own
        // bound (a member sharing min(a, p) bits) comes first, so that bins far from the best hits cost nothing.
        struct BoundLess {
            bool operator()(const BoundedCluster& x, const BoundedCluster& y) const {
                if (x.bound != y.bound) return x.bound < y.bound;
                return x.rank != y.rank ? x.rank > y.rank : x.cluster > y.cluster;
            }
        };
        std::priority_queue<BoundedCluster, std::vector<BoundedCluster>, BoundLess> queue;
        std::vector<std::pair<double, uint32_t>> binOrder;  // (bound, rank) of the bins with clusters, best first
        for (size_t rank = 0; rank < bins.size(); ++rank) {
            const uint64 p = (uint64)bins[rank].popCount;
            if (bins[rank].numClusters > 0)
                binOrder.emplace_back(utils::tverskyRatio(std::min(a, p), a, p, w), (uint32_t)rank);
        }
        std::sort(binOrder.begin(), binOrder.end(),
                  [](const std::pair<double, uint32_t>& x, const std::pair<double, uint32_t>& y) {
                      return x.first != y.first ? x.first > y.first : x.second < y.second;
                  });
        size_t nextBin = 0;
        uint64 budget = std::max<uint64>((uint64)limits, 256);
        for (bool more = true; more;) {
            round.clear();
            uint64 taken = 0;
            while (taken < budget) {
                // Every bin that may hold a cluster above the best one queued is counted first: the queue's top
                // is then the best bound of all clusters not yet taken.
                while (nextBin < binOrder.size() && (queue.empty() || binOrder[nextBin].first >= queue.top().bound))
                    expand(binOrder[nextBin++].second, [&queue](const BoundedCluster& c) { queue.push(c); });
                if (queue.empty()) {
                    more = false;
                    break;
                }
                const BoundedCluster c = queue.top();
                const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[c.rank];
                // The bounds only fall from here on: once one cannot reach the k-th best score, none can (the
                // test is monotone in the bound, utils/tversky.h).
                if (best.full() && !utils::tverskyMayReach(c.shared, a, (uint64)bin.popCount, w, best.minScore())) {
                    more = false;
                    break;
                }
                queue.pop();
                taken += (clusterEnd(bin, c.cluster) - clusterBegin(bin, c.cluster)) / stride;
                round.push_back(c);
            }
            readRound(round);
            if (budget < ((uint64)1 << 40)) budget *= 4;
        }
    }

    const std::vector<size_t> idx = kestrel_search::bestIndices(hits.scores.size(), limits, [&](size_t x, size_t y) {
        return hits.scores[x] != hits.scores[y] ? hits.scores[x] > hits.scores[y] : hitKeys[x] < hitKeys[y];
    });
    kestrel_search::HitList sorted;
    sorted.scores.reserve(idx.size());
    sorted.ids.reserve(idx.size() * idWords);
    for (size_t i : idx) sorted.add(hits.scores[i], &hits.ids[i * idWords], idWords);
    kestrel_search::emitBest(sorted, idWords, molIdMaxLength, limits, results);
}

// ---------------------------------------------------------------------------------------------------------
// Entry points

SearchResults FPSearchEngine::searchTversky(const std::string& query, float threshold, int limits,
                                            const utils::TverskyWeights& w) {
    utils::checkTverskyWeights(w);
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen("_search");
    std::unique_ptr<uint64[]> q(prepareQuery(query));
    const CandidateBins bins = _tverskyBins(q[CFPPopCountIndex], threshold, w);
    SearchResults results;
    (this->*_tverskyFunc())(bins, q.get(), threshold, limits, w, results);
    return results;
}

// Each query runs the single search of the engine's mode, on all cores (OpenMP); queries of one popcount share
// one list of candidate bins. A query's list depends on nothing but the query.
std::vector<SearchResults> FPSearchEngine::batchSearchTversky(const std::vector<std::string>& queries,
                                                              float threshold, int limits,
                                                              const utils::TverskyWeights& w) {
    utils::checkTverskyWeights(w);
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen("_batch_search");
    const size_t n = queries.size();
    std::vector<std::unique_ptr<uint64[]>> records(n);
    std::map<uint64, CandidateBins> binsByPopcount;
    for (size_t i = 0; i < n; ++i) {
        records[i].reset(_prepareChecked(queries[i], "query " + std::to_string(i)));
        const uint64 a = records[i][CFPPopCountIndex];
        if (binsByPopcount.find(a) == binsByPopcount.end()) binsByPopcount.emplace(a, _tverskyBins(a, threshold, w));
    }
    std::vector<const CandidateBins*> binsOf(n);
    for (size_t i = 0; i < n; ++i) binsOf[i] = &binsByPopcount.at(records[i][CFPPopCountIndex]);

    const TverskyFunc routine = _tverskyFunc();
    std::vector<SearchResults> results(n);
    kestrel_search::parallelFor((long long)n, 1, [&](long long i) {
        (this->*routine)(*binsOf[(size_t)i], records[(size_t)i].get(), threshold, limits, w, results[(size_t)i]);
    });
    return results;
}
