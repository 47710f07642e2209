// Batch search: every query gets exactly the list `search` gives it (the same hits with the same scores, best
// first, cut to k; of hits tied at the cut, which survive is not defined, as for `search`), and the
// queries run on all cores.
//
// Queries of equal popcount form a group that shares one list of candidate bins. batchSearch opens one team
// of threads (OpenMP; OMP_NUM_THREADS limits it) and hands each group to the mode's batch routine, which
// shares the group's queries out among the team; each query runs the single search of the engine's mode.
// A query's answer depends on nothing but the query, so the lists are the same for any number of threads.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "../utils/compact_fp.h"
#include "FPSearchEngine.h"
#include "search_internal.h"

namespace {

// Releases every entry of the groups, on success and on failure alike.
struct BatchGroups {
    std::vector<utils::dt_batch_data> groups;
    BatchGroups() = default;
    BatchGroups(const BatchGroups&) = delete;
    BatchGroups& operator=(const BatchGroups&) = delete;
    ~BatchGroups() {
        for (utils::dt_batch_data& g : groups) {
            for (int32_t e = 0; e < g.numEntries; ++e) std::free(g.entries[e].hits);
            std::free(g.entries);
        }
    }
};

void* growArray(void* p, size_t count, size_t size) {
    void* grown = std::realloc(p, count * size);
    if (grown == nullptr) throw std::bad_alloc();
    return grown;
}

// Where the threads of one batchSearch call put the lists, and the first error one of them met (an error
// must not leave an OpenMP region; the others then skip their remaining queries).
struct BatchCall {
    std::vector<SearchResults>* results = nullptr;
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;
};

// Set by every thread of the team for the call it serves.
thread_local BatchCall* tlsBatchCall = nullptr;

}  // namespace

void FPSearchEngine::_batchSearchEntry(utils::dt_batch_data& group, int32_t entry, float threshold, int k) {
    BatchCall& call = *tlsBatchCall;
    if (call.failed.load(std::memory_order_relaxed)) return;
    utils::dt_batch_query& q = group.entries[entry];
    try {
        SearchResults& list = (*call.results)[(size_t)q.queryRecord[0]];
        (this->*_searchFunc)(group.bins, q.queryRecord, threshold, k, list);
        q.numHits = (int32_t)list.size();
        q.bestScore = list.empty() ? 0.0f : list.front().second;
        q.done = 1;
    } catch (...) {
        std::lock_guard<std::mutex> lock(call.errorLock);
        if (!call.error) call.error = std::current_exception();
        call.failed.store(true, std::memory_order_relaxed);
    }
}

// Both run inside the team batchSearch opens; every thread of it calls them for every group, in the same order.
void FPSearchEngine::_batch_search_memory(utils::dt_batch_data& group, float threshold, int limits) {
#pragma omp for schedule(dynamic, 1) nowait
    for (int32_t e = 0; e < group.numEntries; ++e) _batchSearchEntry(group, e, threshold, limits);
}

void FPSearchEngine::_batch_search_disk(utils::dt_batch_data& group, float threshold, int limits) {
#pragma omp for schedule(dynamic, 1) nowait
    for (int32_t e = 0; e < group.numEntries; ++e) _batchSearchEntry(group, e, threshold, limits);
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
    BatchCall call;
    call.results = &results;
    // Single queries return their hits best first; each thread writes only the lists of its own queries.
#pragma omp parallel if (n > 1)
    {
        tlsBatchCall = &call;
        for (utils::dt_batch_data& g : batch.groups) (this->*_batchSearchFunc)(g, threshold, limits);
        tlsBatchCall = nullptr;
    }
    if (call.error) std::rethrow_exception(call.error);
    return results;
}
