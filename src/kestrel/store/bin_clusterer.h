// What the store asks of the clustering layer. The store decides when bins are clustered (a clustering call,
// or the end of an update, inside the call's transaction); the clustering layer decides how, and implements
// this interface (clustering/InnerClusteringAgent.h). The store never includes that layer: whoever opens a
// writable store hands it a factory, and the store makes its clusterer with it once the arguments are
// checked and before the file is touched, so that a clusterer that refuses its options leaves an existing
// file as it was.
#pragma once

#include <functional>
#include <memory>
#include <set>

class FingerprintStore;

class BinClusterer {
   public:
    virtual ~BinClusterer() = default;
    // Clusters every bin that is not clustered at the store's threshold, and writes the clusters.
    virtual bool performInnerClusteringAndWrite() = 0;
    // Clusters every bin again at `threshold` and makes it the store's threshold.
    virtual bool reDoInnerClusteringInMemory(float threshold) = 0;
    // Clusters the bins an update touched.
    virtual void performInnerClusteringAfterUpdate(std::set<int> touched) = 0;
};

// Makes the clusterer of a writable store; may throw to refuse the store's clustering options.
using BinClustererFactory = std::function<std::unique_ptr<BinClusterer>(FingerprintStore*)>;
