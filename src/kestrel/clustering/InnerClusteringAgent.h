// Inner clustering: groups the records of each popcount bin into clusters whose representative is the
// bitwise OR of the members, and writes them into the bin's "clusters" group.
//
// One sequential pass over the bin's records in file order: each record with a non-zero popcount word
// joins the first cluster (in current list order) whose representative R satisfies
//     (float)common >= (float)union * t      common = popcount(F & R), union = F[p] + R[p] - common
// or founds a new cluster at the end of the list. After chunk 0 and every tenth chunk of 1000 records the
// list is sorted by member count, largest first (stable: equal counts keep their order). The order of the list at write time is the order in the
// file. Each bin's "innerClusteringThreshold" attribute is written last, so an interrupted bin keeps its
// previous attribute and is redone by the next run.
#pragma once

#include <H5Cpp.h>

#include <set>
#include <string>
#include <vector>

#include "../utils/records.h"

class FingerprintStore;

class InnerClusteringAgent {
   public:
    InnerClusteringAgent(FingerprintStore* store, std::string clusteringMode, bool parallel);

    FingerprintStore* store;  // not owned
    std::string clusteringMode;
    bool parallel;
    // While a bin is clustered: the representatives' popcount and fingerprint words in list order, the
    // contiguous table the cluster scan reads (clustering/cluster_kernels.h). Empty between bins.
    std::vector<uint64> _scanRows;

    bool performInnerClusteringAndWrite();
    bool reDoInnerClusteringInMemory(float threshold);
    void performInnerClusteringAfterUpdate(std::set<int> touched);
    void _doInnerClustering(int popCount, H5::Group* binGroup);

    // memory mode
    void _addFingerprintToCluster(uint64* record, int popCount,
                                  std::vector<utils::dt_inner_clusters_fingerprints>& list);
    bool _writeClusters(H5::Group* binGroup, std::vector<utils::dt_inner_clusters_fingerprints>& list);

    // disk mode: pairs holds (word position in cfpData, creation index of the cluster joined) per assigned
    // record; while the pass runs, word 0 of each working representative holds its creation index, so the
    // pairs keep naming their cluster across the reorderings of the list
    void _addFingerprintToClusterDiskMemory(uint64* record, uint64 position, int popCount,
                                            std::vector<utils::dt_inner_clusters_fingerprints>& list,
                                            std::vector<uint64>& pairs);
    bool _writeClustersDiskMemory(H5::Group* binGroup, std::vector<utils::dt_inner_clusters_fingerprints>& list,
                                  std::vector<uint64>& pairs);
};
