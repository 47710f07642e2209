// Every stored molecule's ID and SMILES in memory, compactly, for a memory-mode search engine: a hit's SMILES
// is then found without the file and without the process-wide HDF5 lock.
//
// Layout: the rows of "MoleculeDataTable" in the order of the records they point at (by popcount, then
// fpIndex; rows that fail a load check last, in table order), so that a memory-mode engine's member i is
// arena row i plus a constant and needs no row number of its own. "Row" below means a place in the arena;
// messages name the row of the table. Blocks of kBlockRows rows lie back to back in one byte buffer; blockOffset(b) is where block b starts (uint32 while the buffer stays under 4 GiB, uint64
// beyond). Within a block each row is an ID, then a SMILES:
//   ID, first row of a block: [length: 1 byte][ID bytes]
//   ID, other rows: the length of the prefix it shares with the block's first ID, then the rest ("suffix"):
//     [h < 192]: prefix h / 12 (0..15) bytes, suffix h % 12 (0..11) decimal digits, two to a byte (high
//                nibble first); the short form most IDs of a numbered series take (MOSES_1234, ZINC...)
//     [h = 255][prefix length][suffix length][suffix bytes]: any other ID
//   SMILES: [coded length: varint, 1 or 2 bytes][coded bytes]
// A row is reached by skipping the rows before it in its block (a few byte reads each).
//
// SMILES are coded with a dictionary chosen at load: byte values that (almost) no stored SMILES uses become
// codes for common substrings of up to kMaxToken bytes, picked by repeatedly merging the most frequent pair
// of symbols in a sample of the SMILES. Byte 0, which no SMILES holds, is the escape: an escape followed by
// any byte stands for that byte, so a SMILES that does use a code's byte value is still stored exactly.
// Every other byte stands for itself. IDs and SMILES are arbitrary bytes (an empty SMILES is a coded
// length of 0).
//
// IDs are found through a hash index: the rows grouped by the top k bits of a 64-bit hash of their ID
// (2^k buckets, about eight rows a bucket; rows ascending within one) and a directory of where each bucket
// starts. Each index entry holds the row and, in the bits the row number leaves free, low bits of the hash,
// so that a look-up decodes and compares only the IDs whose hash bits match: a hash collision never answers
// another molecule's SMILES. On full MOSES (1.9M molecules) a molecule takes 20.5 bytes (59.5 with the texts
// stored plain and an offset a row): its ID 4.6 (12.4 plain; 3.5 in the table's order, whose neighbours
// share more digits, but record order saves the engine 4 bytes a member), its SMILES 11.2 (35.9 plain), index and
// directory 4.5, block offsets 0.25; no per-molecule heap object.
//
// An ID stored on several rows resolves to its last row in the table, as the table's ID map does.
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

