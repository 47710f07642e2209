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
#include <new>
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
                if (score >= t) best.keep(score, key);
            });
        }
    }

    _emitMemoryHits(bins, best.sorted(), limits, results);
}

// ---------------------------------------------------------------------------------------------------------
// Disk: the records no cluster holds are scanned flat; then the clusters that can reach the level are read in
// rounds, best bound first (rounds of max(k, 256) member records, growing fourfold), each round in file order.
// A top-k search stops at the first cluster whose bound cannot reach the k-th best score: the clusters come in
// falling bound order, so none after it can either. With a limit above the number of records every cluster
// that can reach the threshold is read, in file order.

class FPSearchEngine::TverskyDiskRun {
   public:
    TverskyDiskRun(FPSearchEngine& engine, const CandidateBins& bins, const uint64* query, float threshold, int limits,
                   const utils::TverskyWeights& w)
        : e_(engine),
          bins_(bins),
          stride_((size_t)engine.CFPSize),
          idWords_((size_t)engine.molIdOffset),
          words_((size_t)engine.fpSize),
          possible_(kestrel_search::candidateRecords(bins)),
          qfp_(query + engine.molIdOffset),
          a_(query[engine.CFPPopCountIndex]),
          t_(threshold),
          limits_(limits),
          w_(w),
          best_(limits, possible_) {}

    void run() {
        scanUnclustered();
        if ((size_t)limits_ > possible_)
            readEverything();
        else
            readBestFirst();
    }

    void emit(SearchResults& results) const {
        kestrel_search::emitBestByKey(hits_, hitKeys_, idWords_, e_.molIdMaxLength, limits_, results);
    }

   private:
    typedef utils::dt_inner_clusters_fingerprints_maxscore Bin;

    // The bits a record of bin popcount p must share to reach the threshold and, once k hits are known, the k-th
    // best score (a tie with it included).
    uint64 needNow(uint64 p) const {
        const uint64 needT = utils::tverskyBitsNeeded(a_, p, w_, t_);
        return best_.full() ? std::max<uint64>(needT, utils::tverskyBitsNeeded(a_, p, w_, best_.minScore())) : needT;
    }

    // Scores n records of the bin of rank `rank`, at positions first.. of its member order.
    void scan(size_t rank, const uint64* records, size_t n, uint64 first) {
        const uint64 p = (uint64)bins_[rank].popCount;
        commons_.resize(n);
        e_._andPopcountMany(qfp_, records + idWords_, stride_, n, words_, commons_.data());
        uint64 need = needNow(p);
        for (size_t m = 0; m < n; ++m) {
            const uint64 common = commons_[m];
            if (common < need) continue;
            const float score = utils::tverskyScore(common, a_, p, w_);
            if (!(score >= t_)) continue;
            const uint64 key = kestrel_search::recordKey(rank, first + m);
            if (!best_.add(score, key)) continue;
            hits_.add(score, records + m * stride_, idWords_);
            hitKeys_.push_back(key);
            if (best_.full()) need = needNow(p);
        }
    }

    void scanUnclustered() {
        for (size_t rank = 0; rank < bins_.size(); ++rank) {
            const Bin& bin = bins_[rank];
            if (bin.numUnclustered == 0 || bin.fpArray == nullptr) continue;
            scan(rank, bin.fpArray, (size_t)bin.numUnclustered, bin.numFPs);
        }
    }

    uint64 clusterBegin(const Bin& bin, size_t r) const { return r == 0 ? (uint64)0 : bin.clusterFP[(r - 1) * stride_]; }
    uint64 clusterEnd(const Bin& bin, size_t r) const { return bin.clusterFP[r * stride_]; }

