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
// - Rows: the rows after the first deleted one move up, and the table shrinks (MolDataTable::removeRows).
// - Unknown IDs (and IDs given more than once) are not an error: each unknown ID is returned once, in the
//   order given, and a call in which no ID is stored writes nothing.
#include <hdf5.h>
#include <hdf5.h>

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

#include "../utils/h5_access.h"
#include "../utils/h5_handle.h"
#include "../utils/h5_names.h"
#include "../utils/output.h"
#include "FingerprintStore.h"
#include "row_checks.h"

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
        for (const std::string& id : ids) {
            if (!seen.insert(id).second) continue;
            uint64_t row = 0;
            if (table.numRecords() > 0 && table.findRow(id, &row))
                rows.push_back(row);
            else
                unknown.push_back(id);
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
        const utils::GroupHandle bins = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
        std::set<int> touched;
        std::vector<uint64> zeros;
        for (const auto& bin : byBin) {
            const utils::GroupHandle group = utils::createOrOpenGroup(bins.get(), _getPopCountGroupName(bin.first));
            zeros.assign(bin.second.size() * CFPSize, 0);
            if (!utils::writeRecordsAtPositions(group.get(), names::cfpData, bin.second, CFPSize, zeros.data()))
                throw std::runtime_error(names::missingPathMessage(popCountBinsName + "/" +
                                                                   _getPopCountGroupName(bin.first) + "/" +
                                                                   names::cfpData));
            // Records of bin 0 (no bit set) are never clustered.
            if (bin.first != 0) touched.insert(bin.first);
        }

        table.removeRows(rows);

        if (clusterer != nullptr)
            clusterer->performInnerClusteringAfterUpdate(touched);
        else
            utils::out() << "Inner clustering not allowed!" << std::endl;
    });
    return unknown;
}
