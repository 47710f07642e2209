// Memory search: every member is loaded as a column index of its bits (built in FPSearchEngine::_buildColumns,
// the only form of the members' fingerprints an engine keeps). The bins are taken in decreasing order of their
// bound, so the first ones are those nearest the query's popcount; each is counted against the query through
// its column index, 512 members at a time. The column count hands back every member's exact common count
// (utils::ColumnCountsFn), so a member that shares enough bits to reach the threshold (or, once k hits
// are known, to beat the smallest of them) is scored from the count alone; IDs are looked up for the hits
// returned.
//
// Top-k: the k best are kept by (score, position), so the order in which blocks are counted does not
// change the answer, and the k-th best of whatever was counted is a safe cut-off. The first block of
// each of the bins of highest bound is counted first (a few thousand members of every popcount the best
// scores can come from), then every bin best bound first; the needed count is raised block by block as the
// cut-off rises, exactly as a threshold search at that level, and the search stops at the first bin whose
// bound cannot beat the cut-off. A random-like query, whose best scores are low and spread over many bins,
// so gets a cut-off near its final one from its first few thousand members instead of from one bin.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/bitops.h"
#include "../utils/tanimoto.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace {

inline int bitWidthOf(size_t v) { return v == 0 ? 0 : 64 - __builtin_clzll((unsigned long long)v); }

}  // namespace

void FPSearchEngine::_normal_search_memory_stepped(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, const uint64* query, float threshold,
    int limits, SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs;
    // The answer lists equal scores in the order bins are given (rank) and members in bin order: a hit's
    // key is (rank, member in bin), and the k best are kept by (score, key), so blocks may be
    // counted in any order. The k-th best of any records counted is a safe cut-off (the k-th best of all
    // can only be higher), so nothing counted is ever counted again.
    kestrel_search::SingleQuery q(query, molIdOffset, CFPPopCountIndex, threshold, limits, possible);
    kestrel_search::BestRecords& best = q.best;
    const float t = q.t;
    const uint64 a = q.a;
    const std::vector<uint32_t> qbits = kestrel_search::queryBitsRarestFirst(q.qfp, (size_t)fpSize, _bitFrequency);
    const int levels = bitWidthOf(qbits.size());

    uint64 mask[8];
    uint64 planes[8 * 33];

    auto countBlock = [&](const BinColumns& cols, size_t n, size_t word, uint64 need, auto&& visit) {
        _visitBlock(cols, n, word, qbits, levels, need, mask, planes, visit);
    };
    auto countBlocks = [&](size_t rank, size_t wordFrom, size_t wordTo) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const size_t n = (size_t)bin.numFPs;
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const uint64 needT = commonBitsNeeded(a, p, t);
        const BinColumns& cols = _columnsOf(bin.popCount);
        for (size_t word = wordFrom; word < wordTo && word * 64 < n; word += 8) {
            const uint64 need = q.needNow(p, needT);
            if (need > mn) break;
            countBlock(cols, n, word, need, [&](size_t m, uint64 common) {
                const float score = utils::tanimotoScore(common, a + p - common);
                const uint64 key = kestrel_search::recordKey(rank, m);
                if (score >= t) best.keep(score, key);
            });
        }
    };
    // Seeding: the first block of each of the bins of highest bound, until they hold a few thousand members
    // (and several times k), gives the cut-off a start from members of every popcount the best
    // scores can come from rather than from one bin; a random-like query, whose best scores lie spread
    // thinly over many bins, then prunes from its first blocks on.
    const size_t seedTarget = std::max<size_t>(2048, (size_t)limits * 4);
    std::vector<size_t> seeded;
    size_t sampled = 0;
    const bool seed = (size_t)limits * 4 <= possible;  // a threshold search keeps every hit: nothing to seed
    for (size_t rank = 0; seed && rank < bins.size() && sampled < seedTarget; ++rank) {
        const size_t n = (size_t)bins[rank].numFPs;
        const uint64 p = (uint64)bins[rank].popCount;
        if (n == 0 || commonBitsNeeded(a, p, t) > std::min(a, p)) continue;
        countBlocks(rank, 0, 8);
        seeded.push_back(rank);
        sampled += std::min<size_t>(n, 512);
    }
    // Then every bin best bound first, from where the seeding left it, until the rest cannot change it.
    size_t nextSeeded = 0;
    for (size_t rank = 0; rank < bins.size(); ++rank) {
        if (q.settled(bins[rank].maxscore, rank)) break;  // bounds only fall from here on, ranks only rise
        const size_t n = (size_t)bins[rank].numFPs;
        if (n == 0) continue;
        size_t from = 0;
        if (nextSeeded < seeded.size() && seeded[nextSeeded] == rank) {
            from = 8;
            ++nextSeeded;
        }
        countBlocks(rank, from, (n + 63) / 64);
    }

    _emitMemoryHits(bins, best.sorted(), limits, results);
}

void FPSearchEngine::_emitMemoryHits(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                     const std::vector<kestrel_search::ScoredKey>& hits, int limits,
                                     SearchResults& results) const {
    const size_t keep = std::min(hits.size(), (size_t)std::max(limits, 0));
    results.reserve(results.size() + keep);
    for (size_t i = 0; i < keep; ++i) {
        const BinColumns& cols = _columnsOf(bins[kestrel_search::binRankOf(hits[i].key)].popCount);
        results.emplace_back(_memberId(cols.firstMember + (size_t)kestrel_search::positionOf(hits[i].key)),
                             hits[i].score);
    }
}
