/*
 * Reads a store's molecule table into one flat list of IDs and fingerprint words, and searches
 * each of those fingerprints against the engine's bins of equal or higher popcount.
 * readTableFingerprints sizes its output under the library lock, then reads slices of kRowsPerRead
 * rows until a slice comes back empty. searchUpperBins holds the engine's lifetime lock shared for
 * the whole run. It builds a record per query, keeps only the candidate bins at or above the
 * query's popcount, and runs the engine's single search with no limit, one result list per query,
 * in parallel.
 */
#include "all_pairs.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "../store/FingerprintStore.h"
#include "search_internal.h"
#include "../utils/exceptions.h"
#include "FPSearchEngine.h"
#include "../utils/h5_access.h"

namespace {

// Rows read per call: 20,000 rows are 22 MB of table rows.
constexpr uint64_t kRowsPerRead = 20000;

}  // namespace

TableFingerprints readTableFingerprints(const std::string& path) {
    std::unique_ptr<FingerprintStore> store(new FingerprintStore(path, 15, "r", 0, "", "", 0.2f));
    TableFingerprints out;
    out.fpWords = (size_t)store->fpSize;
    {
        utils::H5Lock lock;
        store->requireOpen("neighbours");
        // A missing table counts as zero rows: nothing is reserved, and the loop below stops at
        // its first empty slice.
        const uint64_t nRows = store->table()->tableExists() ? store->table()->numRecords() : 0;
        out.ids.reserve(nRows);
        out.words.reserve(nRows * out.fpWords);
    }
    // The store's reader checks each row against its record; slices keep its row buffer small.
    std::vector<TMolData> rowBuffer;
    for (uint64_t first = 0;; first += kRowsPerRead) {
        MoleculeRows part = store->readMolecules(first, kRowsPerRead, rowBuffer, false);
        // An empty slice ends the read, so a table with no rows returns empty ids and words.
        if (part.ids.empty()) break;
        std::move(part.ids.begin(), part.ids.end(), std::back_inserter(out.ids));
        out.words.insert(out.words.end(), part.words.begin(), part.words.end());
    }
    store->close();
    return out;
}

std::vector<std::vector<std::pair<std::string, float>>> searchUpperBins(FPSearchEngine& engine, const uint64* words,
                                                                        size_t n, float threshold) {
    std::shared_lock<std::shared_mutex> guard(engine._lifetime);
    if (engine.closed) throw utils::ClosedError("neighbours: the search engine is closed");
    const size_t fpWords = (size_t)engine.fpSize, cfp = (size_t)engine.CFPSize, off = (size_t)engine.molIdOffset;
    const size_t pcWord = (size_t)engine.CFPPopCountIndex;
    std::vector<SearchResults> results(n);
    kestrel_search::parallelFor((long long)n, 16, [&](long long i) {
        // Only the fingerprint words (from molIdOffset) and the popcount word are filled in; the
        // ID words stay zero.
        std::vector<uint64> record(cfp, 0);
        const uint64* fp = words + (size_t)i * fpWords;
        uint64 pc = 0;
        for (size_t w = 0; w < fpWords; ++w) {
            record[off + w] = fp[w];
            pc += (uint64)__builtin_popcountll(fp[w]);
        }
        record[pcWord] = pc;
        std::vector<utils::dt_inner_clusters_fingerprints_maxscore> bins = engine.filterPopcountBins(pc, threshold);
        // Query popcount 40 keeps bin 45 and drops bin 38, so a 38–40 pair is found only from the
        // query of popcount 38.
        bins.erase(std::remove_if(bins.begin(), bins.end(),
                                  [pc](const utils::dt_inner_clusters_fingerprints_maxscore& b) {
                                      return (uint64)b.popCount < pc;
                                  }),
                   bins.end());
        (engine.*engine._searchFunc)(bins, record.data(), threshold, std::numeric_limits<int>::max(),
                                     results[(size_t)i]);
    });
    return results;
}
