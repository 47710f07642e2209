// Memory mode: every cluster keeps copies of its members until the bin is written.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "../store/FingerprintStore.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "InnerClusteringAgent.h"
#include "bin_pass.h"
#include "cluster_kernels.h"

namespace {

bool isPowerOfTwo(uint64 n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

void clustering::BinPass::addInMemory(const uint64* record) {
    const size_t recordBytes = g.recordWords * sizeof(uint64);
    const long long c = table_.find(record);

    if (c >= 0) {
        utils::dt_inner_clusters_fingerprints& cluster = working.clusters[(size_t)c];
        // Member arrays grow geometrically: the capacity of a run of n members is the next power of two
        // >= n, so it is implied by numFPs and needs no field of its own.
        const uint64 n = cluster.numFPs;
        if (isPowerOfTwo(n)) {
            uint64* grown = (uint64*)realloc(cluster.fpArray, 2 * n * recordBytes);
            if (grown == nullptr) throw std::bad_alloc();
            cluster.fpArray = grown;
        }
        memcpy(cluster.fpArray + n * g.recordWords, record, recordBytes);
        cluster.numFPs = n + 1;
        mergeIntoRepresentative(cluster.clusterFP, record, g);
        table_.update((size_t)c, cluster.clusterFP, record);
        return;
    }

    reserveOneMore(working.clusters);
    utils::dt_inner_clusters_fingerprints cluster{popCount, 1, nullptr, 1, nullptr, 0};
    cluster.clusterFP = newRepresentative(record, g);
    cluster.fpArray = (uint64*)malloc(recordBytes);
    if (cluster.fpArray == nullptr) {
        free(cluster.clusterFP);
        throw std::bad_alloc();
    }
    memcpy(cluster.fpArray, record, recordBytes);
    working.clusters.push_back(cluster);
    table_.append(cluster.clusterFP);
}

bool InnerClusteringAgent::_writeClusters(hid_t binGroup,
                                          std::vector<utils::dt_inner_clusters_fingerprints>& list) {
    utils::H5Lock lock;
    const clustering::RecordGeometry g = clustering::geometryOfStore(store);
    // An empty bin that had clusters only loses them; its threshold attribute stays as it was.
    if (list.empty() && utils::removeLinkIfExists(binGroup, names::clusters)) return true;

    utils::GroupHandle clusters = utils::removeAndOpenGroup(binGroup, names::clusters);
    std::vector<int> ids(list.size());
    // Representatives and members go out through staging buffers of up to 1000 records each, so a bin of
    // many small clusters does not cost one dataset extension per cluster.
    const uint64 stageWords = clustering::kChunkRecords * g.recordWords;
    std::vector<uint64> representatives;
    representatives.reserve((size_t)std::min<uint64>(stageWords, list.size() * g.recordWords));
    std::vector<uint64> stage;
    stage.reserve((size_t)stageWords);

    uint64 end = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        utils::dt_inner_clusters_fingerprints& cluster = list[i];
        ids[i] = (int)i;
        const uint64 runWords = cluster.numFPs * g.recordWords;
        end += runWords;
        cluster.clusterFP[0] = end;
        representatives.insert(representatives.end(), cluster.clusterFP, cluster.clusterFP + g.recordWords);
        if (representatives.size() >= stageWords) {
            utils::appendFingerPrintDatasetToH5(clusters.get(), names::clusterFP, representatives.data(),
                                                representatives.size(), g.recordWords);
            representatives.clear();
        }

        if (stage.size() + runWords > stageWords && !stage.empty()) {
            utils::appendFingerPrintDatasetToH5(clusters.get(), names::fpArrayInCluster, stage.data(), stage.size(),
                                                g.recordWords);
            stage.clear();
        }
        if (runWords >= stageWords) {
            utils::appendFingerPrintDatasetToH5(clusters.get(), names::fpArrayInCluster, cluster.fpArray, runWords,
                                                g.recordWords);
        } else {
            stage.insert(stage.end(), cluster.fpArray, cluster.fpArray + runWords);
        }
    }
    if (!stage.empty())
        utils::appendFingerPrintDatasetToH5(clusters.get(), names::fpArrayInCluster, stage.data(), stage.size(),
                                            g.recordWords);
    if (!representatives.empty())
        utils::appendFingerPrintDatasetToH5(clusters.get(), names::clusterFP, representatives.data(),
                                            representatives.size(), g.recordWords);

    utils::addDataSetToH5(clusters.get(), names::clusterIDs, H5T_NATIVE_INT, ids.data(), {ids.size()});
    // Last write of the bin: until it lands, an interrupted run leaves the previous attribute and the bin
    // is clustered again next time.
    utils::set_scaler_attribute(binGroup, names::innerClusteringThreshold, store->innerClusteringThreshold);
    return true;
}
