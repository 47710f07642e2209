// The molecule data table ("MoleculeDataTable") and the molecule-ID index built over it.
//
// Every Table API call goes through the group the store handed us (its root group). The store keeps that group
// open for as long as it lets anything call into this object; once the store is closed only the plain counts
// are read.
#include "../utils/output.h"
#include "MolDataTable.h"

#include <hdf5_hl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>

#include "../utils/h5_access.h"
#include "../utils/h5_checks.h"

namespace {

// The scan reads the table in slices of at most this many rows through one reused buffer.
const uint64_t kScanSliceRows = 1000000;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

template <typename T>
std::unique_ptr<T, FreeDeleter> callocOrThrow(size_t count) {
    T* p = static_cast<T*>(calloc(count == 0 ? 1 : count, sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T, FreeDeleter>(p);
}

// The ID text of a fixed 64-byte field: its bytes up to the first NUL.
inline std::string idText(const char* field) { return std::string(field, strnlen(field, 64)); }

// The stored index has the same two fields in memory and in the file.
const size_t kIndexOffsets[2] = {offsetof(TMolIdIndex, ID), offsetof(TMolIdIndex, index)};
const size_t kIndexSizes[2] = {sizeof(((TMolIdIndex*)nullptr)->ID), sizeof(((TMolIdIndex*)nullptr)->index)};
const char* kIndexFieldNames[2] = {"ID", "index"};

const std::vector<utils::FieldSpec> kTableFields = {
    {"ID", H5T_STRING, 64}, {"popcount", H5T_INTEGER, 4}, {"fpIndex", H5T_INTEGER, 8}, {"SMILES", H5T_STRING, 1024}};
const std::vector<utils::FieldSpec> kIndexFields = {{"ID", H5T_STRING, 64}, {"index", H5T_INTEGER, 8}};

// Opens the table `name`; anything but a dataset in its place is refused by name.
utils::DataSetHandle openTable(hid_t groupId, const char* name) {
    H5O_info_t info;
    if (H5Oget_info_by_name2(groupId, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 || info.type != H5O_TYPE_DATASET)
        throw std::runtime_error(names::inconsistentMessage(std::string("\"") + name + "\"", "it is not a dataset"));
    utils::DataSetHandle ds(H5Dopen2(groupId, name, H5P_DEFAULT));
    if (!ds) throw std::runtime_error(names::inconsistentMessage(std::string("\"") + name + "\"", "it cannot be opened"));
    return ds;
}

}  // namespace

MolDataTable::MolDataTable(hid_t group_, bool exists, const std::string& mode_)
    : tableExists_(exists),
      mode(mode_),
      group(group_),
      recordSize_(sizeof(TMolData)),
      fieldOffsets{offsetof(TMolData, ID), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                   offsetof(TMolData, SMILES)},
      fieldSizes{sizeof(((TMolData*)nullptr)->ID), sizeof(((TMolData*)nullptr)->popcount),
                 sizeof(((TMolData*)nullptr)->fpIndex), sizeof(((TMolData*)nullptr)->SMILES)},
      fieldNames{"ID", "popcount", "fpIndex", "SMILES"},
      chunkSize_(1000),
      compress(1),
      molIdToIndexMapBuilt(false),
      numRecords_(0) {
    utils::H5Lock lock;
    molIdToIndexMap.max_load_factor(1.0f);
    _setupDataTypes();
    // The row count sizes every later read of the table: it comes from a table whose layout was checked
    // (the Table API must never meet an object of another rank or row type).
    if (tableExists_) numRecords_ = utils::checkedTableRows(openTable(_groupId(), table_name).get(), kTableFields);
}

MolDataTable::~MolDataTable() {
    utils::H5Lock lock;  // the type owners close their types with the library lock held
    idStrType.reset();
    smilesStrType.reset();
}

std::array<hid_t, 4> MolDataTable::_fieldTypes() const {
    return {idStrType.get(), H5T_NATIVE_INT, H5T_NATIVE_HSIZE, smilesStrType.get()};
}

utils::DataSetHandle MolDataTable::openDataSet() const {
    utils::H5Lock lock;
    return utils::DataSetHandle(H5Dopen2(_groupId(), table_name, H5P_DEFAULT));
}

utils::DataTypeHandle MolDataTable::rowType() const {
    utils::H5Lock lock;
    utils::DataTypeHandle type(H5Tcreate(H5T_COMPOUND, recordSize_));
    const std::array<hid_t, 4> fieldTypes = _fieldTypes();
    for (int f = 0; type && f < 4; ++f)
        if (H5Tinsert(type.get(), fieldNames[f], fieldOffsets[f], fieldTypes[f]) < 0) type.reset();
    return type;
}

bool MolDataTable::findRow(const std::string& id, uint64_t* row) {
    if (!molIdToIndexMapBuilt) buildMolIdToIndexMap();
    auto it = molIdToIndexMap.find(id);
    if (it == molIdToIndexMap.end()) return false;
    *row = it->second;
    return true;
}

void MolDataTable::_setupDataTypes() {
    utils::H5Lock lock;
    // Owned from the moment they exist: a constructor that throws after this point still closes them.
    idStrType = utils::DataTypeHandle(H5Tcopy(H5T_C_S1));
    smilesStrType = utils::DataTypeHandle(H5Tcopy(H5T_C_S1));
    if (!idStrType || !smilesStrType || H5Tset_size(idStrType.get(), fieldSizes[0]) < 0 ||
        H5Tset_size(smilesStrType.get(), fieldSizes[3]) < 0)
        throw std::runtime_error("cannot create the string types of \"MoleculeDataTable\"");
}

void MolDataTable::_createTable(TMolData* rows, int count) {
    utils::H5Lock lock;
    const std::array<hid_t, 4> fieldTypes = _fieldTypes();
    herr_t status = H5TBmake_table(table_name, _groupId(), table_name, 4, (hsize_t)count, recordSize_, fieldNames,
                                   fieldOffsets, fieldTypes.data(), chunkSize_, nullptr, compress, rows);
    if (status >= 0) tableExists_ = true;
}

bool MolDataTable::append(TMolData* rows, int count, const std::vector<std::vector<unsigned char>>* streams) {
    utils::H5Lock lock;
    if (count <= 0) return true;
    // A new table is made empty, so that its first whole chunks can go the direct way too.
    if (!tableExists_) _createTable(rows, 0);
    if (!tableExists_) {
        _createTable(rows, count);
        if (!tableExists_) return false;
        _appended(count);
        return true;
    }
    const uint64_t direct = _appendWholeChunks(rows, (uint64_t)count, streams);
    if (direct == UINT64_MAX) return false;
    if (direct > 0) _appended(direct);
    const uint64_t rest = (uint64_t)count - direct;
    if (rest > 0) {
        herr_t status = H5TBappend_records(_groupId(), table_name, (hsize_t)rest, recordSize_, fieldOffsets, fieldSizes,
                                           rows + direct);
        if (status < 0) return false;
        _appended(rest);
    }
    return true;
}

void MolDataTable::setIdLimit(int molIdMaxLength, uint64_t molIdOffset) {
    size_t limit = molIdMaxLength < 0 ? 0 : (size_t)molIdMaxLength;
    if (molIdOffset >= 1 && molIdOffset * 8 - 1 < limit) limit = (size_t)(molIdOffset * 8 - 1);
    maxIdBytes_ = std::min<size_t>(limit, sizeof(((TMolData*)nullptr)->ID) - 1);
}

void MolDataTable::_appended(uint64_t rows) {
    numRecords_ += rows;
    if (!molIdToIndexMap.empty()) molIdToIndexMap.clear();
    if (molIdToIndexMapBuilt) {
        molIdToIndexMapBuilt = false;
        _invalidateSerializedMolIdToIndexMap();
    }
}

std::vector<uint64_t> MolDataTable::getIndexOfMolDataFromID(std::string id) {
    utils::H5Lock lock;
    buildMolIdToIndexMap();
    auto it = molIdToIndexMap.find(id);
    if (it != molIdToIndexMap.end()) return {it->second};
    utils::err() << "Molecule id '" << id << "' not found in molecule data table" << std::endl;
    return {};
}

// A failed read or write of a row that the index says exists means a broken file: it is reported rather than
// leaving the caller a zero-filled record that would read as "no such molecule".
bool MolDataTable::getMolDataFromId(std::string id, TMolData* out, uint64_t* rowIndex) {
    utils::H5Lock lock;
    std::vector<uint64_t> index = getIndexOfMolDataFromID(id);
    if (index.empty()) return false;
    if (H5TBread_records(_groupId(), table_name, index[0], 1, recordSize_, fieldOffsets, fieldSizes, out) < 0)
        throw std::runtime_error("cannot read row " + std::to_string(index[0]) + " of \"MoleculeDataTable\"");
    if (idText(out->ID) != id)
        throw std::runtime_error(names::inconsistentMessage(
            std::string("\"") + mol_id_index_table_name + "\"",
            "it sends ID '" + utils::printable(id) + "' to row " + std::to_string(index[0]) + ", which holds ID '" +
                utils::printable(idText(out->ID)) + "'"));
    if (rowIndex != nullptr) *rowIndex = index[0];
    return true;
}

void MolDataTable::replaceMolDataForId(std::string id, TMolData* row) {
    utils::H5Lock lock;
    std::vector<uint64_t> index = getIndexOfMolDataFromID(id);
    if (index.empty()) return;
    herr_t status = H5TBwrite_records(_groupId(), table_name, index[0], 1, recordSize_, fieldOffsets, fieldSizes, row);
    // The row's ID may have changed: the map and any stored copy no longer describe the table.
    if (!molIdToIndexMap.empty()) molIdToIndexMap.clear();
    molIdToIndexMapBuilt = false;
    if (_canWriteSerializedMolIdToIndexMap() && utils::linkExists(group, mol_id_index_table_name))
        H5Ldelete(_groupId(), mol_id_index_table_name, H5P_DEFAULT);
    if (status < 0)
        throw std::runtime_error("cannot write row " + std::to_string(index[0]) + " of \"MoleculeDataTable\"");
}

void MolDataTable::replaceMolDataAtIndex(uint64_t index, TMolData* row) {
    utils::H5Lock lock;
    if (index >= numRecords_)
        throw std::invalid_argument("row index " + std::to_string(index) + " is outside \"MoleculeDataTable\" of " +
                                    std::to_string(numRecords_) + " rows");
    if (H5TBwrite_records(_groupId(), table_name, index, 1, recordSize_, fieldOffsets, fieldSizes, row) < 0)
        throw std::runtime_error("cannot write row " + std::to_string(index) + " of \"MoleculeDataTable\"");
    // The map stays valid (same ID, same row), but a stored copy is dropped as after every replace.
    if (_canWriteSerializedMolIdToIndexMap() && utils::linkExists(group, mol_id_index_table_name))
        H5Ldelete(_groupId(), mol_id_index_table_name, H5P_DEFAULT);
}

std::string MolDataTable::idTooLong(uint64_t row, const char* field) const {
    const size_t length = strnlen(field, 64);
    return "row " + std::to_string(row) +
           (length == 64 ? std::string(" has no terminating zero in its ID field")
                         : " holds an ID of " + std::to_string(length) + " bytes, but IDs of this store have at most " +
                               std::to_string(maxIdBytes_));
}

bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const { return mode == "w" || mode == "a"; }

void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    utils::H5Lock lock;
    if (_canWriteSerializedMolIdToIndexMap() && utils::linkExists(group, mol_id_index_table_name))
        H5Ldelete(_groupId(), mol_id_index_table_name, H5P_DEFAULT);
}

void MolDataTable::buildMolIdToIndexMap() {
    utils::H5Lock lock;
    if (molIdToIndexMapBuilt) return;
    if (_loadMolIdToIndexMapFromH5()) {
        molIdToIndexMapBuilt = true;
        return;
    }
    utils::out() << " Building map for molecule Id to index in molecule data table..." << std::endl;
    molIdToIndexMap.clear();
    molIdToIndexMap.reserve(numRecords_);
    std::vector<std::string> repeated;  // one entry per row whose ID an earlier row already has
    // A small table needs no million-row buffer (1.1 GB).
    const uint64_t sliceRows = std::min<uint64_t>(numRecords_, kScanSliceRows);
    auto buffer = callocOrThrow<TMolData>(sliceRows);
    for (uint64_t start = 0; start < numRecords_; start += kScanSliceRows) {
        const uint64_t n = std::min<uint64_t>(kScanSliceRows, numRecords_ - start);
        if (H5TBread_records(_groupId(), table_name, start, n, recordSize_, fieldOffsets, fieldSizes, buffer.get()) <
            0) {
            // A map built from a slice that was never read would send lookups to wrong rows.
            molIdToIndexMap.clear();
            throw std::runtime_error("cannot read rows " + std::to_string(start) + " to " +
                                     std::to_string(start + n - 1) + " of \"MoleculeDataTable\"");
        }
        for (uint64_t i = 0; i < n; ++i) {
            // A row whose ID is longer than any added (or has no terminating zero) holds no ID that was added.
            if (strnlen(buffer.get()[i].ID, sizeof(buffer.get()[i].ID)) > maxIdBytes_) {
                molIdToIndexMap.clear();
                throw std::runtime_error(names::inconsistentMessage(
                    std::string("\"") + table_name + "\"", idTooLong(start + i, buffer.get()[i].ID)));
            }
            auto placed = molIdToIndexMap.insert_or_assign(idText(buffer.get()[i].ID), start + i);
            if (!placed.second) repeated.push_back(placed.first->first);  // the later row wins
        }
    }
    buffer.reset();
    molIdToIndexMapBuilt = true;
    _writeMolIdToIndexMapToH5(repeated);
    utils::out() << " ... finished building map." << std::endl;
}

bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    utils::H5Lock lock;
    if (numRecords_ == 0) {
        molIdToIndexMap.clear();
        return true;
    }
    if (!utils::linkExists(group, mol_id_index_table_name)) return false;
    // A copy of another layout or length is not used (the table is scanned instead, and a writable store
    // replaces the copy).
    hsize_t nrecords = 0;
    try {
        nrecords = utils::checkedTableRows(openTable(_groupId(), mol_id_index_table_name).get(), kIndexFields);
    } catch (const std::runtime_error&) {
        return false;
    }
    if (nrecords != numRecords_) return false;
    auto buffer = callocOrThrow<TMolIdIndex>(nrecords);
    if (H5TBread_records(_groupId(), mol_id_index_table_name, 0, nrecords, sizeof(TMolIdIndex), kIndexOffsets,
                         kIndexSizes, buffer.get()) < 0)
        return false;
    // A row index outside the table cannot come from a scan of this table: do not trust such a copy.
    for (hsize_t i = 0; i < nrecords; ++i)
        if (buffer.get()[i].index >= numRecords_) return false;
    // An ID longer than any added (or without its terminating zero) is damage in a copy of the right layout
    // and length: the ID it stood for would read as not stored.
    for (hsize_t i = 0; i < nrecords; ++i)
        if (strnlen(buffer.get()[i].ID, sizeof(buffer.get()[i].ID)) > maxIdBytes_)
            throw std::runtime_error(names::inconsistentMessage(
                std::string("\"") + mol_id_index_table_name + "\"", idTooLong(i, buffer.get()[i].ID)));
    molIdToIndexMap.clear();
    molIdToIndexMap.reserve(nrecords);
    for (hsize_t i = 0; i < nrecords; ++i) {
        // A repeated ID is saved once per occurrence, always with the one row it resolves to.
        auto placed = molIdToIndexMap.emplace(idText(buffer.get()[i].ID), buffer.get()[i].index);
        if (!placed.second && placed.first->second != buffer.get()[i].index) {
            const std::string id = placed.first->first;
            molIdToIndexMap.clear();
            throw std::runtime_error(names::inconsistentMessage(
                std::string("\"") + mol_id_index_table_name + "\"",
                "ID '" + utils::printable(id) + "' is listed with two rows of \"" + table_name + "\""));
        }
    }
    return true;
}

bool MolDataTable::_writeMolIdToIndexMapToH5(const std::vector<std::string>& repeated) {
    utils::H5Lock lock;
    if (!_canWriteSerializedMolIdToIndexMap()) return false;
    if (molIdToIndexMap.empty()) return true;
    if (utils::linkExists(group, mol_id_index_table_name)) H5Ldelete(_groupId(), mol_id_index_table_name, H5P_DEFAULT);
    // One row per table row, so that the copy is trusted (same length as the table) by the next opener even
    // when IDs repeat: a repeated ID appears once per occurrence, each time with the row it resolves to.
    const size_t n = molIdToIndexMap.size() + repeated.size();
    auto buffer = callocOrThrow<TMolIdIndex>(n);
    size_t i = 0;
    auto put = [&](const std::string& id, uint64_t index) {
        TMolIdIndex& rec = buffer.get()[i++];
        std::memcpy(rec.ID, id.data(), std::min<size_t>(id.size(), sizeof(rec.ID) - 1));
        rec.index = index;
    };
    for (const auto& entry : molIdToIndexMap) put(entry.first, entry.second);
    for (const std::string& id : repeated) put(id, molIdToIndexMap.at(id));
    utils::DataTypeHandle idType(H5Tcopy(H5T_C_S1));
    if (!idType || H5Tset_size(idType.get(), kIndexSizes[0]) < 0) return false;
    const hid_t types[2] = {idType.get(), H5T_NATIVE_UINT64};
    herr_t status = H5TBmake_table(mol_id_index_table_name, _groupId(), mol_id_index_table_name, 2, (hsize_t)n,
                                   sizeof(TMolIdIndex), kIndexFieldNames, kIndexOffsets, types, chunkSize_, nullptr,
                                   compress, buffer.get());
    return status >= 0;
}
