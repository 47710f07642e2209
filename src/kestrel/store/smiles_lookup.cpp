/*
 * Answers SMILES for a batch of IDs from the file under the HDF5 lock: IDs are mapped to table
 * rows, each distinct row is read once, every row read must carry the ID that led to it and pass
 * the row checks, and only then are SMILES copied out.
 */
#include "smiles_lookup.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "../utils/h5_access.h"
#include "../utils/h5_checks.h"
#include "../utils/h5_names.h"
#include "row_checks.h"

void lookupSmilesForIds(FingerprintStore& store, const std::vector<std::string>& ids, std::vector<std::string>& smiles,
                        std::vector<bool>& found) {
    utils::H5Lock lock;
    store.requireOpen("get_smiles_for_ids");
    // Outputs are sized and cleared first, so an empty list or no known ID still returns all-false
    // results.
    smiles.assign(ids.size(), std::string());
    found.assign(ids.size(), false);
    if (ids.empty()) return;
    MolDataTable& table = *store.table();

    // Each row once: slot[i] is the position of ids[i]'s row in `rows`, or -1.
    std::vector<uint64_t> rows;
    std::unordered_map<uint64_t, size_t> rowSlot;
    std::vector<long long> slot(ids.size(), -1);
    for (size_t i = 0; i < ids.size(); ++i) {
        uint64_t row = 0;
        if (!table.findRow(ids[i], &row)) continue;
        // Duplicate IDs, e.g. two equal entries, share one slot and one read.
        auto ins = rowSlot.emplace(row, rows.size());
        if (ins.second) rows.push_back(row);
        slot[i] = (long long)ins.first->second;
    }
    if (rows.empty()) return;
    std::vector<TMolData> data(rows.size());
    table.readRowsAtIndices(rows, data.data());
    // A row read for an ID must carry that ID, and agree with its bin's record.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (slot[i] < 0) continue;
        const TMolData& row = data[(size_t)slot[i]];
        // Fields may fill their whole array unterminated, so lengths come from strnlen bounded by
        // the field size.
        if (strnlen(row.ID, sizeof(row.ID)) != ids[i].size() || ids[i].compare(0, ids[i].size(), row.ID, ids[i].size()) != 0)
            throw std::runtime_error(names::inconsistentMessage(
                "\"" + std::string(names::molIdIndexTable) + "\"",
                "it sends ID '" + utils::printable(ids[i]) + "' to row " + std::to_string(rows[(size_t)slot[i]]) +
                    ", which holds ID '" + utils::printable(std::string(row.ID, strnlen(row.ID, sizeof(row.ID)))) +
                    "'"));
    }
    // Any failing row throws before any SMILES or found flag is set.
    TableRowChecker(store).checkAll(data.data(), rows.data(), rows.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (slot[i] < 0) continue;
        const TMolData& row = data[(size_t)slot[i]];
        smiles[i].assign(row.SMILES, strnlen(row.SMILES, sizeof(row.SMILES)));
        found[i] = true;
    }
}