    // Counts the bin's representatives against the query and hands on each cluster that can still reach the
    // level, with its bound: the double score of a member sharing min(|q AND R|, a, p) bits.
    template <typename Take>
    void expand(size_t rank, Take&& take) {
        const Bin& bin = bins_[rank];
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a_, p);
        const uint64 need = needNow(p);
        if (bin.numClusters == 0 || need > mn) return;
        commons_.resize((size_t)bin.numClusters);
        e_._andPopcountMany(qfp_, e_._packedReps[(size_t)p].get(), words_, (size_t)bin.numClusters, words_,
                            commons_.data());
        for (size_t r = 0; r < (size_t)bin.numClusters; ++r) {
            const uint64 x = std::min((uint64)commons_[r], mn);
            if (x >= need)
                take(BoundedCluster{utils::tverskyRatio(x, a_, p, w_), (uint32_t)rank, (uint32_t)r, (uint32_t)x});
        }
    }

    // Reads the clusters round[from, to) (one bin, ascending) in runs of adjacent clusters and scores them.
    void readBin(const std::vector<BoundedCluster>& round, size_t from, size_t to) {
        const size_t rank = round[from].rank;
        const Bin& bin = bins_[rank];
        const uint64 p = (uint64)bin.popCount;
        for (size_t i = from; i < to;) {
            spans_.clear();
            uint64 callWords = 0;
            while (i < to && spans_.size() < kSpansPerCall && callWords < (uint64)kRecordsPerCall * stride_) {
                // Clusters that cannot reach the level any more (it rose since they were taken) are not read.
                if (best_.full() && !utils::tverskyMayReach(round[i].shared, a_, p, w_, best_.minScore())) {
                    ++i;
                    continue;
                }
                const size_t first = i;
                while (i + 1 < to && round[i + 1].cluster == round[i].cluster + 1) ++i;
                const uint64 w0 = clusterBegin(bin, round[first].cluster), w1 = clusterEnd(bin, round[i].cluster);
                ++i;
                if (w1 <= w0) continue;
                spans_.emplace_back(w0, w1);
                callWords += w1 - w0;
            }
            if (spans_.empty()) continue;
            std::unique_ptr<uint64, void (*)(void*)> buffer(nullptr, std::free);
            const FingerprintStore::MemberMap* map = e_.fp_store->memberMap(bin.popCount);
            if (map != nullptr) {
                // From the map of the file: no call to the library, no system call.
                uint64 total = 0;
                for (const std::pair<uint64, uint64>& span : spans_) total += span.second - span.first;
                buffer.reset(static_cast<uint64*>(std::malloc((size_t)total * sizeof(uint64))));
                if (!buffer) throw std::bad_alloc();
                uint64* out = buffer.get();
                for (const std::pair<uint64, uint64>& span : spans_) {
                    map->copy(span.first, span.second - span.first, out);
                    out += span.second - span.first;
                }
            } else {
                buffer.reset(e_.fp_store->getFPsForClusterRuns(bin.popCount, spans_));
            }
            size_t offset = 0;
            for (const std::pair<uint64, uint64>& span : spans_) {
                const uint64* records = buffer.get() + offset;
                const size_t n = (size_t)(span.second - span.first) / stride_;
                // Records of the map that a search found sound before are not checked again.
                if (map == nullptr || !map->checked(span.first / stride_, n)) {
                    e_._checkMemberPopcounts(bin, span.first, records, n);
                    if (map != nullptr) map->markChecked(span.first / stride_, n);
                }
                scan(rank, records, n, span.first / stride_);
                offset += n * stride_;
            }
        }
    }

    // Reads a round's clusters bin by bin, in file order.
    void readRound(std::vector<BoundedCluster>& round) {
        std::sort(round.begin(), round.end(), [](const BoundedCluster& x, const BoundedCluster& y) {
            return x.rank != y.rank ? x.rank < y.rank : x.cluster < y.cluster;
        });
        for (size_t from = 0; from < round.size();) {
            size_t to = from + 1;
            while (to < round.size() && round[to].rank == round[from].rank) ++to;
            readBin(round, from, to);
            from = to;
        }
    }

    // Every cluster that can reach the threshold, in file order.
    void readEverything() {
        std::vector<BoundedCluster> round;
        for (size_t rank = 0; rank < bins_.size(); ++rank)
            expand(rank, [&round](const BoundedCluster& c) { round.push_back(c); });
        readRound(round);
    }

    struct BoundLess {
        bool operator()(const BoundedCluster& x, const BoundedCluster& y) const {
            if (x.bound != y.bound) return x.bound < y.bound;
            return x.rank != y.rank ? x.rank > y.rank : x.cluster > y.cluster;
        }
    };
    typedef std::priority_queue<BoundedCluster, std::vector<BoundedCluster>, BoundLess> ClusterQueue;

    // Clusters best bound first across all bins, in rounds growing fourfold. A bin's representatives are
    // counted only once its own bound (a member sharing min(a, p) bits) comes first, so that bins far from the
    // best hits cost nothing.
    void readBestFirst() {
        std::vector<std::pair<double, uint32_t>> binOrder;  // (bound, rank) of the bins with clusters, best first
        for (size_t rank = 0; rank < bins_.size(); ++rank) {
            const uint64 p = (uint64)bins_[rank].popCount;
            if (bins_[rank].numClusters > 0)
                binOrder.emplace_back(utils::tverskyRatio(std::min(a_, p), a_, p, w_), (uint32_t)rank);
        }
        std::sort(binOrder.begin(), binOrder.end(),
                  [](const std::pair<double, uint32_t>& x, const std::pair<double, uint32_t>& y) {
                      return x.first != y.first ? x.first > y.first : x.second < y.second;
                  });
        ClusterQueue queue;
        size_t nextBin = 0;
        std::vector<BoundedCluster> round;
        for (uint64 budget = std::max<uint64>((uint64)limits_, 256);; budget = std::min(budget * 4, (uint64)1 << 40)) {
            const bool more = takeRound(queue, binOrder, nextBin, budget, round);
            readRound(round);
            if (!more) break;
        }
    }

    // Takes the best clusters from the queue into `round` until `budget` member records are taken; false when no
    // cluster is left that can reach the level.
    bool takeRound(ClusterQueue& queue, const std::vector<std::pair<double, uint32_t>>& binOrder, size_t& nextBin,
                   uint64 budget, std::vector<BoundedCluster>& round) {
        round.clear();
        for (uint64 taken = 0; taken < budget;) {
            // Every bin that may hold a cluster above the best one queued is counted first: the queue's top
            // is then the best bound of all clusters not yet taken.
            while (nextBin < binOrder.size() && (queue.empty() || binOrder[nextBin].first >= queue.top().bound))
                expand(binOrder[nextBin++].second, [&queue](const BoundedCluster& c) { queue.push(c); });
            if (queue.empty()) return false;
            const BoundedCluster c = queue.top();
            const Bin& bin = bins_[c.rank];
            // The bounds only fall from here on: once one cannot reach the k-th best score, none can (the
            // test is monotone in the bound, utils/tversky.h).
            if (best_.full() && !utils::tverskyMayReach(c.shared, a_, (uint64)bin.popCount, w_, best_.minScore()))
                return false;
            queue.pop();
            taken += (clusterEnd(bin, c.cluster) - clusterBegin(bin, c.cluster)) / stride_;
            round.push_back(c);
        }
        return true;
    }

    FPSearchEngine& e_;
    const CandidateBins& bins_;
    const size_t stride_, idWords_, words_;
    const size_t possible_;
    const uint64* qfp_;
    const uint64 a_;
    const float t_;
    const int limits_;
    const utils::TverskyWeights w_;
    kestrel_search::BestRecords best_;
    kestrel_search::HitList hits_;
    std::vector<uint64> hitKeys_;
    std::vector<uint32_t> commons_;
    std::vector<std::pair<uint64, uint64>> spans_;  // member words [first, end) of each run read
};

void FPSearchEngine::_tversky_search_disk(const CandidateBins& bins, const uint64* query, float threshold, int limits,
                                          const utils::TverskyWeights& w, SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    TverskyDiskRun run(*this, bins, query, threshold, limits, w);
    run.run();
    run.emit(results);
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
