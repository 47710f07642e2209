// Every stored molecule's ID and SMILES in memory, compactly, for a memory-mode search engine: a hit's SMILES
// is then found without the file and without the process-wide HDF5 lock.
//
// Layout, one entry per row of "MoleculeDataTable" in row order, back to back in one char buffer:
//   [ID length: 1 byte][ID bytes][SMILES bytes]
// entry r spans [offset(r), offset(r + 1)); offsets are uint32 while the buffer stays under 4 GiB, uint64
// beyond. IDs are found through a hash index: the rows grouped by the top k bits of a 64-bit hash of their ID
// (2^k buckets, one to two rows a bucket; rows ascending within one) and a directory of where each bucket
// starts. A look-up hashes the ID, scans its bucket and compares the ID bytes stored in the entries, so a hash
// collision never answers another molecule's SMILES. Per molecule: the texts plus 1 byte, 4 (or 8) bytes of
// offset, 4 bytes of index and 2 to 4 bytes of directory; no per-molecule heap object.
//
// An ID stored on several rows resolves to its last row, as the table's ID map does.
//
// Rows are checked as they load, against the loaded bins instead of the file: terminated ID and SMILES, a
// popcount that "popCountArray" lists, an fpIndex at a whole record, and (checkMembers) a member record with
// the row's ID in the row's bin, and a row for every member. Records of popcount 0 are never clustered, so
// never loaded: a row of popcount 0 is checked against its record in the file instead (checkEmptyRecords),
// as a disk-mode look-up checks it. A row that fails is kept with its reason: a
// look-up of its ID throws the broken-file error naming it, as the read of that row from the file does; the
// other molecules answer as usual.
//
// Immutable once loaded: look-ups from many threads need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../utils/records.h"

class FingerprintStore;
class MolDataTable;

class SmilesArena {
   public:
    // Reads the whole table chunk by chunk (or, for a table of another layout, in large chunk-aligned slices
    // through the library). The caller holds the HDF5 lock; the table must be open. A row that fails a check
    // (an ID longer than the table's limit among them) is kept with its reason, as described above.
    // popCounts: the store's "popCountArray"; recordWords: the words of a record (CFPSize).
    static std::unique_ptr<SmilesArena> load(MolDataTable& table, const std::vector<int>& popCounts,
                                             uint64_t recordWords);
    // Matches the loaded member records (nBins bins of recordWords-word records, the ID in the first
    // idWords words) with the rows; then drops the per-row data kept for it.
    void checkMembers(const utils::dt_inner_clusters_fingerprints* bins, size_t nBins, uint64_t recordWords,
                      uint64_t idWords);
    // Checks each row of popcount 0 (the one answered for its ID) against the record it points at in
    // "cfpData" of popCountBin_0, with the checks of store/row_checks.h; then drops the list of those rows.
    // The caller holds the HDF5 lock; the store must be open.
    void checkEmptyRecords(FingerprintStore& store);

    // The SMILES stored for `id`; false when no row holds it. The view lives as long as the arena. Throws the
    // broken-file error for an ID whose row failed its checks.
    bool find(std::string_view id, std::string_view& smiles) const;

    size_t rows() const { return rows_; }
    // The last row holding `id` (-1 for none) and the ID of a row: a memory-mode engine keeps a member's row
    // in place of its record's ID words.
    long long rowOfId(std::string_view id) const { return rowOf(id); }
    std::string_view idOfRow(size_t row) const { return entryId(row); }
    // Heap bytes held (capacities of the buffers).
    size_t bytes() const;
    // Wall time the load and the member checks took, in seconds.
    double loadSeconds() const { return loadSeconds_; }

   private:
    size_t rows_ = 0;
    double loadSeconds_ = 0.0;
    std::vector<char> text_;
    std::vector<uint32_t> offsets32_;  // rows_ + 1 entries, or empty when offsets64_ is used
    std::vector<uint64_t> offsets64_;
    std::vector<uint32_t> byHash_;     // rows in (hash, row) order
    std::vector<uint32_t> directory_;  // (1 << bucketBits_) + 1 bucket starts into byHash_
    unsigned bucketBits_ = 0;
    std::vector<int32_t> rowPopcount_;  // during the load only
    // Rows of popcount 0 that passed the load's checks, with their fpIndex: until checkEmptyRecords.
    std::vector<std::pair<uint32_t, uint64_t>> emptyRows_;
    // Rows that failed a check (row -> reason), and member IDs without a row (ID -> reason): a few at most.
    std::unordered_map<uint32_t, std::string> damagedRows_;
    std::unordered_map<std::string, std::string> rowlessIds_;

    long long rowOf(std::string_view id) const;  // the last row holding `id`, or -1
    void damage(uint32_t row, std::string_view id, const std::string& detail);

    uint64_t offset(size_t row) const { return offsets64_.empty() ? offsets32_[row] : offsets64_[row]; }
    std::string_view entryId(size_t row) const;
    void buildIndex();
};
