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
//     records (at first max(k, 256)), then reads each bin's share in ascending file order, scores it
//     and raises the cut-off. The budget grows fourfold from round to round, so a query whose cut-off
//     settles in the first clusters reads little beyond them, and one that must read much makes few, large
//     reads (doubling measured ~10% more top-10 time: more rounds, each reading in many bins);
//   - whatever a read brings in is scored at once: every cluster inside a read span that is not done and
//     can still reach the level, taken or not (reading it again in a later round would cost a call);
//   - the search stops when the best bound left is below the threshold, or when k hits are known
//     and the best bound left cannot beat the k-th of them (see the order below).
// Each cluster is scored at most once (a flag per cluster), so no hit is reported twice.
//
// Member records come from the store's map of the file where it has one (FingerprintStore::memberMap),
// copied a block at a time into a buffer that stays in the cache while the block is checked and scored; the
// spans, gaps and large ranges below shape the reads through the library (a bin stored otherwise).
//
// The answer is the memory search's list, ties included: the memory search meets the records bin by bin in
// candidate order, and in a bin in member order ("fpArrayInCluster", then the records no cluster holds), and
// of equal scores keeps the ones it met first. Every record here carries that position as its key (bin rank,
// position), the k best are kept by (score, key), and a cluster whose bound equals the k-th
// score is still read unless its bin comes after that hit's bin.
//
// Where pruning cannot pay, bins are read in large ranges. Once the level is settled (every hit wanted, or
// k hits known among at least kSeedRecords records scored), the representatives' counts say how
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

using kestrel_search::binRankOf;
using kestrel_search::recordKey;
typedef std::vector<utils::dt_inner_clusters_fingerprints_maxscore> CandidateBins;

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

// Records read from the file land here: one buffer per thread, reused by every read of every search on the
// thread (at most kFlatRecords records). Fresh memory for each read would cost the system a page fault and a
// zeroed page per 4 KB read.
thread_local std::vector<uint64> readBuffer;

// Records read in one piece when a bin, or much of it, is read whole.
constexpr size_t kFlatRecords = 2048;
// Clusters a few records apart are read as one span (the records between are read and skipped), 32 spans a
// call. Wider gaps, or one span a call, measured slower for threshold and top-10 searches.
constexpr uint64 kGapRecords = 8;
constexpr size_t kSpansPerCall = 32;
// Records scored and checked together (21 KB at 1024 bits: they stay in the first-level cache between the two).
constexpr size_t kCheckBlock = 128;

}  // namespace

// One search of one query over the candidate bins, in three parts: the queue of bins and cluster groups,
// best bound first (queue and rounds); the reads of member records from the file (reads); the scoring of
// what is read against the query and the k best kept so far (scoring).
class FPSearchEngine::DiskClusterRun {
   public:
    DiskClusterRun(FPSearchEngine& engine, const CandidateBins& bins, const uint64* query, float threshold, int k)
        : e_(engine),
          bins_(bins),
          k_(k),
          stride_((size_t)engine.CFPSize),
          idWords_((size_t)engine.molIdOffset),
          words_((size_t)engine.fpSize),
          possible_(kestrel_search::candidateRecords(bins)),
          q_(query, engine.molIdOffset, engine.CFPPopCountIndex, threshold, k, possible_),
          expanded_(bins.size()),
          maps_(bins.size(), nullptr),
          mapAsked_(bins.size(), 0),
          // Reading in large ranges pays only at a cut-off near the final one. The k-th best of the first
          // few hundred records is far below it (a member query's first round had its k-th best score ~0.2
          // below its final one, found a whole bin "mostly reachable" at that level and read all 137,000
          // records of it), so large reads wait until k hits are known and kSeedRecords records have been
          // scored, reading cluster by cluster, best bound first, until then (at most a sixteenth of the
          // candidates: a small database reaches the large reads too).
          seedRecords_(std::min(std::max<size_t>(32768, (size_t)k * 32), possible_ / 16)),
          // With a limit above the number of records every qualifying cluster gets scanned: a bin's clusters
          // are then scanned together, in their order, when the bin is expanded.
          everything_((size_t)k > possible_) {
        for (size_t j = 0; j < bins_.size(); ++j)
            if (bins_[j].numClusters > 0) pending_.push({bins_[j].maxscore, (uint32_t)j, -1});
    }

