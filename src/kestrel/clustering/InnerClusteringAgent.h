// Inner clustering: groups the records of each popcount bin into clusters whose representative is the
// bitwise OR of the members, and writes them into the bin's "clusters" group.
//
// One sequential pass over each bin's records in file order (clustering/bin_pass.h): each record with a
// non-zero popcount word joins the first cluster (in current list order) whose representative R satisfies
//     (float)common >= (float)union * t      common = popcount(F & R), union = F[p] + R[p] - common
// or founds a new cluster at the end of the list. After chunk 0 and every tenth chunk of 1000 records the
// list is sorted by member count, largest first (stable: equal counts keep their order). The order of the list at write time is the order in the
// file. Each bin's "innerClusteringThreshold" attribute is written last, so an interrupted bin keeps its
// previous attribute and is redone by the next run. An append removes the attribute of every bin it extends
// (the new records are in no cluster until the bin is clustered again; search finds them meanwhile, see
// store/loading.cpp), and every write that clusters takes such bins in.
#pragma once

#include <hdf5.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../store/bin_clusterer.h"
#include "../utils/h5_handle.h"
#include "../utils/records.h"

class FingerprintStore;

namespace clustering {
class BinPass;
}

class InnerClusteringAgent : public BinClusterer {
   public:
    InnerClusteringAgent(FingerprintStore* store, std::string clusteringMode, bool parallel);

    FingerprintStore* store;  // not owned
    std::string clusteringMode;
    // The store's cluster_parallel option: the bins that need clustering are clustered on a pool of
    // threads (threadCount()), in ascending popcount order, while the calling thread alone reads and writes
    // the file, writing each bin as soon as it and every bin before it are done. The file is the same as with one thread.
    bool parallel;

    // Threads that cluster bins: 1 unless `parallel`; then OpenMP's thread count (OMP_NUM_THREADS, or the
    // processors the process may use).
    int threadCount() const;

    bool performInnerClusteringAndWrite() override;
    bool reDoInnerClusteringInMemory(float threshold) override;
    void performInnerClusteringAfterUpdate(std::set<int> touched) override;
    // Clusters one bin on the calling thread, reading its records 1000 at a time, and writes it.
    void _doInnerClustering(int popCount, hid_t binGroup);

    // Writes a bin's clusters (memory mode: from the members copied into the working list; disk mode: by
    // copying the members within the file, as the pass's pairs say) and the bin's threshold attribute last.
    bool _writeClusters(hid_t binGroup, std::vector<utils::dt_inner_clusters_fingerprints>& list);
    bool _writeClustersDiskMemory(hid_t binGroup, std::vector<utils::dt_inner_clusters_fingerprints>& list,
                                  std::vector<uint64>& pairs);

   private:
    struct BinToCluster {
        int popCount;
        utils::GroupHandle group;
        uint64 records;
    };
    // Clusters and writes the given bins (ascending popcount), on threadCount() threads.
    void _clusterBins(std::vector<BinToCluster>& bins);
    void _clusterBinsInParallel(std::vector<BinToCluster>& bins, int threads);
    void _writePass(hid_t binGroup, clustering::BinPass& pass, uint64 records);
};
