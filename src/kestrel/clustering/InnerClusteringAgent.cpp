// The clustering agent: mode check, the three drivers that decide which bins are clustered, the per-bin
// pass shared by memory and disk mode, and the cluster scan (sequential or OpenMP).
#include "../utils/output.h"
#include "InnerClusteringAgent.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "../store/FingerprintStore.h"
#include "../utils/exceptions.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "cluster_kernels.h"

namespace {

const char* const kThresholdAttr = names::innerClusteringThreshold;
const char* const kBinsGroup = names::popCountBins;
const char* const kCfpData = names::cfpData;

std::string binGroupName(int popCount) { return names::binGroup(popCount); }

void requireUsableStore(const FingerprintStore* store, const char* operation) {
    if (store == nullptr || store->rootGroup == nullptr)
        throw utils::ClosedError(std::string(operation) + ": the store is closed");
}

void printDone(uint64 startMs) {
    const double minutes = (utils::get_posix_clock_time() - (double)startMs) / 60000.0;
    utils::out() << " ... inner clustering done. Time taken: " << minutes << " mins." << std::endl;
}

// A bin needs no clustering when it was last clustered at exactly `threshold` (NaN never matches) and
// its clusters still hold every live record of "cfpData". The attribute alone is not enough: an append
// extends a clustered bin without touching its attribute, and the new records would be in no cluster
// (invisible to search) if the bin were skipped. Members == records settles the common case from the
// dataset sizes; otherwise (vacated records, or records appended) the popcount words are counted.
bool binIsCurrent(H5::Group* binGroup, float threshold, const clustering::RecordGeometry& g) {
    if (!utils::attributeExists(binGroup, kThresholdAttr) ||
        !(utils::get_scaler_attribute<float>(binGroup, kThresholdAttr) == threshold))
        return false;
    const uint64 totalWords = utils::sizeOfFingerPrintDatasetInH5(binGroup, kCfpData);
    if (totalWords % g.recordWords != 0) return false;  // the pass reports the damage
    uint64 memberWords = 0;
    if (utils::linkExists(binGroup, names::clusters)) {
        std::unique_ptr<H5::Group> clusters = utils::createOrOpenGroup(binGroup, names::clusters);
        memberWords = utils::sizeOfFingerPrintDatasetInH5(clusters.get(), names::fpArrayInCluster);
    }
    if (memberWords == totalWords) return true;
    if (memberWords > totalWords) return false;
    const uint64 chunkWords = clustering::kChunkRecords * g.recordWords;
    std::vector<uint64> buffer((size_t)std::min(totalWords, chunkWords));
    uint64 live = 0;
    for (uint64 position = 0; position < totalWords;) {
        const uint64 words = std::min(totalWords - position, chunkWords);
        utils::getFingerprintFromIndex(binGroup, kCfpData, position, words, buffer.data());
        for (uint64 off = g.popIndex; off < words; off += g.recordWords) live += buffer[off] != 0;
        position += words;
    }
    return live * g.recordWords == memberWords;
}

}  // namespace

namespace clustering {

RecordGeometry geometryOfStore(const FingerprintStore* store) {
    RecordGeometry g{store->CFPSize, store->molIdOffset, store->fpSize, store->CFPPopCountIndex};
    if (g.recordWords == 0 || g.fpOffset == 0 || g.popIndex != g.fpOffset + g.fpWords ||
        g.recordWords != g.popIndex + 1)
        throw std::runtime_error(
            "inner clustering: the root attributes of '" + store->filename + "' describe no usable record (CFPSize " +
            std::to_string(g.recordWords) + ", molIdOffset " + std::to_string(g.fpOffset) + ", fpSize " +
            std::to_string(g.fpWords) + ", CFPPopCountIndex " + std::to_string(g.popIndex) + ")");
    return g;
}

uint64* newRepresentative(const uint64* F, const RecordGeometry& g) {
    uint64* R = (uint64*)malloc(g.recordWords * sizeof(uint64));
    if (R == nullptr) throw std::bad_alloc();
    memset(R, 0, g.fpOffset * sizeof(uint64));
    memcpy(R + g.fpOffset, F + g.fpOffset, (g.fpWords + 1) * sizeof(uint64));  // fingerprint + popcount
    return R;
}

long long findQualifyingCluster(const uint64* F, const std::vector<uint64>& rows, const RecordGeometry& g,
                                float t, bool parallel) {
    const uint64 rowWords = scanRowWords(g);
    const long long n = (long long)(rows.size() / rowWords);
    const uint64* table = rows.data();
    if (!parallel || (size_t)n <= kParallelScanMinClusters) {
        for (long long i = 0; i < n; ++i)
            if (qualifies(F, table + i * rowWords, g, t)) return i;
        return -1;
    }
    // One contiguous block of positions per thread. Whichever match is stored last wins; with cancellation
    // enabled (OMP_CANCELLATION=true) the other threads stop at their next cancellation point.
    long long result = -1;
#pragma omp parallel shared(result)
    {
#pragma omp for schedule(static)
        for (long long i = 0; i < n; ++i) {
            if (qualifies(F, table + i * rowWords, g, t)) {
#pragma omp atomic write
                result = i;
#pragma omp cancel for
            }
#pragma omp cancellation point for
        }
#pragma omp barrier
    }
    return result;
}

void sortByMemberCount(std::vector<utils::dt_inner_clusters_fingerprints>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const utils::dt_inner_clusters_fingerprints& a, const utils::dt_inner_clusters_fingerprints& b) {
                         return a.numFPs > b.numFPs;
                     });
}

}  // namespace clustering

