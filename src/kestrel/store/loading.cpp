#include "FingerprintStore.h"
#include <stdexcept>
#define TODO throw std::logic_error("not built yet")
void FingerprintStore::loadDataInMemory(bool) { TODO; }
bool FingerprintStore::_populateDataInMemory(bool) { TODO; }
void FingerprintStore::_populateClustersInMemory(int, utils::dt_inner_clusters_fingerprints*, bool) { TODO; }
void FingerprintStore::initH5GroupsMappingForPopCountBins() { TODO; }
uint64* FingerprintStore::getFPsForCluster(int, uint64, uint64) { TODO; }
void FingerprintStore::freeMemory() { TODO; }
