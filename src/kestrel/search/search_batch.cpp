// Batch search: queries of equal popcount share their candidate bins, the common-bit bound of each bin and
// one pass over each cluster.
//
// A group walks its bins once, best bound first. At a bin with bound d a query is satisfied when `limits`
// of its hits score at least d (with limits <= 0: as soon as its best score reaches d): no later bin can
// give it a better hit, so it stops collecting. A query's hits are every hit found until then, sorted but
// not cut to `limits`.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "../utils/compact_fp.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

using kestrel_search::BestScores;

namespace {

// Releases every entry, hit array and hit text of the groups, on success and on failure alike.
struct BatchGroups {
    std::vector<utils::dt_batch_data> groups;
    BatchGroups() = default;
    BatchGroups(const BatchGroups&) = delete;
    BatchGroups& operator=(const BatchGroups&) = delete;
    ~BatchGroups() {
        for (utils::dt_batch_data& g : groups) {
            for (int32_t e = 0; e < g.numEntries; ++e) {
                utils::dt_batch_query& q = g.entries[e];
                for (int32_t h = 0; h < q.numHits; ++h) std::free(q.hits[h].molId);
                std::free(q.hits);
            }
            std::free(g.entries);
        }
    }
};

void* growArray(void* p, size_t count, size_t size) {
    void* grown = std::realloc(p, count * size);
    if (grown == nullptr) throw std::bad_alloc();
    return grown;
}

}  // namespace

void FPSearchEngine::_batch_search_memory(utils::dt_batch_data& group, float threshold, int limits) {
    _batchSearchGroup(group, threshold, limits, false);
}

void FPSearchEngine::_batch_search_disk(utils::dt_batch_data& group, float threshold, int limits) {
    _batchSearchGroup(group, threshold, limits, true);
}

