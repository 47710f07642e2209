// Memory search: every member is loaded, and each bin has a column index of its members' bits (built in
// FPSearchEngine::_buildColumns; the lean variant, column_index=False, has none and counts flat). The bins are taken in decreasing order of their bound; each is counted
// against the query through its column index, 512 members at a time, and only the members sharing enough
// bits to reach the threshold (or, once `limits` hits are known, the smallest of them) are read and scored.
// The search stops at the first bin whose bound does not beat the `limits` best hits found.
//
// Where pruning cannot pay, a bin is scanned flat: the column count of a block says how many of its members
// passed. When nearly all members looked at in a bin passed (need 0 before `limits` hits are known, or a
// query whose needed count is tiny), the column count filtered nothing, so the rest of the bin is counted
// with the plain bulk kernel. (Measured on 100,000 MOSES molecules: switching already at half of them
// passing made threshold 0.7 slower, 0.044 -> 0.057 ms: reading the passing half costs less than a flat
// read of all.) Both paths score every member that can reach the level.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "../utils/bitops.h"
#include "../utils/tanimoto.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace {

// Visits, in member order, the members of the bit-column block starting at mask word `word` whose shared bits
// reached the count `mask` was computed for (one mask word per 64 members, 8 words a block; bits past the
// bin's n members are padding). Returns how many it visited.
template <typename Visit>
inline size_t visitBlockMembers(const uint64* fpArray, size_t n, size_t stride, size_t word, const uint64* mask,
                                Visit&& visit) {
    size_t visited = 0;
    for (size_t k = 0; k < 8; ++k) {
        const size_t first = (word + k) * 64;
        if (first >= n) break;
        uint64 bitsLeft = mask[k];
        if (n - first < 64) bitsLeft &= ((uint64)1 << (n - first)) - 1;
        for (; bitsLeft != 0; bitsLeft &= bitsLeft - 1, ++visited)
            visit(fpArray + (first + (size_t)__builtin_ctzll(bitsLeft)) * stride);
    }
    return visited;
}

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

    size_t possible = 0;
    for (const auto& bin : bins) possible += (size_t)bin.numFPs;
    kestrel_search::BestScores best(limits, possible);
    kestrel_search::HitList hits;

    uint64 mask[8];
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
            if (score >= t && best.add(score)) hits.add(score, rec, idWords);
        };
        size_t looked = 0, passed = 0;
        bool flat = cols == nullptr;
        for (size_t word = 0; word * 64 < n; word += 8) {
            // Once `limits` hits are known only a member beating the smallest can change the answer.
            const uint64 need = best.full() ? std::max(needT, commonBitsNeeded(a, p, best.min())) : needT;
            if (need > mn) break;
            const size_t first = word * 64, count = std::min((size_t)512, n - first);
            if (flat) {
                const uint64* recs = bin.fpArray + first * stride;
                _andPopcountMany(qfp, recs + idWords, stride, count, words, commons);
                for (size_t m = 0; m < count; ++m)
                    if (commons[m] >= need) take(recs + m * stride, commons[m]);
                continue;
            }
            _columnsAtLeast(cols->rows, cols->rowStride, word, qbits.data(), qbits.size(), need, mask);
            passed += visitBlockMembers(bin.fpArray, n, stride, word, mask, [&](const uint64* rec) {
                take(rec, utils::andPopcount(qfp, rec + idWords, words));
            });
            looked += count;
            flat = passed * 8 > looked * 7;
        }
    }

    kestrel_search::emitBest(hits, idWords, molIdMaxLength, limits, results);
}