#include <array>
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
    // popCounts: the store's "popCountArray"; recordWords: the words of a record (CFPSize); bins: the
    // loaded member records (nBins bins, the ID in the first idWords words of a record), whose order the
    // arena's rows take.
    static std::unique_ptr<SmilesArena> load(MolDataTable& table, const std::vector<int>& popCounts,
                                             uint64_t recordWords, const utils::dt_inner_clusters_fingerprints* bins,
                                             size_t nBins, uint64_t idWords);
    // Checks the loaded member records (the bins given to load) against the rows they were matched with;
    // then drops the per-row data kept for it. Returns the arena row of each member (bins with records, in
    // order; -1 for none), as rowOfId gives it for the member's ID read up to its first zero byte within the
    // ID words. For a sound file these ascend by one from the first.
    std::vector<long long> checkMembers(const utils::dt_inner_clusters_fingerprints* bins, size_t nBins,
                                        uint64_t recordWords, uint64_t idWords);
    // Checks each row of popcount 0 (the one answered for its ID) against the record it points at in
    // "cfpData" of popCountBin_0, with the checks of store/row_checks.h; then drops the list of those rows.
    // The caller holds the HDF5 lock; the store must be open.
    void checkEmptyRecords(FingerprintStore& store);

    // Puts the SMILES stored for `id` in `smiles`; false (and `smiles` unchanged) when no row holds it.
    // Throws the broken-file error for an ID whose row failed its checks.
    bool find(std::string_view id, std::string& smiles) const;

    size_t rows() const { return rows_; }
    // The last row holding `id` (-1 for none) and the ID of a row: a memory-mode engine keeps a member's row
    // in place of its record's ID words.
    long long rowOfId(std::string_view id) const { return rowOf(id); }
    std::string idOfRow(size_t row) const;
    // Heap bytes held (capacities of the buffers, and the dictionary).
    size_t bytes() const;
    // Wall time the load and the member checks took, in seconds.
    double loadSeconds() const { return loadSeconds_; }

    static constexpr size_t kBlockRows = 16;
    static constexpr size_t kMaxToken = 15;
    // The longest ID and SMILES a row holds (an unterminated field is kept whole, and refused on look-up).
    static constexpr size_t kMaxIdBytes = 64;
    static constexpr size_t kMaxSmilesBytes = 1024;

   private:
    // What a byte of a coded SMILES stands for (the escape's entry is unused). 16 bytes, so that a decoder
    // copies a whole entry at once and advances by its size.
    struct Token {
        char text[kMaxToken];
        uint8_t size;
    };
    static_assert(sizeof(Token) == 16, "a token is copied as 16 bytes");

    size_t rows_ = 0;
    double loadSeconds_ = 0.0;
    std::vector<unsigned char> data_;
    std::vector<uint32_t> blockOffsets32_;  // one a block, or empty when blockOffsets64_ is used
    std::vector<uint64_t> blockOffsets64_;
    std::array<Token, 256> tokens_{};
    unsigned char escape_ = 0;
    std::vector<uint32_t> byHash_;     // (row << tagBits_) | hash tag, in (bucket, table row) order
    std::vector<uint32_t> directory_;  // (1 << bucketBits_) + 1 bucket starts into byHash_
    unsigned bucketBits_ = 0;
    unsigned tagBits_ = 0;
    std::vector<int32_t> rowPopcount_;  // during the load only
    std::vector<uint32_t> tableRow_;    // arena row -> table row, until checkMembers (for its messages)
    std::vector<long long> memberRows_;  // each member's arena row (-1: none), from load to checkMembers
    // Rows of popcount 0 that passed the load's checks: until checkEmptyRecords.
    struct EmptyRow {
        uint32_t row;       // in the arena
        uint32_t tableRow;  // in the table
        uint64_t fpIndex;
    };
    std::vector<EmptyRow> emptyRows_;
    // Rows that failed a check (row -> reason), and member IDs without a row (ID -> reason): a few at most.
    std::unordered_map<uint32_t, std::string> damagedRows_;
    std::unordered_map<std::string, std::string> rowlessIds_;

    // The last row holding `id`, or -1; `smiles` (when given) is set to that row's coded SMILES.
    long long rowOf(std::string_view id, const unsigned char** smiles = nullptr) const;
    // The last row of the index entries in id's bucket whose hash tag matches and for which same(row) holds
    // (the entries keep the table's row order), or -1.
    template <class Same>
    long long lastMatch(std::string_view id, Same same) const;
    // Keeps the reason for arena row `row` (table row `tableRow`, which the message names).
    void damage(uint32_t row, uint32_t tableRow, std::string_view id, const std::string& detail);

    // The texts as read: text, with offsets[t] where table row t starts: [ID length][ID][SMILES].
    // indexIds builds the hash index with table rows as its entries' rows; matchMembers looks each member's
    // ID up through it (the table row, or -1); code codes the texts into the blocks, arena row r from table
    // row order[r], and picks the dictionary (counts: each byte value's occurrences in the SMILES).
    void indexIds(const std::vector<char>& text, const std::vector<uint64_t>& offsets);
    std::vector<long long> matchMembers(const std::vector<char>& text, const std::vector<uint64_t>& offsets,
                                        const utils::dt_inner_clusters_fingerprints* bins, size_t nBins,
                                        uint64_t recordWords, uint64_t idWords) const;
    void code(const std::vector<char>& text, const std::vector<uint64_t>& offsets,
              const std::array<uint64_t, 256>& counts, const std::vector<uint32_t>& order);
    size_t bucketOf(uint64_t hash) const { return bucketBits_ == 0 ? 0 : (size_t)(hash >> (64 - bucketBits_)); }
    uint64_t blockOffset(size_t block) const {
        return blockOffsets64_.empty() ? blockOffsets32_[block] : blockOffsets64_[block];
    }
    // The row's entry: its ID written to `id` (kMaxIdBytes bytes at least), its length returned, and `smiles`
    // set to the start of its coded SMILES.
    size_t entry(size_t row, char* id, const unsigned char*& smiles) const;
    // Decodes the coded SMILES at `coded` into `out` (kMaxSmilesBytes + 16 bytes at least); returns its length.
    size_t decodeSmiles(const unsigned char* coded, char* out) const;
};
