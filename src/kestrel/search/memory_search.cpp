// Memory search: every member is loaded as a column index of its bits (built in FPSearchEngine::_buildColumns,
// the only form of the members' fingerprints an engine keeps). The bins are taken in decreasing order of their
// bound, so the first ones are those nearest the query's popcount; each is counted against the query through
// its column index, 512 members at a time. The column count hands back every member's exact common count
// (utils::ColumnCountsFn), so a member that shares enough bits to reach the threshold (or, once `limits` hits
// are known, to beat the smallest of them) is scored from the count alone; IDs are looked up for the hits
// returned.
//
// Top-k: the first block counted fills the `limits` best with exact scores of the members nearest the
// query's popcount, and from the next block on a member must beat the smallest of them; the needed count is
// raised block by block as the cut-off rises, exactly as a threshold search at that level, and the search
// stops at the first bin whose bound does not beat the cut-off. A random-like query whose cut-off stays low
// costs a full column count per block, which reads the query's rows only (a few percent of the bin's
// fingerprint words).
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

// A hit: its score and the member (its ID is looked up only for the hits returned).
struct MemoryHit {
    float score;
    size_t member;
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

    // One search of the candidate bins for the best `limits` hits scoring >= level, collected in visit
    // order; true when `limits` of them were found.
    auto searchAtLevel = [&](float level) {
        hits.clear();
        kestrel_search::BestScores best(limits, possible);
        for (const utils::dt_inner_clusters_fingerprints_maxscore& bin : bins) {
            if (best.full() && !(bin.maxscore > best.min())) break;
            const size_t n = (size_t)bin.numFPs;
            if (n == 0) continue;
            const BinColumns& cols = columnsOf(bin);
            const uint64 p = (uint64)bin.popCount;
            const uint64 mn = std::min(a, p);
            const uint64 needT = commonBitsNeeded(a, p, level);
            if (needT > mn) continue;
            for (size_t word = 0; word * 64 < n; word += 8) {
                // Once `limits` hits are known only a member beating the smallest can change the answer.
                const uint64 need = best.full() ? std::max(needT, commonBitsNeeded(a, p, best.min())) : needT;
                if (need > mn) break;
                countBlock(cols, n, word, need, [&](size_t m, uint64 common) {
                    const float score = utils::tanimotoScore(common, a + p - common);
                    if (score >= level && best.add(score)) hits.push_back({score, cols.firstMember + m});
                });
            }
        }
        return best.full();
    };

    auto emit = [&]() {
        // The best `limits` hits, best first; of equal scores the one found first (bins in the order given,
        // members in bin order).
        std::vector<size_t> idx(hits.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        const size_t keep = std::min(idx.size(), (size_t)limits);
        std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), [&hits](size_t x, size_t y) {
            return hits[x].score != hits[y].score ? hits[x].score > hits[y].score : x < y;
        });
        results.reserve(results.size() + keep);
        for (size_t i = 0; i < keep; ++i) results.emplace_back(_memberId(hits[idx[i]].member), hits[idx[i]].score);
    };

    // Top-k: a first guess at the cut-off from the first block of the nearest bin, counted exactly. If its
    // members stand for all candidates, 2 * limits of them score at least the guess; a search at that level
    // then finds the answer (the best `limits` of all, in the same order), and a cut-off that starts there
    // climbs no more. When fewer than `limits` reach the guess, the search at the threshold follows.
    if ((size_t)limits * 4 <= possible) {
        std::vector<float> sample;
        for (const utils::dt_inner_clusters_fingerprints_maxscore& bin : bins) {
            const size_t n = (size_t)bin.numFPs;
            if (n == 0) continue;
            const uint64 p = (uint64)bin.popCount;
            const uint64 needT = commonBitsNeeded(a, p, t);
            if (needT > std::min(a, p)) continue;
            const size_t count = std::min(n, (size_t)512);
            countBlock(columnsOf(bin), count, 0, needT, [&](size_t, uint64 common) {
                sample.push_back(utils::tanimotoScore(common, a + p - common));
            });
            // The j-th best of the block stands for j * possible / count candidates.
            const size_t j = ((size_t)limits * 2 * count + possible - 1) / possible;
            if (j >= 1 && j <= sample.size()) {
                std::nth_element(sample.begin(), sample.begin() + (j - 1), sample.end(), std::greater<float>());
                const float guess = sample[j - 1];
                if (guess > t && searchAtLevel(guess)) {
                    emit();
                    return;
                }
            }
            break;
        }
    }
    searchAtLevel(t);
    emit();
}