InnerClusteringAgent::InnerClusteringAgent(FingerprintStore* store, std::string clusteringMode, bool parallel)
    : store(store), clusteringMode("memory"), parallel(false) {
    if (clusteringMode != "memory" && clusteringMode != "disk" && clusteringMode != "cuda")
        throw "clustering mode should be either memory, disk, or cuda";
    this->clusteringMode = clusteringMode;
    this->parallel = parallel;
}

bool InnerClusteringAgent::performInnerClusteringAndWrite() {
    utils::H5Lock lock;
    requireUsableStore(store, "perform_clustering_write");
    utils::out() << "Performing inner clustering ..." << std::endl;
    const uint64 start = (uint64)utils::get_posix_clock_time();
    {
        std::unique_ptr<H5::Group> bins(utils::createOrOpenGroup(store->rootGroup.get(), kBinsGroup));
        const std::vector<int> popCounts = store->popCounts;
        for (int p : popCounts) {
            std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(bins.get(), binGroupName(p)));
            if (binIsCurrent(bin.get(), store->innerClusteringThreshold, clustering::geometryOfStore(store)))
                continue;
            _doInnerClustering(p, bin.get());
        }
    }
    printDone(start);
    return true;
}

bool InnerClusteringAgent::reDoInnerClusteringInMemory(float threshold) {
    utils::H5Lock lock;
    requireUsableStore(store, "redo_clustering_write");
    store->innerClusteringThreshold = threshold;
    performInnerClusteringAndWrite();
    utils::set_scaler_attribute(store->rootGroup.get(), kThresholdAttr, threshold);
    return true;
}

void InnerClusteringAgent::performInnerClusteringAfterUpdate(std::set<int> touched) {
    utils::H5Lock lock;
    requireUsableStore(store, "update_fingerprints");
    utils::out() << "Performing inner clustering ..." << std::endl;
    const uint64 start = (uint64)utils::get_posix_clock_time();
    {
        std::unique_ptr<H5::Group> bins(utils::createOrOpenGroup(store->rootGroup.get(), kBinsGroup));
        for (int p : touched) {
            std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(bins.get(), binGroupName(p)));
            _doInnerClustering(p, bin.get());
        }
    }
    printDone(start);
}

void InnerClusteringAgent::_doInnerClustering(int popCount, H5::Group* binGroup) {
    utils::H5Lock lock;
    if (clusteringMode == "cuda") throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
    const clustering::RecordGeometry g = clustering::geometryOfStore(store);
    const bool disk = clusteringMode == "disk";

    const uint64 total = utils::sizeOfFingerPrintDatasetInH5(binGroup, kCfpData);
    if (total % g.recordWords != 0)
        throw std::runtime_error("dataset \"" + std::string(kBinsGroup) + "/" + binGroupName(popCount) + "/" +
                                 kCfpData + "\" holds " + std::to_string(total) + " words, not a whole number of " +
                                 std::to_string(g.recordWords) + "-word records");

    // One buffer of at most 1000 records, reused for every chunk: reading memory stays constant.
    const uint64 chunkWords = clustering::kChunkRecords * g.recordWords;
    std::vector<uint64> buffer((size_t)std::min(total, chunkWords));
    clustering::WorkingList working;
    std::vector<uint64> pairs;  // disk mode: (word position in cfpData, creation index) per assigned record
    _scanRows.clear();
    struct ReleaseScanRows {  // the table lives for this bin only, whatever way the bin ends
        std::vector<uint64>& rows;
        ~ReleaseScanRows() { std::vector<uint64>().swap(rows); }
    } releaseScanRows{_scanRows};

    uint64 position = 0;
    for (uint64 k = 0; position < total; ++k) {
        const uint64 words = std::min(total - position, chunkWords);
        utils::getFingerprintFromIndex(binGroup, kCfpData, position, words, buffer.data());
        for (uint64 off = 0; off < words; off += g.recordWords, position += g.recordWords) {
            uint64* record = buffer.data() + off;
            // Empty fingerprints and records vacated by an update are never clustered.
            if (record[g.popIndex] == 0) continue;
            if (disk)
                _addFingerprintToClusterDiskMemory(record, position, popCount, working.clusters, pairs);
            else
                _addFingerprintToCluster(record, popCount, working.clusters);
        }
        // Largest clusters first, so that the scan usually stops early; after chunk 0 and every tenth.
        if (k % clustering::kSortEveryChunks == 0) {
            clustering::sortByMemberCount(working.clusters);
            clustering::rebuildScanRows(_scanRows, working.clusters, g);
        }
        if (words < chunkWords) break;
    }

    if (disk)
        _writeClustersDiskMemory(binGroup, working.clusters, pairs);
    else
        _writeClusters(binGroup, working.clusters);

    utils::out() << "PopCount: " << popCount << "; No. of FPs: " << total / g.recordWords
              << "; No. of clusters: " << working.clusters.size() << std::endl;
}