void FPSearchEngine::_batchSearchGroup(utils::dt_batch_data& group, float threshold, int limits, bool fromDisk) {
    const int32_t nq = group.numEntries;
    if (nq == 0) return;
    const float t = threshold;
    const size_t words = (size_t)fpSize, stride = (size_t)CFPSize, idWords = (size_t)molIdOffset;
    const int idLimit = std::min(molIdMaxLength, (int32_t)(idWords * 8 - 1));
    const uint64 a = (uint64)(uint32_t)group.popCount;

    std::vector<BestScores> best(nq, BestScores(limits));
    std::vector<size_t> capacity(nq, 0);
    auto satisfied = [&](int32_t e, float d) {
        const utils::dt_batch_query& q = group.entries[e];
        return q.bestScore >= d && best[e].reached(d);
    };

    // Appends a hit to query e; true when the query is satisfied at bound d afterwards.
    auto addHit = [&](int32_t e, const uint64* rec, float score, float d) {
        utils::dt_batch_query& q = group.entries[e];
        if ((size_t)q.numHits == capacity[e]) {
            capacity[e] = capacity[e] == 0 ? 16 : capacity[e] * 2;
            q.hits = static_cast<utils::dt_batch_hit*>(growArray(q.hits, capacity[e], sizeof(utils::dt_batch_hit)));
        }
        const std::string id = utils::getMolIdFromCompactFPArray(rec, idLimit);
        char* text = static_cast<char*>(std::malloc(id.size() + 1));
        if (text == nullptr) throw std::bad_alloc();
        std::memcpy(text, id.c_str(), id.size() + 1);
        q.hits[q.numHits].molId = text;
        q.hits[q.numHits].score = score;
        ++q.numHits;
        if (score > q.bestScore) q.bestScore = score;
        best[e].add(score);
        return satisfied(e, d);
    };

    // Memory mode: each open query counts the bin through the column index, its candidates in member order,
    // until it is satisfied. A query's hits come in the same order as in the shared pass over the clusters
    // below (bins in order, members in order, up to the hit that satisfies it), so the lists are the same;
    // the column index just finds them without reading the other members.
    if (!fromDisk) {
        std::vector<std::vector<uint32_t>> qbits(nq);
        for (int32_t e = 0; e < nq; ++e) {
            const uint64* qfp = group.entries[e].queryRecord + idWords;
            for (size_t w = 0; w < words; ++w)
                for (uint64 v = qfp[w]; v != 0; v &= v - 1)
                    qbits[e].push_back((uint32_t)(w * 64 + (size_t)__builtin_ctzll(v)));
            std::stable_sort(qbits[e].begin(), qbits[e].end(),
                             [this](uint32_t x, uint32_t y) { return _bitFrequency[x] < _bitFrequency[y]; });
        }
        uint64 mask[8];
        for (const utils::dt_inner_clusters_fingerprints_maxscore& bin : group.bins) {
            const float d = bin.maxscore;
            int32_t open = 0;
            for (int32_t e = 0; e < nq; ++e) {
                utils::dt_batch_query& q = group.entries[e];
                if (!q.done && satisfied(e, d)) q.done = 1;
                if (!q.done) ++open;
            }
            if (open == 0) return;
            const uint64 p = (uint64)bin.popCount;
            const uint64 need = commonBitsNeeded(a, p, t);
            const size_t n = (size_t)bin.numFPs;
            if (need > std::min(a, p) || n == 0) continue;
            const BinColumns& cols = _columns[(size_t)p];
            if (cols.rows == nullptr || bin.fpArray == nullptr)
                throw std::logic_error("members of popcount bin " + std::to_string(bin.popCount) + " are not loaded");
            for (int32_t e = 0; e < nq; ++e) {
                utils::dt_batch_query& q = group.entries[e];
                if (q.done) continue;
                const uint64* qfp = q.queryRecord + idWords;
                for (size_t word = 0; word < cols.rowStride && !q.done; word += 8) {
                    _columnsAtLeast(cols.rows, cols.rowStride, word, qbits[e].data(), qbits[e].size(), need, mask);
                    const bool satisfiedNow = kestrel_search::visitBlockMembers(
                        bin.fpArray, n, stride, word, mask, [&](const uint64* rec) {
                            const uint64 common = utils::andPopcount(qfp, rec + idWords, words);
                            const float score = (float)common * _reciprocalTable[(size_t)(a + p - common)];
                            return score >= t && addHit(e, rec, score, d);
                        });
                    if (satisfiedNow) q.done = 1;
                }
            }
        }
        return;
    }

    // The fingerprint words of the queries still open, packed back to back, so that one kernel call counts
    // a representative or a member against all of them.
    std::vector<int32_t> active;
    std::vector<uint64> packed;
    bool activeStale = true;
    auto rebuildActive = [&]() {
        active.clear();
        packed.clear();
        for (int32_t e = 0; e < nq; ++e) {
            if (group.entries[e].done) continue;
            active.push_back(e);
            const uint64* fp = group.entries[e].queryRecord + idWords;
            packed.insert(packed.end(), fp, fp + words);
        }
        activeStale = false;
    };

    std::vector<uint32_t> repCommons, repBound, memberCommons;
    for (const utils::dt_inner_clusters_fingerprints_maxscore& bin : group.bins) {
        const float d = bin.maxscore;
        int32_t open = 0;
        for (int32_t e = 0; e < nq; ++e) {
            utils::dt_batch_query& q = group.entries[e];
            if (!q.done && satisfied(e, d)) {
                q.done = 1;
                activeStale = true;
            }
            if (!q.done) ++open;
        }
        if (open == 0) return;
        // Every query of the group has popcount a and every member of the bin popcount p: a member reaches t
        // for a query exactly when they share `need` bits, and only in a cluster whose representative shares
        // that many with the query too.
        const uint64 need = commonBitsNeeded(a, (uint64)bin.popCount, t);  // 0 for t <= 0
        if (need > std::min(a, (uint64)bin.popCount)) continue;
        if (bin.numClusters == 0) continue;

        const uint64* reps = _packedReps[(size_t)bin.popCount].get();
        const size_t nk = (size_t)bin.numClusters;
        if (activeStale) rebuildActive();
        const size_t na = active.size();
        // The bound of every representative over the open queries, one streaming pass per query. Queries
        // satisfied later in this bin stay in it: a larger bound only admits clusters in which no open query
        // can reach need, and the member loop skips satisfied queries, so the hits are the same.
        repBound.assign(nk, 0);
        repCommons.resize(nk);
        for (size_t i = 0; i < na; ++i) {
            _andPopcountMany(packed.data() + i * words, reps, words, nk, words, repCommons.data());
            for (size_t k = 0; k < nk; ++k) repBound[k] = std::max(repBound[k], repCommons[k]);
        }
        bool stop = false;
        uint64 start = 0;
        for (size_t k = 0; k < nk && !stop; ++k) {
            const uint64 end = bin.clusterFP[k * stride];
            if (repBound[k] >= need && start < end) {
                const size_t n = (size_t)((end - start) / stride);
                std::unique_ptr<uint64, void (*)(void*)> owned(nullptr, std::free);
                const uint64* members = _clusterMembers(bin, start, end, fromDisk, owned);
                memberCommons.resize(na * n);
                for (size_t i = 0; i < na; ++i)
                    _andPopcountMany(packed.data() + i * words, members + idWords, stride, n, words,
                                     memberCommons.data() + i * n);
                for (size_t m = 0; m < n && !stop; ++m) {
                    const uint64* rec = members + m * stride;
                    for (size_t i = 0; i < na; ++i) {
                        const int32_t e = active[i];
                        utils::dt_batch_query& q = group.entries[e];
                        if (q.done) continue;
                        const uint64 common = memberCommons[i * n + m];
                        if (common < need) continue;
                        const float score = _score(common, q.queryRecord[CFPPopCountIndex], rec[CFPPopCountIndex]);
                        if (!(score >= t)) continue;
                        if (addHit(e, rec, score, d)) {
                            q.done = 1;
                            activeStale = true;
                            if (--open == 0) stop = true;
                        }
                    }
                }
            }
            start = end;
        }
    }
}

