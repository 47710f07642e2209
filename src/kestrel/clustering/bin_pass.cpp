// The per-bin pass: record order, chunk boundaries and the periodic reordering.
#include "bin_pass.h"

namespace clustering {

BinPass::BinPass(const RecordGeometry& g, float threshold, int popCount, bool disk, ScanLevel level)
    : g(g), threshold(threshold), popCount(popCount), disk(disk), table_(g, threshold, level) {}

void BinPass::feed(const uint64* records, uint64 firstIndex, uint64 count, const std::atomic<bool>* stop) {
    for (uint64 k = 0; k < count; ++k) {
        const uint64 index = firstIndex + k;
        if (stop != nullptr && index % kChunkRecords == 0 && stop->load(std::memory_order_relaxed))
            throw PassStopped{};
        const uint64* record = records + k * g.recordWords;
        // Empty fingerprints and records vacated by an update are never clustered.
        if (record[g.popIndex] != 0) {
            if (disk)
                addOnDisk(record, index * g.recordWords);
            else
                addInMemory(record);
        }
        if ((index + 1) % kChunkRecords == 0) endOfChunk(index / kChunkRecords);
    }
}

void BinPass::finish(uint64 totalRecords) {
    if (totalRecords % kChunkRecords != 0) endOfChunk(totalRecords / kChunkRecords);
}

// Largest clusters first, so that the scan usually stops early; after chunk 0 and every tenth.
void BinPass::endOfChunk(uint64 chunk) {
    if (chunk % kSortEveryChunks != 0) return;
    sortByMemberCount(working.clusters);
    table_.rebuild(working.clusters);
}

}  // namespace clustering
