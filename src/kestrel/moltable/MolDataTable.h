// The molecule data table ("MoleculeDataTable") and the molecule-ID index ("MolIdIndexTable").
//
// One TMolData row per stored molecule; the in-memory layout is the file's compound layout (the table is
// created from these very offsets):
//   ID        offset  0, 64 bytes   fixed-length H5T_C_S1 string, at most 63 bytes + NUL
//   popcount  offset 64,  4 bytes   native int; the molecule's popcount bin
//   (gap)     offset 68,  4 bytes   alignment, belongs to no field
//   fpIndex   offset 72,  8 bytes   native hsize; word position of the record in its bin's "cfpData"
//   SMILES    offset 80, 1024 bytes fixed-length H5T_C_S1 string, at most 1023 bytes + NUL
// Record size 1104; chunk 1000 records; compression flag 1.
//
// A row read by ID tells whether the ID is stored; the store checks such a row against its bin's record
// (store/row_checks.h) before it answers with it. An ID longer than the store's limit (maxIdBytes), in the
// table or in the index, is damage.
//
// The index is a hash map ID -> row, built on first demand from the stored "MolIdIndexTable" (ID: 64-byte
// string at 0, index: native uint64 at 64, 72 bytes a row) when that copy is trusted (its layout checked and
// exactly numRecords rows, every index inside the table), otherwise by one scan of the table; a scan in a
// writable store saves the map back, one row per table row (an ID that repeats resolves to its last row and
// is written once per occurrence), so the next opener trusts it. A row read through the map must carry the
// ID looked up, or the file is reported as broken. Every append and every replace drops the map.
#pragma once

#include <hdf5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "../utils/h5_handle.h"
#include "../utils/h5_names.h"

struct TMolData {
    char ID[64];
    int32_t popcount;
    uint64_t fpIndex;  // offset 72: the compiler leaves the 4-byte gap after popcount
    char SMILES[1024];
};
static_assert(sizeof(TMolData) == 1104, "TMolData is the file's 1104-byte row");
static_assert(offsetof(TMolData, popcount) == 64 && offsetof(TMolData, fpIndex) == 72 &&
                  offsetof(TMolData, SMILES) == 80,
              "TMolData offsets are part of the file format");

// One row of "MolIdIndexTable".
struct TMolIdIndex {
    char ID[64];
    uint64_t index;
};
static_assert(sizeof(TMolIdIndex) == 72, "TMolIdIndex is the file's 72-byte row");

class MolDataTable {
   public:
    static constexpr const char* table_name = names::moleculeDataTable;
    static constexpr const char* mol_id_index_table_name = names::molIdIndexTable;

    // `group` (the store's root group) is not owned: the store keeps it open for as long as it lets anything
    // call into this object; once the store is closed only the plain counts are read.
    MolDataTable(hid_t group, bool tableExists, const std::string& mode);
    ~MolDataTable();
    MolDataTable(const MolDataTable&) = delete;
    MolDataTable& operator=(const MolDataTable&) = delete;

    bool tableExists() const { return tableExists_; }
    uint64_t numRecords() const { return numRecords_; }
    size_t recordSize() const { return recordSize_; }  // bytes of a row, in memory and in the file
    uint64_t chunkSize() const { return chunkSize_; }  // rows of a chunk of a table this code creates
    // The longest ID the store holds, in bytes: IDs are refused when added if longer than molIdMaxLength,
    // the record's ID words (less their terminating zero) or the 63 bytes of the ID fields. An ID read from
    // the table or the index that is longer (or has no terminating zero) is damage.
    size_t maxIdBytes() const { return maxIdBytes_; }
    void setIdLimit(int molIdMaxLength, uint64_t molIdOffset);

    // The table's dataset, opened (an empty owner when it cannot be opened).
    utils::DataSetHandle openDataSet() const;
    // The in-memory row type: the TMolData layout, its fields matched to the file's by name.
    utils::DataTypeHandle rowType() const;

