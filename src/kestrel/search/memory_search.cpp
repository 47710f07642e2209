// Memory search: every member is loaded, and each bin has a column index of its members' bits (built in
// FPSearchEngine::_buildColumns; the lean variant, column_index=False, has none and counts flat). The bins
// are taken in decreasing order of their bound, so the first ones are those nearest the query's popcount;
// each is counted against the query through its column index, 512 members at a time. The column count hands
// back every member's exact common count (utils::ColumnCountsFn), so a member that shares enough bits to
// reach the threshold (or, once `limits` hits are known, to beat the smallest of them) is scored without a
// read of its record, and a hit keeps only where its record is: IDs are read for the hits returned.
//
// Top-k: the first block counted fills the `limits` best with exact scores of the members nearest the
// query's popcount, and from the next block on a member must beat the smallest of them; the needed count is
// raised block by block as the cut-off rises, exactly as a threshold search at that level, and the search
// stops at the first bin whose bound does not beat the cut-off. A random-like query whose cut-off stays low
// costs a full column count per block, which reads the query's rows only (a few percent of the bin's
// fingerprint words), never more than a flat count of the records.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/bitops.h"
#include "../utils/tanimoto.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace {

// A hit: its score and its record (IDs are copied only for the hits returned).
struct MemoryHit {
    float score;
    const uint64* rec;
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
    const size_t words = (size_t)fpSize, stride = (size_t)CFPSize, idWords = (size_t)molIdOffset;
    const uint64* qfp = query + molIdOffset;
    const uint64 a = query[CFPPopCountIndex];
    const std::vector<uint32_t> qbits =
        _columns.empty() ? std::vector<uint32_t>() : kestrel_search::queryBitsRarestFirst(qfp, words, _bitFrequency);
    const int levels = bitWidthOf(qbits.size());

    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs;
    kestrel_search::BestScores best(limits, possible);
    std::vector<MemoryHit> hits;

    uint64 mask[8];
    uint64 planes[8 * 33];
    uint32_t commons[512];
    for (const utils::dt_inner_clusters_fingerprints_maxscore& bin : bins) {
        if (best.full() && !(bin.maxscore > best.min())) break;
        const size_t n = (size_t)bin.numFPs;
        if (n == 0) continue;
        // No column index (the lean variant): every block is counted flat.
        const BinColumns* cols = _columns.empty() ? nullptr : &_columns[(size_t)bin.popCount];
        if ((cols != nullptr && cols->rows == nullptr) || bin.fpArray == nullptr)
            throw std::logic_error("members of popcount bin " + std::to_string(bin.popCount) + " are not loaded");
        const uint64 p = (uint64)bin.popCount;
        const uint64 mn = std::min(a, p);
        const uint64 needT = commonBitsNeeded(a, p, t);
        if (needT > mn) continue;
        auto take = [&](const uint64* rec, uint64 common) {
            const float score = utils::tanimotoScore(common, a + p - common);
            if (score >= t && best.add(score)) hits.push_back({score, rec});
        };
        for (size_t word = 0; word * 64 < n; word += 8) {
            // Once `limits` hits are known only a member beating the smallest can change the answer.
            const uint64 need = best.full() ? std::max(needT, commonBitsNeeded(a, p, best.min())) : needT;
            if (need > mn) break;
            const size_t first = word * 64, count = std::min((size_t)512, n - first);
            if (cols == nullptr) {
                const uint64* recs = bin.fpArray + first * stride;
                _andPopcountMany(qfp, recs + idWords, stride, count, words, commons);
                for (size_t m = 0; m < count; ++m)
                    if (commons[m] >= need) take(recs + m * stride, commons[m]);
                continue;
            }
            _columnCounts(cols->rows, cols->rowStride, word, qbits.data(), qbits.size(), need, mask, planes);
            for (size_t k = 0; k < 8; ++k) {
                const size_t base = (word + k) * 64;
                if (base >= n) break;
                uint64 bitsLeft = mask[k];
                if (n - base < 64) bitsLeft &= ((uint64)1 << (n - base)) - 1;  // padding members
                for (; bitsLeft != 0; bitsLeft &= bitsLeft - 1) {
                    const unsigned j = (unsigned)__builtin_ctzll(bitsLeft);
                    take(bin.fpArray + (base + j) * stride, utils::countFromPlanes(planes, levels, k, j));
                }
            }
        }
    }

    // The best `limits` hits, best first; of equal scores the one found first (bins in the order given,
    // members in bin order).
    std::vector<size_t> idx(hits.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    const size_t keep = std::min(idx.size(), (size_t)limits);
    std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), [&hits](size_t x, size_t y) {
        return hits[x].score != hits[y].score ? hits[x].score > hits[y].score : x < y;
    });
    kestrel_search::HitList kept;
    kept.scores.reserve(keep);
    kept.ids.reserve(keep * idWords);
    for (size_t i = 0; i < keep; ++i) kept.add(hits[idx[i]].score, hits[idx[i]].rec, idWords);
    kestrel_search::emitBest(kept, idWords, molIdMaxLength, limits, results);
}
