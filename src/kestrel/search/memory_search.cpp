// Memory search: every member is loaded as a column index of its bits (built in FPSearchEngine::_buildColumns,
// the only form of the members' fingerprints an engine keeps). The bins are taken in decreasing order of their
// bound, so the first ones are those nearest the query's popcount; each is counted against the query through
// its column index, 512 members at a time. The column count hands back every member's exact common count
// (utils::ColumnCountsFn), so a member that shares enough bits to reach the threshold (or, once `limits` hits
// are known, to beat the smallest of them) is scored from the count alone; IDs are looked up for the hits
// returned.
//
// Top-k: the `limits` best are kept by (score, position), so the order in which blocks are counted does not
// change the answer, and the `limits`-th best of whatever was counted is a safe cut-off. The first block of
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

// A hit: its score and where it lies (its ID is looked up only for the hits returned).
struct MemoryHit {
    float score;
    uint64 key;  // (rank of its bin among the candidates) << 32 | its position in the bin
};

inline int bitWidthOf(size_t v) { return v == 0 ? 0 : 64 - __builtin_clzll((unsigned long long)v); }

}  // namespace

void FPSearchEngine::_normal_search_memory_stepped(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                                   uint64* query, float threshold, int limits, SearchResults& results) {
    _memoryColumnSearch(bins, query, threshold, limits, results);
}

void FPSearchEngine::_memoryColumnSearch(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                                         const uint64* query, float threshold, int limits, SearchResults& results) {
    if (limits <= 0 || bins.empty()) return;
    const float t = threshold;
    const size_t words = (size_t)fpSize;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];
    const std::vector<uint32_t> qbits = kestrel_search::queryBitsRarestFirst(qfp, words, _bitFrequency);
    const int levels = bitWidthOf(qbits.size());

    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs;
    std::vector<MemoryHit> hits;
    uint64 mask[8];
    uint64 planes[8 * 33];

    // The columns of a candidate bin (every bin with members has them).
    auto columnsOf = [this](const utils::dt_inner_clusters_fingerprints_maxscore& bin) -> const BinColumns& {
        const BinColumns* cols = (size_t)bin.popCount < _columns.size() ? &_columns[(size_t)bin.popCount] : nullptr;
        if (cols == nullptr || cols->starts == nullptr)
            throw std::logic_error("members of popcount bin " + std::to_string(bin.popCount) + " are not loaded");
        return *cols;
    };
    // Calls visit(member index in bin, common count) for the members of the block at `word` sharing >= need.
    auto countBlock = [&](const BinColumns& cols, size_t n, size_t word, uint64 need, auto&& visit) {
        _countColumns(cols, word, qbits.data(), qbits.size(), need, mask, planes);
        for (size_t k = 0; k < 8; ++k) {
            const size_t base = (word + k) * 64;
            if (base >= n) break;
            uint64 bitsLeft = mask[k];
            if (n - base < 64) bitsLeft &= ((uint64)1 << (n - base)) - 1;  // padding members
            for (; bitsLeft != 0; bitsLeft &= bitsLeft - 1) {
                const unsigned j = (unsigned)__builtin_ctzll(bitsLeft);
                visit(base + j, utils::countFromPlanes(planes, levels, k, j));
            }
        }
    };

    // The answer lists equal scores in the order bins are given (rank) and members in bin order: a hit's
    // key is (rank, member in bin), and the `limits` best are kept by (score, key), so blocks may be
    // counted in any order. The k-th best of any records counted is a safe cut-off (the k-th best of all
    // can only be higher), so nothing counted is ever counted again.
    kestrel_search::BestRecords best(limits, possible);
    auto keyOf = [](size_t rank, size_t m) { return ((uint64)rank << 32) | (uint64)m; };
    auto needNow = [&](uint64 p, uint64 needT) {
        return best.full() ? std::max(needT, commonBitsNeeded(a, p, best.minScore())) : needT;
    };
    // Counts the blocks [wordFrom, wordTo) of the bin of rank `rank`, the cut-off rising block by block.
    auto countBlocks = [&](size_t rank, size_t wordFrom, size_t wordTo) {
        const utils::dt_inner_clusters_fingerprints_maxscore& bin = bins[rank];
        const size_t n = (size_t)bin.numFPs;
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const uint64 needT = commonBitsNeeded(a, p, t);
        const BinColumns& cols = columnsOf(bin);
        for (size_t word = wordFrom; word < wordTo && word * 64 < n; word += 8) {
            const uint64 need = needNow(p, needT);
            if (need > mn) break;
            countBlock(cols, n, word, need, [&](size_t m, uint64 common) {
                const float score = utils::tanimotoScore(common, a + p - common);
                const uint64 key = keyOf(rank, m);
                if (score >= t && best.add(score, key)) hits.push_back({score, key});
            });
        }
    };
    // Whether no member of the bin can change the answer: its bound is below the `limits`-th score, or
    // equal to it with the bin after that hit's bin.
    auto settled = [&](size_t rank) {
        if (!best.full()) return false;
        const float level = best.minScore();
        return bins[rank].maxscore < level || (bins[rank].maxscore == level && rank > (size_t)(best.minKey() >> 32));
    };

    // Seeding: the first block of each of the bins of highest bound, until they hold a few thousand members
    // (and several times `limits`), gives the cut-off a start from members of every popcount the best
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
        if (settled(rank)) break;  // bounds only fall from here on, ranks only rise
        const size_t n = (size_t)bins[rank].numFPs;
        if (n == 0) continue;
        size_t from = 0;
        if (nextSeeded < seeded.size() && seeded[nextSeeded] == rank) {
            from = 8;
            ++nextSeeded;
        }
        countBlocks(rank, from, (n + 63) / 64);
    }

    // The best `limits` hits by (score, key), best first.
    std::vector<size_t> idx(hits.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    const size_t keep = std::min(idx.size(), (size_t)limits);
    std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), [&hits](size_t x, size_t y) {
        return hits[x].score != hits[y].score ? hits[x].score > hits[y].score : hits[x].key < hits[y].key;
    });
    results.reserve(results.size() + keep);
    for (size_t i = 0; i < keep; ++i) {
        const MemoryHit& h = hits[idx[i]];
        const BinColumns& cols = columnsOf(bins[(size_t)(h.key >> 32)]);
        results.emplace_back(_memberId(cols.firstMember + (size_t)(h.key & 0xffffffffu)), h.score);
    }
}