    // Scans the records no cluster holds, then reads rounds of clusters until nothing left can change the
    // answer.
    void run() {
        scanUnclustered();
        uint64 budget = std::max<uint64>((uint64)k_, 256);
        while (!pending_.empty() && !settled(pending_.top())) {
            takeRound(budget);
            readRound();
            budget *= 4;
        }
    }

    // The k best, best first; equal scores in the memory search's order.
    void emit(SearchResults& results) const {
        kestrel_search::emitBestByKey(hits_, hitKeys_, idWords_, e_.molIdMaxLength, k_, results);
    }

   private:
    // ---- queue and rounds

    // Whether nothing at or below this bound can change the answer: below the k-th score, or equal to it in a
    // bin that comes after that hit's bin (its records come later in the memory search's order).
    bool settled(const Pending& top) const { return q_.settled(top.bound, top.bin); }

    // Takes clusters best bound first until the round holds `budget` member records; expands the bins whose
    // own bound comes first on the way.
    void takeRound(uint64 budget) {
        uint64 taken = 0;
        roundBins_.clear();
        while (taken < budget && !pending_.empty() && !settled(pending_.top())) {
            const Pending top = pending_.top();
            pending_.pop();
            if (top.group < 0) {
                expand(top.bin);
                continue;
            }
            const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[top.bin];
            ExpandedBin& ex = expanded_[top.bin];
            const size_t g = (size_t)top.group;
            if (!ex.inRound) {
                ex.inRound = true;
                roundBins_.push_back(top.bin);
            }
            uint32_t c = ex.groupNext[g];
            for (; c < ex.groupEnd[g] && taken < budget; ++c) {
                const uint32_t r = ex.clusters[c];
                if (ex.done[r]) continue;  // read with a neighbour
                taken += (clusterEnd(bin, r) - clusterBegin(bin, r)) / stride_;
                ex.round.push_back(r);
            }
            ex.groupNext[g] = c;
            if (c < ex.groupEnd[g])
                pending_.push(top);  // the rest of the group, same bound
            else if (g + 1 < ex.groupEnd.size())
                pending_.push({e_.clusterBound(q_.a, (uint64)bin.popCount, ex.groupCommon[g + 1]), top.bin,
                               top.group + 1});
        }
    }

    // Reads each bin's share of the round in file order.
    void readRound() {
        for (uint32_t rank : roundBins_) {
            ExpandedBin& ex = expanded_[rank];
            if (settledEnough() && mostlyReachable(rank)) {
                // Most of what is left of the bin can still reach the level: read all of that in large
                // ranges now, rather than cluster by cluster over the coming rounds.
                all_.clear();
                const uint64 need = needNow((uint64)bins_[rank].popCount);
                for (size_t r = 0; r < ex.done.size(); ++r)
                    if (!ex.done[r] && ex.commons[r] >= need) all_.push_back((uint32_t)r);
                readClusters(rank, all_.data(), all_.size(), kFlatRecords * stride_, 1);
            } else {
                std::sort(ex.round.begin(), ex.round.end());
                readClusters(rank, ex.round.data(), ex.round.size(), kGapRecords * stride_, kSpansPerCall);
            }
            ex.round.clear();
            ex.inRound = false;
        }
    }

