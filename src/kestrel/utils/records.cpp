/*
 * Releases the malloc'd buffers held by the shared records: each molecule's fingerprint in a list,
 * and a bin's two arrays.
 */
#include "records.h"
#include <cstdlib>
namespace utils {
void free_mol_fp_data_list(std::vector<dt_mol_fp_data>& list) {
    for (auto& r : list) free(r.cfp);
    // Clearing drops the elements whose cfp pointers now dangle, so calling this again on the list
    // frees nothing twice.
    list.clear();
}
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& record) {
    if (record.clusterFP != nullptr) free(record.clusterFP);
    if (record.fpArray != nullptr) free(record.fpArray);
}
}  // namespace utils
