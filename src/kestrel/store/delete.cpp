// Deleting stored molecules by ID.
//
// One transaction: the molecules' records are cleared, their rows leave "MoleculeDataTable", the ID index is
// rewritten for the rows that remain, and every bin that lost a record is clustered again. A kill at any
// point leaves the file as before the call or after it (the journal rolls a half-done delete back).
//
// - Records: a deleted molecule's record is overwritten with zeros, ID words included. Clustering and
//   loading skip a record whose popcount word is 0 (as they skip a record an update vacated), the position
//   is never handed out again, and the deleted ID is no longer in the bin. A bin that loses every record
//   stays listed in "popCountArray" with its cleared records and no clusters; loading and searching take such
//   a bin as they take one that an update emptied.
// - Rows: the rows after the first deleted one move up, and the table shrinks. Rows point at records (bin
//   and word position), never the other way round, so only the ID index refers to row numbers: it is
//   shifted in memory and written again.
// - Unknown IDs (and IDs given more than once) are not an error: each unknown ID is returned once, in the
//   order given, and a call in which no ID is stored writes nothing.
#include <H5Cpp.h>
#include <hdf5.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "../clustering/InnerClusteringAgent.h"
#include "../moltable/zero_run_deflate.h"
#include "../utils/h5_access.h"
#include "../utils/h5_handle.h"
#include "../utils/h5_names.h"
#include "../utils/output.h"
#include "FingerprintStore.h"
#include "row_checks.h"

namespace {

// The table is rewritten through a buffer of this many rows (about 18 MB), a whole number of its chunks.
const uint64_t kSliceRows = 16000;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Removes the rows `sorted` (ascending, unique, all below numRecords) from the table: every row after the
// first of them moves up over the gaps, slice by slice, and the table shrinks to the rows that remain.
//
// The rewrite starts at the chunk that holds the first deleted row, so every chunk it writes is whole but the
// last. In a table of the layout appends write directly (moltable/chunk_append.cpp) those go in as zero-run
// streams through H5Dwrite_chunk, as an append's do, instead of through the library's deflate. A chunk is
// written only once every row it replaces has been read: a row never moves down.
void removeRows(MolDataTable& table, const std::vector<uint64_t>& sorted) {
    const char* name = MolDataTable::table_name;
    const uint64_t total = table.numRecords;
    const uint64_t chunk = std::max<uint64_t>(table.chunkSize, 1);
    const uint64_t start = sorted.front() / chunk * chunk;
    const uint64_t slice = std::min<uint64_t>(kSliceRows, total - start);
    utils::DataSetHandle data(H5Dopen2(table.groupId, name, H5P_DEFAULT));
    if (!data) throw std::runtime_error(std::string("cannot open \"") + name + "\": " + utils::takeHdf5ErrorStack());
    const bool direct = !utils::compactRecordStorage() && table._tableTakesDirectChunks(data.get());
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
        } else if (H5TBwrite_records(table.groupId, name, at, n, table.recordSize, table.fieldOffsets,
                                     table.fieldSizes, rows) >= 0) {
            return;
        }
        throw std::runtime_error("cannot write rows " + std::to_string(at) + " to " + std::to_string(at + n - 1) +
                                 " of \"" + name + "\": " + utils::takeHdf5ErrorStack());
    };
    uint64_t write = start, pending = 0;
    size_t next = (size_t)(std::lower_bound(sorted.begin(), sorted.end(), start) - sorted.begin());
    for (uint64_t read = start; read < total;) {
        const uint64_t n = std::min<uint64_t>(slice, total - read);
        if (H5TBread_records(table.groupId, name, read, n, table.recordSize, table.fieldOffsets, table.fieldSizes,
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
    table.numRecords = write;
}

// The ID index after the rows `sorted` went: their entries go, every other row number drops by the deleted
// rows before it. Stored again for the next opener; rebuilt from the table when the map cannot describe it
// one entry per row (a table in which an ID repeats).
void reindex(MolDataTable& table, const std::vector<uint64_t>& sorted) {
    auto& map = table.molIdToIndexMap;
    for (auto it = map.begin(); it != map.end();) {
        auto at = std::lower_bound(sorted.begin(), sorted.end(), it->second);
        if (at != sorted.end() && *at == it->second) {
            it = map.erase(it);
        } else {
            it->second -= (uint64_t)(at - sorted.begin());
            ++it;
        }
    }
    table._invalidateSerializedMolIdToIndexMap();
    if (map.size() == table.numRecords) {
        table._writeMolIdToIndexMapToH5({});
    } else {
        map.clear();
        table.molIdToIndexMapBuilt = false;
        table.buildMolIdToIndexMap();
    }
}

}  // namespace

std::vector<std::string> FingerprintStore::deleteMolecules(const std::vector<std::string>& ids) {
    utils::H5Lock lock;
    requireOpen("delete_molecules");
    if (!(mode == "w" || mode == "a"))
        throw std::runtime_error("delete_molecules: " + filename + " is open for reading only (mode '" + mode + "')");
    std::vector<std::string> unknown;
    _inTransaction("delete_molecules", [&] {
        unknown.clear();
        MolDataTable& table = *molDataTable;
        std::vector<uint64_t> rows;
        std::unordered_set<std::string> seen;
        if (table.numRecords > 0) table.buildMolIdToIndexMap();
        for (const std::string& id : ids) {
            if (!seen.insert(id).second) continue;
            auto it = table.numRecords > 0 ? table.molIdToIndexMap.find(id) : table.molIdToIndexMap.end();
            if (it == table.molIdToIndexMap.end())
                unknown.push_back(id);
            else
                rows.push_back(it->second);
        }
        if (rows.empty()) return;
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

        // Every row must describe its record (bin, position, ID words) before anything is written: a broken
        // file is reported rather than clearing some other molecule's record.
        std::vector<TMolData> found(rows.size());
        table.readRowsAtIndices(rows, found.data());
        TableRowChecker(*this).checkAll(found.data(), rows.data(), rows.size());

        // Records, one write per bin.
        std::map<int, std::vector<uint64>> byBin;
        for (const TMolData& row : found) byBin[row.popcount].push_back(row.fpIndex);
        std::vector<TMolData>().swap(found);
        std::unique_ptr<H5::Group> bins(utils::createOrOpenGroup(rootGroup.get(), popCountBinsName));
        std::set<int> touched;
        std::vector<uint64> zeros;
        for (const auto& bin : byBin) {
            std::unique_ptr<H5::Group> group(utils::createOrOpenGroup(bins.get(), _getPopCountGroupName(bin.first)));
            zeros.assign(bin.second.size() * CFPSize, 0);
            if (!utils::writeRecordsAtPositions(group.get(), names::cfpData, bin.second, CFPSize, zeros.data()))
                throw std::runtime_error(names::missingPathMessage(popCountBinsName + "/" +
                                                                   _getPopCountGroupName(bin.first) + "/" +
                                                                   names::cfpData));
            // Records of bin 0 (no bit set) are never clustered.
            if (bin.first != 0) touched.insert(bin.first);
        }

        removeRows(table, rows);
        reindex(table, rows);

        if (innerClusteringAgent != nullptr)
            innerClusteringAgent->performInnerClusteringAfterUpdate(touched);
        else
            utils::out() << "Inner clustering not allowed!" << std::endl;
    });
    return unknown;
}
