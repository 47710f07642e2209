#include "FPSearchEngine.h"
#include <stdexcept>
#define TODO throw std::logic_error("not built yet")
PopcntCache::~PopcntCache() {}
ClustersDoneCache::~ClustersDoneCache() {}
PopcntCache create_popcnt_clusters_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>&) { TODO; }
ClustersDoneCache create_clusters_done_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>&) { TODO; }
FPSearchEngine::FPSearchEngine(const std::string&, std::string) { TODO; }
FPSearchEngine::~FPSearchEngine() {}
SearchResults FPSearchEngine::search(const std::string&, float, int) { TODO; }
std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>&, float, int) { TODO; }
std::vector<utils::dt_inner_clusters_fingerprints_maxscore> FPSearchEngine::filterPopcountBins(uint64, float) { TODO; }
uint64* FPSearchEngine::prepareQuery(const std::string&) { TODO; }
uint64 FPSearchEngine::getNumberOfMolecules() { TODO; }
void FPSearchEngine::close() { TODO; }
uint64 FPSearchEngine::commonBitsNeeded(int32_t, float) const { TODO; }
void FPSearchEngine::_normal_search_memory_stepped(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>&, uint64*, float, int, SearchResults&) { TODO; }
void FPSearchEngine::_normal_search_disk(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>&, uint64*, float, int, SearchResults&) { TODO; }
void FPSearchEngine::_batch_search_memory(utils::dt_batch_data&, float, int) { TODO; }
void FPSearchEngine::_batch_search_disk(utils::dt_batch_data&, float, int) { TODO; }
