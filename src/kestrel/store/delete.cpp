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
void removeRows(MolDataTable& table, const std::vector<uint64_t>& sorted) {
    const uint64_t total = table.numRecords;
    const uint64_t first = sorted.front();
    const uint64_t slice = std::min<uint64_t>(kSliceRows, total - first);
    std::unique_ptr<TMolData, FreeDeleter> buffer(static_cast<TMolData*>(std::calloc(slice, sizeof(TMolData))));
    if (!buffer) throw std::bad_alloc();
    const char* name = MolDataTable::table_name;
    uint64_t write = first;
    size_t next = 0;  // the next deleted row in `sorted`
    for (uint64_t read = first; read < total;) {
        const uint64_t n = std::min<uint64_t>(slice, total - read);
        if (H5TBread_records(table.groupId, name, read, n, table.recordSize, table.fieldOffsets, table.fieldSizes,
                             buffer.get()) < 0)
            throw std::runtime_error("cannot read rows " + std::to_string(read) + " to " +
                                     std::to_string(read + n - 1) + " of \"" + name + "\": " +
                                     utils::takeHdf5ErrorStack());
        uint64_t kept = 0;
        for (uint64_t i = 0; i < n; ++i) {
            if (next < sorted.size() && sorted[next] == read + i) {
                ++next;
                continue;
            }
            if (kept != i) std::memcpy(buffer.get() + kept, buffer.get() + i, sizeof(TMolData));
            ++kept;
        }
        // Never ahead of `read`: the rows written over were read (and kept or dropped) already.
        if (kept > 0 && H5TBwrite_records(table.groupId, name, write, kept, table.recordSize, table.fieldOffsets,
                                          table.fieldSizes, buffer.get()) < 0)
            throw std::runtime_error("cannot write rows " + std::to_string(write) + " to " +
                                     std::to_string(write + kept - 1) + " of \"" + name + "\": " +
                                     utils::takeHdf5ErrorStack());
        write += kept;
        read += n;
    }
    utils::DataSetHandle data(H5Dopen2(table.groupId, name, H5P_DEFAULT));
    const hsize_t size[1] = {write};
    if (!data || H5Dset_extent(data.get(), size) < 0)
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
