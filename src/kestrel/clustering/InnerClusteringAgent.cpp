#include "InnerClusteringAgent.h"
#include <stdexcept>
#define TODO throw std::logic_error("not built yet")
InnerClusteringAgent::InnerClusteringAgent(FingerprintStore*, std::string, bool) { TODO; }
bool InnerClusteringAgent::performInnerClusteringAndWrite() { TODO; }
bool InnerClusteringAgent::reDoInnerClusteringInMemory(float) { TODO; }
void InnerClusteringAgent::performInnerClusteringAfterUpdate(std::set<int>) { TODO; }
void InnerClusteringAgent::_doInnerClustering(int, H5::Group*) { TODO; }
void InnerClusteringAgent::_addFingerprintToCluster(uint64*, int, std::vector<utils::dt_inner_clusters_fingerprints>&) { TODO; }
bool InnerClusteringAgent::_writeClusters(H5::Group*, std::vector<utils::dt_inner_clusters_fingerprints>&) { TODO; }
void InnerClusteringAgent::_addFingerprintToClusterDiskMemory(uint64*, uint64, int, std::vector<utils::dt_inner_clusters_fingerprints>&, std::vector<uint64>&) { TODO; }
bool InnerClusteringAgent::_writeClustersDiskMemory(H5::Group*, std::vector<utils::dt_inner_clusters_fingerprints>&, std::vector<uint64>&) { TODO; }
