// The clustering pass over one bin, separate from the file: it is fed the bin's records in file order and
// holds the working list, so that bins can be clustered on several threads while only the thread that
// reads and writes the file calls into HDF5.
//
// Each record with a non-zero popcount word joins the first cluster (in current list order) whose
// representative it qualifies for, or founds a new cluster at the end of the list. After the records of
// chunk 0 and of every tenth chunk of 1000 records (counted by position in "cfpData", vacated records
// included) the list is sorted by member count, largest first, stably. The result depends only on the
// records and the threshold: how they are read (whole bin or chunk by chunk) and on which thread does
// not change it.
#pragma once

#include <atomic>
#include <vector>

#include "../utils/records.h"
#include "cluster_kernels.h"
#include "scan_table.h"

namespace clustering {

// Thrown out of a pass that was asked to stop (another bin failed).
struct PassStopped {};

class BinPass {
   public:
    BinPass(const RecordGeometry& g, float threshold, int popCount, bool disk, ScanLevel level);

    // Records [firstIndex, firstIndex + count) of the bin, back to back (whole compact records). Checks
    // `stop` (when given) every 1000 records and throws PassStopped when it is set.
    void feed(const uint64* records, uint64 firstIndex, uint64 count, const std::atomic<bool>* stop = nullptr);
    // After the last record: the reordering that follows a final partial chunk.
    void finish(uint64 totalRecords);

    const RecordGeometry g;
    const float threshold;
    const int popCount;
    const bool disk;
    WorkingList working;
    // disk mode: (word position in cfpData, creation index of the cluster joined) per assigned record;
    // while the pass runs, word 0 of each working representative holds its creation index, so the pairs
    // keep naming their cluster across the reorderings of the list
    std::vector<uint64> pairs;

   private:
    void endOfChunk(uint64 chunk);
    void addInMemory(const uint64* record);                 // memory_clustering.cpp
    void addOnDisk(const uint64* record, uint64 position);  // disk_clustering.cpp
    ScanTable table_;
};

}  // namespace clustering
