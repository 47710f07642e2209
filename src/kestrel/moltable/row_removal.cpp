// Removing rows from the molecule table: the rows after the first removed one move up, the table shrinks,
// and the ID index follows. Rows point at records (bin and word position), never the other way round, so only
// the ID index refers to row numbers: it is shifted in memory and written again.
#include <hdf5.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/h5_access.h"
#include "../utils/h5_handle.h"
#include "MolDataTable.h"
#include "zero_run_deflate.h"

namespace {

// The table is rewritten through a buffer of this many rows (about 18 MB), a whole number of its chunks.
const uint64_t kSliceRows = 16000;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

// Removes the rows `sorted` (ascending, unique, all below numRecords) from the table: every row after the
// first of them moves up over the gaps, slice by slice, and the table shrinks to the rows that remain.
//
// The rewrite starts at the chunk that holds the first deleted row, so every chunk it writes is whole but the
// last. In a table of the layout appends write directly (moltable/chunk_append.cpp) those go in as zero-run
// streams through H5Dwrite_chunk, as an append's do, instead of through the library's deflate. A chunk is
// written only once every row it replaces has been read: a row never moves down.
void MolDataTable::_removeTableRows(const std::vector<uint64_t>& sorted) {
    const char* name = MolDataTable::table_name;
    const uint64_t total = numRecords_;
    const uint64_t chunk = std::max<uint64_t>(chunkSize_, 1);
    const uint64_t start = sorted.front() / chunk * chunk;
    const uint64_t slice = std::min<uint64_t>(kSliceRows, total - start);
    utils::DataSetHandle data(H5Dopen2(_groupId(), name, H5P_DEFAULT));
    if (!data) throw std::runtime_error(std::string("cannot open \"") + name + "\": " + utils::takeHdf5ErrorStack());
    const bool direct = !utils::compactRecordStorage() && tableTakesDirectChunks(data.get());
    H5Eclear2(H5E_DEFAULT);
    // Rows read, then the rows kept that are not written yet (fewer than a chunk between slices).
    std::unique_ptr<TMolData, FreeDeleter> in(static_cast<TMolData*>(std::calloc(slice, sizeof(TMolData))));
    std::unique_ptr<TMolData, FreeDeleter> out(
        static_cast<TMolData*>(std::calloc(slice + chunk, sizeof(TMolData))));
    if (!in || !out) throw std::bad_alloc();
    std::vector<unsigned char> stream;
    auto writeRows = [&](uint64_t at, const TMolData* rows, uint64_t n) {
        if (n == 0) return;
        if (direct && n == chunk) {
            moltable::zeroRunDeflate(reinterpret_cast<const unsigned char*>(rows), (size_t)(n * sizeof(TMolData)),
                                     stream);
            const hsize_t offset[1] = {(hsize_t)at};
            if (H5Dwrite_chunk(data.get(), H5P_DEFAULT, 0, offset, stream.size(), stream.data()) >= 0) return;
        } else if (H5TBwrite_records(_groupId(), name, at, n, recordSize_, fieldOffsets,
                                     fieldSizes, rows) >= 0) {
            return;
        }
        throw std::runtime_error("cannot write rows " + std::to_string(at) + " to " + std::to_string(at + n - 1) +
                                 " of \"" + name + "\": " + utils::takeHdf5ErrorStack());
    };
    uint64_t write = start, pending = 0;
    size_t next = (size_t)(std::lower_bound(sorted.begin(), sorted.end(), start) - sorted.begin());
    for (uint64_t read = start; read < total;) {
        const uint64_t n = std::min<uint64_t>(slice, total - read);
        if (H5TBread_records(_groupId(), name, read, n, recordSize_, fieldOffsets, fieldSizes,
                             in.get()) < 0)
            throw std::runtime_error("cannot read rows " + std::to_string(read) + " to " +
                                     std::to_string(read + n - 1) + " of \"" + name + "\": " +
                                     utils::takeHdf5ErrorStack());
        for (uint64_t i = 0; i < n; ++i) {
            if (next < sorted.size() && sorted[next] == read + i) {
                ++next;
                continue;
            }
            std::memcpy(out.get() + pending++, in.get() + i, sizeof(TMolData));
        }
        read += n;
        uint64_t done = 0;
        for (; pending - done >= chunk; done += chunk, write += chunk) writeRows(write, out.get() + done, chunk);
        if (done > 0) std::memmove(out.get(), out.get() + done, (size_t)(pending - done) * sizeof(TMolData));
        pending -= done;
    }
    writeRows(write, out.get(), pending);
    write += pending;
    const hsize_t size[1] = {write};
    if (H5Dset_extent(data.get(), size) < 0)
        throw std::runtime_error(std::string("cannot shrink \"") + name + "\" to " + std::to_string(write) +
                                 " rows: " + utils::takeHdf5ErrorStack());
    numRecords_ = write;
}

// The ID index after the rows `sorted` went: their entries go, every other row number drops by the deleted
// rows before it. Stored again for the next opener; rebuilt from the table when the map cannot describe it
// one entry per row (a table in which an ID repeats).
void MolDataTable::_reindexAfterRemoval(const std::vector<uint64_t>& sorted) {
    auto& map = molIdToIndexMap;
    for (auto it = map.begin(); it != map.end();) {
        auto at = std::lower_bound(sorted.begin(), sorted.end(), it->second);
        if (at != sorted.end() && *at == it->second) {
            it = map.erase(it);
        } else {
            it->second -= (uint64_t)(at - sorted.begin());
            ++it;
        }
    }
    _invalidateSerializedMolIdToIndexMap();
    if (map.size() == numRecords_) {
        _writeMolIdToIndexMapToH5({});
    } else {
        map.clear();
        molIdToIndexMapBuilt = false;
        buildMolIdToIndexMap();
    }
}

void MolDataTable::removeRows(const std::vector<uint64_t>& sortedRows) {
    if (sortedRows.empty()) return;
    _removeTableRows(sortedRows);
    _reindexAfterRemoval(sortedRows);
}