std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>& queries, float threshold,
                                                       int limits) {
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen("_batch_search");
    const size_t n = queries.size();
    std::vector<std::unique_ptr<uint64[]>> records(n);
    for (size_t i = 0; i < n; ++i) {
        records[i].reset(_prepareChecked(queries[i], "query " + std::to_string(i)));
        // Word 0 is an ID word (molIdOffset >= 1, checked when loading); it carries the input position.
        records[i][0] = (uint64)i;
    }
    std::vector<uint64*> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = records[i].get();
    const int32_t p = CFPPopCountIndex;
    std::stable_sort(order.begin(), order.end(), [p](const uint64* x, const uint64* y) { return x[p] > y[p]; });

    BatchGroups batch;
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || order[i][p] != order[i - 1][p]) {
            batch.groups.emplace_back();
            utils::dt_batch_data& g = batch.groups.back();
            g.entries = nullptr;
            g.numEntries = 0;
            g.popCount = order[i][p];
            g.bins = filterPopcountBins(g.popCount, threshold);
        }
        utils::dt_batch_data& g = batch.groups.back();
        g.entries = static_cast<utils::dt_batch_query*>(growArray(g.entries, (size_t)g.numEntries + 1, sizeof(utils::dt_batch_query)));
        g.entries[g.numEntries] = utils::dt_batch_query{order[i], 0, 0.0f, 0, nullptr};
        ++g.numEntries;
    }

    std::vector<SearchResults> results(n);
    for (utils::dt_batch_data& g : batch.groups) {
        (this->*_batchSearchFunc)(g, threshold, limits);
        for (int32_t e = 0; e < g.numEntries; ++e) {
            const utils::dt_batch_query& q = g.entries[e];
            SearchResults& list = results[(size_t)q.queryRecord[0]];
            list.reserve((size_t)q.numHits);
            for (int32_t h = 0; h < q.numHits; ++h) list.emplace_back(q.hits[h].molId, q.hits[h].score);
            std::stable_sort(list.begin(), list.end(),
                             [](const std::pair<std::string, float>& x, const std::pair<std::string, float>& y) {
                                 return x.second > y.second;
                             });
        }
    }
    return results;
}