    // Counts the bin's representatives against the query: reads the bin flat, scans every cluster that can
    // reach the level (`everything_`), or sorts those clusters into groups and queues the first group.
    void expand(size_t rank) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[rank];
        const uint64 a = q_.a, p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const uint64 need = needNow(p);
        if (need > mn) return;
        const size_t clusterCount = (size_t)bin.numClusters;
        ExpandedBin& ex = expanded_[rank];
        std::vector<uint32_t>& commons = ex.commons;
        commons.resize(clusterCount);
        ex.done.assign(clusterCount, 0);
        e_._andPopcountMany(q_.qfp, e_._packedReps[(size_t)p].get(), words_, clusterCount, words_, commons.data());
        // Members in clusters that can still reach `need` (cluster r ends at word clusterFP[r * stride]).
        uint64 reachable = 0, startWord = 0;
        for (size_t r = 0; r < clusterCount; ++r) {
            const uint64 endWord = bin.clusterFP[r * stride_];
            if (commons[r] >= need) reachable += (endWord - startWord) / stride_;
            startWord = endWord;
        }
        // Only once the level is settled (the threshold with every hit wanted, or the k-th best score of
        // enough records): before that the best groups come first precisely so that the level rises early.
        // Read through the library such a bin is read whole, in a few large calls; from the map of the file
        // only its clusters that can reach the level are copied (now, as when every hit is wanted).
        const bool mostly = (everything_ || settledEnough()) && reachable * 2 > (uint64)bin.numFPs;
        if (mostly && mapOf(rank) == nullptr) {
            scanBinFlat(rank);
            return;
        }
        if (everything_ || mostly) {
            all_.clear();
            for (size_t r = 0; r < clusterCount; ++r)
                if (commons[r] >= need) all_.push_back((uint32_t)r);
            readClusters(rank, all_.data(), all_.size(), kGapRecords * stride_, kSpansPerCall);
            return;
        }
        // Counting sort by (x' descending, extra bits ascending), x' = min(c, mn) and extra = the
        // representative's bits beyond the c shared ones, capped at kExtra - 1.
        const size_t kExtra = 64;
        const size_t levels = (size_t)(mn - need + 1);
        const size_t popcountWord = (size_t)e_.CFPPopCountIndex;
        auto slot = [&](size_t r) {
            const uint64 x = std::min((uint64)commons[r], mn);
            const uint64 extra = bin.clusterFP[r * stride_ + popcountWord] - commons[r];
            return (size_t)(mn - x) * kExtra + (size_t)std::min<uint64>(extra, kExtra - 1);
        };
        tally_.assign(levels * kExtra + 1, 0);
        for (size_t r = 0; r < clusterCount; ++r)
            if (commons[r] >= need) ++tally_[slot(r) + 1];
        for (size_t s = 1; s <= levels * kExtra; ++s) tally_[s] += tally_[s - 1];
        ex.clusters.resize(tally_[levels * kExtra]);
        for (size_t g = 0; g < levels; ++g)
            if (tally_[(g + 1) * kExtra] > tally_[g * kExtra]) {
                ex.groupNext.push_back(tally_[g * kExtra]);
                ex.groupEnd.push_back(tally_[(g + 1) * kExtra]);
                ex.groupCommon.push_back((uint32_t)(mn - g));
            }
        for (size_t r = 0; r < clusterCount; ++r)
            if (commons[r] >= need) ex.clusters[tally_[slot(r)]++] = (uint32_t)r;
        if (!ex.groupEnd.empty()) pending_.push({e_.clusterBound(a, p, ex.groupCommon[0]), (uint32_t)rank, 0});
    }

    // Whether the clusters of an expanded bin that are not done and can still reach the level hold more than
    // a quarter of its members not done yet. Reading those in large ranges then costs about as much as
    // reading them alone: a quarter of the records between the clusters is about what a call saves.
    bool mostlyReachable(size_t rank) const {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[rank];
        const ExpandedBin& ex = expanded_[rank];
        const uint64 need = needNow((uint64)bin.popCount);
        uint64 left = 0, reachable = 0, startWord = 0;
        for (size_t r = 0; r < ex.done.size(); ++r) {
            const uint64 endWord = bin.clusterFP[r * stride_], n = endWord - startWord;
            startWord = endWord;
            if (ex.done[r]) continue;
            left += n;
            if (ex.commons[r] >= need) reachable += n;
        }
        return reachable * 4 > left;
    }

    // ---- reads

    // The bin's map of the file (asked once per bin), or null: its records are read through the library.
    const FingerprintStore::MemberMap* mapOf(size_t rank) {
        if (!mapAsked_[rank]) {
            maps_[rank] = e_.fp_store->memberMap(bins_[rank].popCount);
            mapAsked_[rank] = 1;
        }
        return maps_[rank];
    }

    // The member words of cluster r of a bin: [clusterBegin, clusterEnd).
    uint64 clusterBegin(const utils::dt_inner_clusters_fingerprints_maxscore& bin, size_t r) const {
        return r == 0 ? (uint64)0 : bin.clusterFP[(r - 1) * stride_];
    }
    uint64 clusterEnd(const utils::dt_inner_clusters_fingerprints_maxscore& bin, size_t r) const {
        return bin.clusterFP[r * stride_];
    }

    // Member words [first, last) of a bin, read into this thread's buffer (checked as they are scored).
    const uint64* readWords(const utils::dt_inner_clusters_fingerprints_maxscore& bin, uint64 first, uint64 last) {
        if (readBuffer.size() < last - first) readBuffer.resize(std::max<size_t>(last - first, kFlatRecords * stride_));
        e_.fp_store->getFPsForCluster(bin.popCount, first, last, readBuffer.data());
        return readBuffer.data();
    }

    // Reads and scores the members of the given clusters of a bin (ascending cluster indices). Clusters at
    // most gapWords apart are read as one span, and every cluster inside a span that is not done yet and can
    // still reach the level is scored with them: its records are in memory already, and reading them again
    // later would cost a call of its own. A span always holds whole clusters. One call reads up to
    // spansPerCall spans (the library's cost of a selection grows faster than the number of its blocks).
    void readClusters(size_t rank, const uint32_t* clusters, size_t count, uint64 gapWords, size_t spansPerCall) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[rank];
        const ExpandedBin& ex = expanded_[rank];
        if (mapOf(rank) != nullptr) {
            // Nothing to save by reading neighbours along: runs of adjacent clusters are scored as they are.
            for (size_t i = 0; i < count;) {
                size_t j = i;
                while (j + 1 < count && clusters[j + 1] == clusters[j] + 1) ++j;
                scoreSpan(rank, clusters[i], clusters[j], nullptr);
                i = j + 1;
            }
            return;
        }
        const uint64 kMaxSpanWords = (uint64)kFlatRecords * stride_;
        for (size_t i = 0; i < count;) {
            spanClusters_.clear();
            spanWords_.clear();
            uint64 callWords = 0;
            while (i < count && spanClusters_.size() < spansPerCall && callWords < kMaxSpanWords) {
                if (ex.done[clusters[i]]) {
                    ++i;
                    continue;
                }
                const size_t c0 = clusters[i];
                size_t c1 = c0;
                while (++i < count) {
                    const size_t r = clusters[i];
                    if (clusterBegin(bin, r) - clusterEnd(bin, c1) > gapWords ||
                        clusterEnd(bin, r) - clusterBegin(bin, c0) > kMaxSpanWords)
                        break;
                    c1 = r;
                }
                spanClusters_.emplace_back(c0, c1);
                spanWords_.emplace_back(clusterBegin(bin, c0), clusterEnd(bin, c1));
                callWords += clusterEnd(bin, c1) - clusterBegin(bin, c0);
            }
            if (spanClusters_.size() == 1) {
                scoreSpan(rank, spanClusters_[0].first, spanClusters_[0].second,
                          readWords(bin, spanWords_[0].first, spanWords_[0].second));
            } else if (!spanClusters_.empty()) {
                std::unique_ptr<uint64, void (*)(void*)> buffer(
                    e_.fp_store->getFPsForClusterRuns(bin.popCount, spanWords_), std::free);
                size_t offset = 0;
                for (size_t s = 0; s < spanClusters_.size(); ++s) {
                    const uint64* records = buffer.get() + offset;
                    const size_t n = (size_t)(spanWords_[s].second - spanWords_[s].first);
                    scoreSpan(rank, spanClusters_[s].first, spanClusters_[s].second, records);
                    offset += n;
                }
            }
        }
    }

    // Reads the whole bin in blocks of kFlatRecords and scans every member.
    void scanBinFlat(size_t rank) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[rank];
        const size_t n = (size_t)bin.numFPs;
        if (const FingerprintStore::MemberMap* map = mapOf(rank)) {
            scanMapped(rank, *map, 0, n);
            return;
        }
        for (size_t first = 0; first < n; first += kFlatRecords) {
            const size_t count = std::min(kFlatRecords, n - first);
            const uint64 start = (uint64)(first * stride_);
            scanRecords(rank, readWords(bin, start, start + (uint64)(count * stride_)), count, first);
        }
    }

    // Records no cluster holds yet (loaded with the representatives) are scanned first, flat: they have no
    // bound of their own. A fully clustered store has none, and this costs one test per candidate bin.
    void scanUnclustered() {
        for (size_t j = 0; j < bins_.size(); ++j) {
            const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[j];
            if (bin.numUnclustered == 0 || bin.fpArray == nullptr) continue;
            const uint64 p = (uint64)bin.popCount;
            if (e_.commonBitsNeeded(q_.a, p, q_.t) > std::min(q_.a, p)) continue;
            scanRecords(j, bin.fpArray, (size_t)bin.numUnclustered, bin.numFPs, false);
        }
    }

    // ---- scoring

    bool settledEnough() const { return q_.best.full() && scored_ >= seedRecords_; }
    // The fewest shared bits with which a member of bin p can still change the answer.
    uint64 needNow(uint64 p) const { return q_.needNow(p, e_.commonBitsNeeded(q_.a, p, q_.t)); }

    // Scores the clusters c0..c1 of a span whose words start at `records` (null: in the bin's map of the
    // file); marks each done.
    void scoreSpan(size_t rank, size_t c0, size_t c1, const uint64* records) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[rank];
        ExpandedBin& ex = expanded_[rank];
        const uint64 p = (uint64)bin.popCount;
        const uint64 first = clusterBegin(bin, c0);
        for (size_t r = c0; r <= c1;) {
            const uint64 need = needNow(p);
            if (ex.done[r] || ex.commons[r] < need) {
                ex.done[r] = 1;  // the level only rises: it cannot reach it later either
                ++r;
                continue;
            }
            size_t r1 = r;  // a run of adjacent clusters, scored in one pass
            while (r1 + 1 <= c1 && !ex.done[r1 + 1] && ex.commons[r1 + 1] >= need) ++r1;
            const uint64 w0 = clusterBegin(bin, r), w1 = clusterEnd(bin, r1);
            if (records != nullptr)
                scanRecords(rank, records + (w0 - first), (size_t)((w1 - w0) / stride_), w0 / stride_);
            else
                scanMapped(rank, *mapOf(rank), w0 / stride_, (size_t)((w1 - w0) / stride_));
            for (size_t d = r; d <= r1; ++d) ex.done[d] = 1;
            r = r1 + 1;
        }
    }

    // Scores n records of the bin of rank `rank`, at positions first.. of its member order. Records read from
    // the file (`fromFile`) are checked as they are scored, a block at a time while the block is in the
    // cache: the bounds assume that every member of a bin has the bin's popcount, in its popcount word and in
    // its bits (checking a whole read before scoring it read every record from memory twice).
    void scanRecords(size_t rank, const uint64* records, size_t n, uint64 first, bool fromFile = true) {
        scored_ += n;
        for (size_t b0 = 0; b0 < n; b0 += kCheckBlock)
            scoreBlock(rank, records + b0 * stride_, std::min(kCheckBlock, n - b0), first + b0, fromFile);
    }

    // scanRecords over the records first.. of the bin's map of the file, copied a block at a time into a
    // buffer that stays in the cache while it is checked and scored. A block the map has seen checked (by
    // this search or an earlier one) is not checked again.
    void scanMapped(size_t rank, const FingerprintStore::MemberMap& map, uint64 first, size_t n) {
        scored_ += n;
        blockBuffer_.resize(kCheckBlock * stride_);
        for (size_t b0 = 0; b0 < n; b0 += kCheckBlock) {
            const size_t bn = std::min(kCheckBlock, n - b0);
            map.copy((first + b0) * stride_, (uint64)(bn * stride_), blockBuffer_.data());
            const bool check = !map.checked(first + b0, bn);
            scoreBlock(rank, blockBuffer_.data(), bn, first + b0, check);
            if (check) map.markChecked(first + b0, bn);  // scoreBlock threw if one was not sound
        }
    }

    // Scores (and, `check`, checks) n <= kCheckBlock records at positions first.. of the bin's member order.
    void scoreBlock(size_t rank, const uint64* block, size_t n, uint64 first, bool check) {
        const uint64 a = q_.a, p = (uint64)bins_[rank].popCount;
        const size_t stride = stride_, idWords = idWords_;
        recordCommons_.resize(kCheckBlock);
        e_._andPopcountMany(q_.qfp, block + idWords, stride, n, words_, recordCommons_.data());
        if (check) checkBlock(rank, block, n, first);
        uint64 need = needNow(p);
        for (size_t m = 0; m < n; ++m) {
            const uint64 common = recordCommons_[m];
            if (common < need) continue;
            const float score = utils::tanimotoScore(common, a + p - common);
            const uint64 key = recordKey(rank, first + m);
            if (!q_.best.add(score, key)) continue;  // cannot be among the k best
            hits_.add(score, block + m * stride, idWords);
            hitKeys_.push_back(key);
            if (q_.best.full()) need = needNow(p);
        }
    }

    // Throws, naming the first, when a record of the block lacks the bin's popcount (word or bits).
    void checkBlock(size_t rank, const uint64* block, size_t n, uint64 first) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins_[rank];
        const uint64 p = (uint64)bin.popCount;
        const size_t stride = stride_, popcountWord = (size_t)e_.CFPPopCountIndex;
        if (allBits_.size() != words_) allBits_.assign(words_, ~(uint64)0);
        recordBits_.resize(kCheckBlock);
        e_._andPopcountMany(allBits_.data(), block + idWords_, stride, n, words_, recordBits_.data());
        bool bad = false;
        for (size_t m = 0; m < n; ++m) bad |= (recordBits_[m] != p) | (block[m * stride + popcountWord] != p);
        if (bad) e_._checkMemberPopcounts(bin, first * stride, block, n);
    }

    FPSearchEngine& e_;
    const CandidateBins& bins_;
    const int k_;
    const size_t stride_, idWords_, words_;
    const size_t possible_;  // the records of the candidate bins
    kestrel_search::SingleQuery q_;
    std::vector<ExpandedBin> expanded_;
    std::vector<const FingerprintStore::MemberMap*> maps_;
    std::vector<uint8_t> mapAsked_;
    const size_t seedRecords_;
    const bool everything_;
    std::priority_queue<Pending, std::vector<Pending>, PendingLess> pending_;
    std::vector<uint32_t> roundBins_;  // the bins the current round reads, in the order they joined it
    size_t scored_ = 0;                // records scored so far
    kestrel_search::HitList hits_;
    std::vector<uint64> hitKeys_;
    // Scratch, kept between calls so that no step allocates anew.
    std::vector<uint32_t> recordCommons_, recordBits_, tally_, all_;
    // allBits_: a query of every bit (its common bits with a record are the record's bits); blockBuffer_:
    // records copied from the map of the file.
    std::vector<uint64> allBits_, blockBuffer_;
    std::vector<std::pair<size_t, size_t>> spanClusters_;  // first and last cluster of each span
    std::vector<std::pair<uint64, uint64>> spanWords_;
};

void FPSearchEngine::_normal_search_disk(const CandidateBins& bins, const uint64* query, float threshold, int limits,
                                         SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    DiskClusterRun search(*this, bins, query, threshold, limits);
    search.run();
    search.emit(results);
}
