// Reading and rewriting many rows of "MoleculeDataTable" at once.
//
// The table is chunked by 1000 rows (1.1 MB) and compressed, and a chunk does not fit the library's default
// 1 MB chunk cache: every single-row Table API call decompresses a whole chunk, and every single-row write
// also recompresses it (milliseconds per row). One point selection over all the rows, in ascending order,
// lets the library visit each chunk once per call.
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/h5_access.h"
#include "../utils/h5_handle.h"
#include "MolDataTable.h"
#include "prefix_inflate.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// Positions of `indices` in ascending index order; rejects repeated and out-of-range indices.
std::vector<size_t> ascendingOrder(const std::vector<uint64_t>& indices, uint64_t numRecords_) {
    std::vector<size_t> order(indices.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return indices[a] < indices[b]; });
    for (size_t j = 0; j < order.size(); ++j) {
        uint64_t index = indices[order[j]];
        if (index >= numRecords_)
            throw std::invalid_argument("row index " + std::to_string(index) + " is outside \"MoleculeDataTable\" of " +
                                        std::to_string(numRecords_) + " rows");
        if (j > 0 && index == indices[order[j - 1]])
            throw std::invalid_argument("row index " + std::to_string(index) + " is given twice");
    }
    return order;
}

hid_t simpleSpace(hsize_t count) { return H5Screate_simple(1, &count, nullptr); }

using utils::DataSetHandle;
using utils::DataSpaceHandle;
using utils::DataTypeHandle;

// Selects the given rows (ascending) in the table's file space and builds the matching memory space and
// the in-memory row type (the TMolData layout; fields are matched to the file's by name).
struct RowSelection {
    DataSetHandle dataset;
    DataSpaceHandle fileSpace, memSpace;
    DataTypeHandle memType;
    RowSelection(const MolDataTable& table, const char* name, const std::vector<hsize_t>& coords)
        : dataset(table.openDataSet()),
          fileSpace(dataset ? H5Dget_space(dataset.get()) : -1),
          memSpace(simpleSpace(coords.size())),
          memType(table.rowType()) {
        if (!dataset || !fileSpace || !memSpace)
            throw std::runtime_error(std::string("cannot open \"") + name + "\"");
        if (!memType) throw std::runtime_error(std::string("cannot build the row type of \"") + name + "\"");
        if (H5Sselect_elements(fileSpace.get(), H5S_SELECT_SET, coords.size(), coords.data()) < 0)
            throw std::runtime_error(std::string("cannot select rows of \"") + name + "\"");
    }
};

}  // namespace

void MolDataTable::readRowsAtIndices(const std::vector<uint64_t>& indices, TMolData* rows) {
    utils::H5Lock lock;
    if (indices.empty()) return;
    std::vector<size_t> order = ascendingOrder(indices, numRecords_);
    std::vector<hsize_t> coords(order.size());
    for (size_t j = 0; j < order.size(); ++j) coords[j] = indices[order[j]];
    std::unique_ptr<TMolData, FreeDeleter> buffer(static_cast<TMolData*>(calloc(order.size(), sizeof(TMolData))));
    if (!buffer) throw std::bad_alloc();
    if (_readRowsByChunk(coords, buffer.get())) {
        for (size_t j = 0; j < order.size(); ++j) rows[order[j]] = buffer.get()[j];
        return;
    }

    RowSelection sel(*this, table_name, coords);
    if (H5Dread(sel.dataset.get(), sel.memType.get(), sel.memSpace.get(), sel.fileSpace.get(), H5P_DEFAULT,
                buffer.get()) < 0)
        throw std::runtime_error("cannot read " + std::to_string(order.size()) + " rows of \"MoleculeDataTable\"");
    for (size_t j = 0; j < order.size(); ++j) rows[order[j]] = buffer.get()[j];
}

bool MolDataTable::_readRowsByChunk(const std::vector<hsize_t>& sortedIndices, TMolData* sortedRows) {
    utils::H5Lock lock;
    if (!tableExists_ || chunkSize_ == 0 || recordSize_ != sizeof(TMolData)) return false;
    utils::DataSetHandle dataset(H5Dopen2(_groupId(), table_name, H5P_DEFAULT));
    if (!dataset.valid() || !tableTakesDirectChunks(dataset.get())) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    // Reused by the calls of this thread: a chunk's rows are written into memory already mapped, not into a
    // fresh 1.1 MB allocation that the system maps and zeroes a page at a time on every call.
    thread_local std::vector<unsigned char> raw;
    thread_local std::unique_ptr<unsigned char[]> inflated;
    thread_local size_t inflatedSize = 0;
    for (size_t j = 0; j < sortedIndices.size();) {
        const hsize_t chunkStart = sortedIndices[j] / chunkSize_ * chunkSize_;
        size_t last = j;  // the last wanted row of this chunk
        while (last + 1 < sortedIndices.size() && sortedIndices[last + 1] < chunkStart + chunkSize_) ++last;
        const size_t want = (size_t)(sortedIndices[last] - chunkStart + 1) * recordSize_;
        const hsize_t offset[1] = {chunkStart};
        hsize_t stored = 0;
        if (H5Dget_chunk_storage_size(dataset.get(), offset, &stored) < 0 || stored == 0 ||
            stored > (hsize_t)chunkSize_ * recordSize_ * 2 + 1024) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        raw.resize((size_t)stored);
        uint32_t filterMask = 0;
        if (H5Dread_chunk(dataset.get(), H5P_DEFAULT, offset, &filterMask, raw.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        const unsigned char* bytes;
        if (filterMask & 1u) {  // stored without its deflate step
            if (raw.size() < want) return false;
            bytes = raw.data();
        } else {
            if (inflatedSize < want) {
                inflated.reset(new unsigned char[want]);  // not zeroed: the inflater writes every byte it hands out
                inflatedSize = want;
            }
            if (!moltable::inflatePrefix(raw.data(), raw.size(), inflated.get(), want)) return false;
            bytes = inflated.get();
        }
        for (; j <= last; ++j)
            std::memcpy(&sortedRows[j], bytes + (size_t)(sortedIndices[j] - chunkStart) * recordSize_, recordSize_);
    }
    return true;
}

void MolDataTable::replaceRowsAtIndices(const std::vector<uint64_t>& indices, const TMolData* rows) {
    utils::H5Lock lock;
    if (indices.empty()) return;
    std::vector<size_t> order = ascendingOrder(indices, numRecords_);
    std::vector<hsize_t> coords(order.size());
    std::unique_ptr<TMolData, FreeDeleter> buffer(static_cast<TMolData*>(malloc(order.size() * sizeof(TMolData))));
    if (!buffer) throw std::bad_alloc();
    for (size_t j = 0; j < order.size(); ++j) {
        coords[j] = indices[order[j]];
        buffer.get()[j] = rows[order[j]];
    }

    RowSelection sel(*this, table_name, coords);
    herr_t status = H5Dwrite(sel.dataset.get(), sel.memType.get(), sel.memSpace.get(), sel.fileSpace.get(),
                             H5P_DEFAULT, buffer.get());
    // Same IDs on the same rows: the map stays valid, but a stored copy is dropped as after every replace.
    if (_canWriteSerializedMolIdToIndexMap() && utils::linkExists(group, mol_id_index_table_name))
        H5Ldelete(_groupId(), mol_id_index_table_name, H5P_DEFAULT);
    if (status < 0)
        throw std::runtime_error("cannot write " + std::to_string(order.size()) + " rows of \"MoleculeDataTable\"");
}