    // `streams`, when given, are the zero-run zlib streams (moltable::zeroRunDeflate) of the whole chunks at
    // the head of rows[0, count), made ahead by the caller; used where those rows go in as whole chunks.
    bool append(TMolData* rows, int count, const std::vector<std::vector<unsigned char>>* streams = nullptr);
    std::vector<uint64_t> getIndexOfMolDataFromID(std::string id);
    // Reads the row of `id` into `out`; false (and `out` untouched) when the ID is not stored. `rowIndex`, when
    // given, receives the row's position.
    bool getMolDataFromId(std::string id, TMolData* out, uint64_t* rowIndex = nullptr);
    void replaceMolDataForId(std::string id, TMolData* row);
    // Overwrites row `index` with `row` without touching the map: for callers that keep the row's ID and
    // position (the update pipeline), so the map stays valid across many replaces. Drops the stored index
    // copy in a writable store, as every replace does.
    void replaceMolDataAtIndex(uint64_t index, TMolData* row);
    // Many rows in one read or one write (rows[i] belongs to indices[i]; any order, no index twice, all
    // below numRecords): each compressed chunk of the table is decompressed, and for a write recompressed,
    // once per call instead of once per row. The write keeps the map, like replaceMolDataAtIndex.
    void readRowsAtIndices(const std::vector<uint64_t>& indices, TMolData* rows);
    void replaceRowsAtIndices(const std::vector<uint64_t>& indices, const TMolData* rows);
    // Removes the rows `sortedRows` (ascending, unique, all below numRecords): every later row moves up over
    // the gaps, the table shrinks, and the ID index (in memory and its stored copy) follows (row_removal.cpp).
    void removeRows(const std::vector<uint64_t>& sortedRows);
    // The row of `id` through the map (built on demand by buildMolIdToIndexMap); false when it is not stored.
    bool findRow(const std::string& id, uint64_t* row);
    // Whether `dataset` has the layout this code writes, so that its chunks may be read and written raw.
    bool tableTakesDirectChunks(hid_t dataset);
    // The text of the damage "ID at `row` too long" for a message.
    std::string idTooLong(uint64_t row, const char* field) const;

    void buildMolIdToIndexMap();

   private:
    bool tableExists_;
    std::string mode;
    hid_t group;  // not owned
    size_t recordSize_;
    size_t fieldOffsets[4];
    size_t fieldSizes[4];
    const char* fieldNames[4];
    utils::DataTypeHandle idStrType;      // fixed 64-byte string
    utils::DataTypeHandle smilesStrType;  // fixed 1024-byte string
    uint64_t chunkSize_;
    int compress;
    std::unordered_map<std::string, uint64_t> molIdToIndexMap;
    bool molIdToIndexMapBuilt;
    uint64_t numRecords_;
    size_t maxIdBytes_ = 63;

    // The group every Table API call goes through.
    hid_t _groupId() const { return group; }
    // The four field types: the two owned string types and two predefined ones.
    std::array<hid_t, 4> _fieldTypes() const;
    void _setupDataTypes();
    void _createTable(TMolData* rows, int count);
    // chunk_append.cpp: writes the whole chunks at the head of rows[0, count) straight into the table when
    // it ends on a chunk boundary and has the layout this code writes; returns the rows written (0 when the
    // Table API must do it, UINT64_MAX on a failed write). numRecords is not advanced for the written rows.
    uint64_t _appendWholeChunks(const TMolData* rows, uint64_t count,
                                const std::vector<std::vector<unsigned char>>* streams = nullptr);
    // After rows were added: counts them and drops the map and any stored copy of it.
    void _appended(uint64_t rows);
    // readRowsAtIndices for a table of the layout this code writes (tableTakesDirectChunks): each chunk that
    // holds wanted rows is read raw and inflated only up to its last wanted row. False (rows untouched or
    // partly written) when the table or a chunk is not of that layout or a chunk's stream is malformed: the
    // library's own read then answers. `sortedIndices` are ascending, unique and below numRecords.
    bool _readRowsByChunk(const std::vector<hsize_t>& sortedIndices, TMolData* sortedRows);
    bool _canWriteSerializedMolIdToIndexMap() const;
    void _invalidateSerializedMolIdToIndexMap();
    bool _loadMolIdToIndexMapFromH5();
    bool _writeMolIdToIndexMapToH5(const std::vector<std::string>& repeated);
    // row_removal.cpp: the two halves of removeRows.
    void _removeTableRows(const std::vector<uint64_t>& sorted);
    void _reindexAfterRemoval(const std::vector<uint64_t>& sorted);
};
