// Disk mode: the pass keeps only the representatives and, per assigned record, its position in "cfpData"
// and the cluster it joined (16 bytes); the writer copies the members within the file.
//
// The working list is reordered during the pass, so a pair cannot name its cluster by list position.
// Each working representative carries its creation index in identifier word 0 (a word that has no meaning
// while clustering runs, and that the writer replaces by the end of the cluster's run); a pair holds that
// index, which survives every reordering.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "../store/FingerprintStore.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "InnerClusteringAgent.h"
#include "bin_pass.h"
#include "cluster_kernels.h"

void clustering::BinPass::addOnDisk(const uint64* record, uint64 position) {
    const long long c = table_.find(record);

    if (c >= 0) {
        utils::dt_inner_clusters_fingerprints& cluster = working.clusters[(size_t)c];
        pairs.push_back(position);
        pairs.push_back(cluster.clusterFP[0]);
        mergeIntoRepresentative(cluster.clusterFP, record, g);
        table_.update((size_t)c, cluster.clusterFP, record);
        cluster.numFPs += 1;
        return;
    }

    const uint64 creationIndex = working.clusters.size();  // clusters are never removed during a pass
    pairs.push_back(position);
    pairs.push_back(creationIndex);
    reserveOneMore(working.clusters);
    utils::dt_inner_clusters_fingerprints cluster{popCount, 1, nullptr, 1, nullptr, 0};
    cluster.clusterFP = newRepresentative(record, g);
    cluster.clusterFP[0] = creationIndex;
    working.clusters.push_back(cluster);
    table_.append(cluster.clusterFP);
}

bool InnerClusteringAgent::_writeClustersDiskMemory(hid_t binGroup,
                                                    std::vector<utils::dt_inner_clusters_fingerprints>& list,
                                                    std::vector<uint64>& pairs) {
    utils::H5Lock lock;
    const clustering::RecordGeometry g = clustering::geometryOfStore(store);
    if (list.empty() && utils::removeLinkIfExists(binGroup, names::clusters)) return true;

    utils::GroupHandle clusters = utils::removeAndOpenGroup(binGroup, names::clusters);
    std::vector<int> ids(list.size());
    std::vector<uint64> runStart(list.size());  // by creation index: next free word of the cluster's run
    const uint64 chunkWords = clustering::kChunkRecords * g.recordWords;
    std::vector<uint64> representatives;  // staged, up to 1000 at a time
    representatives.reserve((size_t)std::min<uint64>(chunkWords, list.size() * g.recordWords));
    uint64 end = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        utils::dt_inner_clusters_fingerprints& cluster = list[i];
        const uint64 creationIndex = cluster.clusterFP[0];
        if (creationIndex >= list.size()) throw std::logic_error("disk clustering: corrupt creation index");
        ids[i] = (int)i;
        runStart[creationIndex] = end;
        end += cluster.numFPs * g.recordWords;
        cluster.clusterFP[0] = end;
        representatives.insert(representatives.end(), cluster.clusterFP, cluster.clusterFP + g.recordWords);
        if (representatives.size() >= chunkWords || i + 1 == list.size()) {
            utils::appendFingerPrintDatasetToH5(clusters.get(), names::clusterFP, representatives.data(),
                                                representatives.size(), g.recordWords);
            representatives.clear();
        }
    }
    std::vector<uint64>().swap(representatives);
    utils::createEmptyFpDataset(clusters.get(), names::fpArrayInCluster, end, g.recordWords);

    // Members in file order, read a block of up to 1000 records at a time. A block's records go out in one
    // write whose file selection is the union of their destinations, sorted and merged into runs (a
    // cluster's members from one block are adjacent in its run): one library call per block instead of
    // one per record.
    // A block spans at most chunkWords of cfpData (vacated records inside it included).
    const uint64 span = pairs.empty() ? 0 : pairs[pairs.size() - 2] + g.recordWords - pairs[0];
    std::vector<uint64> block((size_t)std::min(chunkWords, span));
    std::vector<uint64> stage(block.size());
    std::vector<std::pair<uint64, uint64>> moves;  // (destination word, offset in block)
    moves.reserve((size_t)clustering::kChunkRecords);
    std::vector<std::pair<uint64, uint64>> runs;  // (destination word, words) of the block, ascending
    uint64 written = 0;
    for (size_t i = 0; i < pairs.size();) {
        const uint64 blockStart = pairs[i];
        size_t j = i;
        moves.clear();
        while (j < pairs.size() && pairs[j] >= blockStart && pairs[j] + g.recordWords <= blockStart + chunkWords) {
            uint64& next = runStart[pairs[j + 1]];
            moves.emplace_back(next, pairs[j] - blockStart);
            next += g.recordWords;
            j += 2;
        }
        const uint64 blockWords = pairs[j - 2] + g.recordWords - blockStart;
        utils::getFingerprintFromIndex(binGroup, names::cfpData, blockStart, blockWords, block.data());
        std::sort(moves.begin(), moves.end());
        runs.clear();
        uint64 staged = 0;
        for (const auto& move : moves) {
            std::copy(block.begin() + move.second, block.begin() + move.second + g.recordWords,
                      stage.begin() + staged);
            staged += g.recordWords;
            if (!runs.empty() && runs.back().first + runs.back().second == move.first)
                runs.back().second += g.recordWords;
            else
                runs.emplace_back(move.first, g.recordWords);
        }
        utils::updateFingerprintRuns(clusters.get(), names::fpArrayInCluster, runs, stage.data());
        written += staged;
        i = j;
    }
    // Every cluster receives exactly numFPs records, so no word of the run keeps the undefined fill value.
    if (written != end) throw std::logic_error("disk clustering: members written do not fill fpArrayInCluster");

    utils::addDataSetToH5(clusters.get(), names::clusterIDs, H5T_NATIVE_INT, ids.data(), {ids.size()});
    utils::set_scaler_attribute(binGroup, names::innerClusteringThreshold, store->innerClusteringThreshold);
    return true;
}
