// Updating stored molecules and looking SMILES up by molecule ID.
//
// An update works in two phases. Phase one writes nothing: it encodes and checks every triple (the append
// pipeline's validation), drops all but the last entry of an ID given more than once, looks every ID up in
// the molecule data table (the ID index is built at most once, here) and checks that every stored row
// points at a record inside its bin's "cfpData" (a broken file fails here, before any write). Phase two
// writes: stored molecules are rewritten in place (their row too when the SMILES changed) or moved, new
// ones are appended as by an append, and every touched bin is clustered again.
//
// A moved molecule's row keeps its ID and its row number, so it is rewritten by row number and the ID index
// stays valid for the rest of the update instead of being rebuilt by a full table scan after every moved
// molecule. Rows and records are read and rewritten in batches (MolDataTable::readRowsAtIndices and
// replaceRowsAtIndices, utils::readRecordsAtPositions and writeRecordsAtPositions per bin): the table is
// compressed in chunks of 1000 rows and "cfpData" is chunked by 1000 records, and access one molecule at a
// time would read (and for a write, write back) a whole chunk per molecule.
#include <hdf5.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "../utils/output.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "FingerprintStore.h"
#include "row_checks.h"

namespace {

const char* const kCfpData = names::cfpData;

// Frees the records' compact fingerprint buffers on every path out of an update.
class MolFpListGuard {
   public:
    explicit MolFpListGuard(std::vector<utils::dt_mol_fp_data>& list) : list_(list) {}
    ~MolFpListGuard() { utils::free_mol_fp_data_list(list_); }
    MolFpListGuard(const MolFpListGuard&) = delete;
    MolFpListGuard& operator=(const MolFpListGuard&) = delete;

   private:
    std::vector<utils::dt_mol_fp_data>& list_;
};

std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The same ID twice in one update list: only the last entry is kept. Resolved as they stand, every entry
// would work from the row as it was before the update, so a later entry would start from a record that an
// earlier one had already vacated and would leave an orphaned record that search then reports twice.
//
// `records` is the encoded, popcount-sorted form of `input`, which does not say which record came from
// which entry; the last entry of a repeated ID is recognised by its content instead (its record and its
// SMILES as stored), and entries with equal content are interchangeable.
void keepLastEntryPerId(const std::vector<MolTriple>& input, std::vector<utils::dt_mol_fp_data>& records,
                        uint64 molIdOffset, uint64 CFPSize) {
    std::unordered_map<std::string, size_t> last;
    last.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) last[std::get<0>(input[i])] = i;
    if (last.size() == input.size()) return;

    std::unordered_map<std::string, size_t> entries;
    for (const MolTriple& t : input) ++entries[std::get<0>(t)];
    struct LastEntry {
        std::vector<uint64> cfp;
        std::string smiles;  // as stored: empty when too long for the field
        bool found = false;
    };
    std::unordered_map<std::string, LastEntry> repeated;
    for (const auto& kv : last) {
        if (entries[kv.first] < 2) continue;
        const MolTriple& t = input[kv.second];
        LastEntry& e = repeated[kv.first];
        e.cfp.assign(CFPSize, 0);
        utils::BitStrToCompactFPArray(std::get<1>(t), kv.first, e.cfp.data(), (int)molIdOffset, (int)CFPSize);
        const std::string& smiles = std::get<2>(t);
        if (smiles.size() < sizeof(utils::dt_mol_fp_data::smiles)) e.smiles = smiles;
    }

    size_t kept = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        utils::dt_mol_fp_data& r = records[k];
        auto it = repeated.find(fieldText(r.molId, sizeof(r.molId)));
        bool keep = true;
        if (it != repeated.end()) {
            LastEntry& e = it->second;
            keep = !e.found && std::equal(e.cfp.begin(), e.cfp.end(), r.cfp) &&
                   e.smiles == fieldText(r.smiles, sizeof(r.smiles));
            e.found = e.found || keep;
        }
        // Each buffer stays in exactly one slot, so the list's guard frees it once whatever happens.
        if (keep) {
            if (kept != k) {
                records[kept] = r;
                r.cfp = nullptr;
            }
            ++kept;
        } else {
            free(r.cfp);
            r.cfp = nullptr;
        }
    }
    records.resize(kept);
}

}  // namespace

std::string FingerprintStore::getSmilesFromID(std::string id) {
    utils::H5Lock lock;
    requireOpen("get_smiles_for_id");
    TMolData row;
    std::memset(&row, 0, sizeof(row));
    // An ID that is not stored reads as "" (the table reports it on standard error); a stored row must agree
    // with its bin's record.
    uint64_t index = 0;
    if (!molDataTable->getMolDataFromId(id, &row, &index)) return "";
    TableRowChecker(*this).check(row, index);
    // A fingerprint without a set bit (bin 0) reads as absent.
    return row.popcount > 0 ? fieldText(row.SMILES, sizeof(row.SMILES)) : "";
}

void FingerprintStore::updateFingerprints(std::vector<MolTriple> fingerprints) {
    utils::H5Lock lock;
    requireOpen("update_fingerprints");
    // One transaction from here: looking IDs up may already rewrite the table's index copy.
    _inTransaction("update_fingerprints", [&] { _updateFingerprints(fingerprints); });
}

void FingerprintStore::_updateFingerprints(std::vector<MolTriple>& fingerprints) {
    // Every entry is checked and encoded (the append pipeline's validation, naming the entry's position in
    // the list) before anything is written.
    std::vector<utils::dt_mol_fp_data> records = _buildSortedMolFpData(fingerprints);
    MolFpListGuard recordsGuard(records);
    keepLastEntryPerId(fingerprints, records, molIdOffset, CFPSize);
    std::vector<MolTriple>().swap(fingerprints);

    // Phase one writes nothing: it sorts the records into stored and new and checks what the stored ones
    // point at. The plan's lists share the records' buffers; only `records` owns them.
    UpdatePlan plan = _planUpdate(records);
    _checkStoredRecords(plan.storedRows);

    // Phase two: write.
    if (!plan.modified.empty()) _saveModifiedFpMolData(plan.modified, std::move(plan.storedRows));
    if (!plan.added.empty()) _saveFpMolData(plan.added);

    // Every touched bin is clustered again in full, also when nothing was written.
    if (clusterer != nullptr) {
        clusterer->performInnerClusteringAfterUpdate(plan.touched);
    } else {
        utils::out() << "Inner clustering not allowed!" << std::endl;
    }
}

FingerprintStore::UpdatePlan FingerprintStore::_planUpdate(const std::vector<utils::dt_mol_fp_data>& records) {
    // Every ID is looked up before anything is written.
    std::vector<uint64_t> rowIndex;  // row of each record found in the table, in record order
    std::vector<size_t> foundAt;
    for (size_t k = 0; k < records.size(); ++k) {
        // An ID that is not stored is reported on standard error by the table and handled as new.
        std::vector<uint64_t> index = molDataTable->getIndexOfMolDataFromID(records[k].molId);
        if (index.empty()) continue;
        rowIndex.push_back(index[0]);
        foundAt.push_back(k);
    }
    std::vector<TMolData> found(rowIndex.size());  // zero-filled
    molDataTable->readRowsAtIndices(rowIndex, found.data());
    // A row of popcount 0 reads as absent below: it must be a molecule of bin 0, not a damaged row of a
    // stored molecule (which would be appended a second time). The other rows are checked with the records.
    {
        TableRowChecker checker(*this);
        for (size_t j = 0; j < found.size(); ++j)
            if (found[j].popcount == 0) checker.check(found[j], rowIndex[j]);
    }
    UpdatePlan plan;
    for (size_t k = 0, j = 0; k < records.size(); ++k) {
        const utils::dt_mol_fp_data& r = records[k];
        const TMolData* row = nullptr;
        if (j < foundAt.size() && foundAt[j] == k) row = &found[j++];
        if (row != nullptr && (row->popcount < 0 || (uint64)row->popcount > 64 * fpSize))
            throw std::runtime_error(names::inconsistentMessage(
                "\"" + std::string(names::moleculeDataTable) + "\"",
                "the row of '" + fieldText(row->ID, sizeof(row->ID)) + "' has popcount " +
                    std::to_string(row->popcount)));
        // A row with popcount 0 (a fingerprint without a set bit) reads as absent.
        if (row != nullptr && row->popcount > 0) {
            plan.modified.push_back(r);
            plan.storedRows.push_back(*row);
            plan.touched.insert(r.popcount);
            plan.touched.insert(row->popcount);
        } else {
            plan.added.push_back(r);
            plan.touched.insert(r.popcount);
        }
    }
    return plan;
}

void FingerprintStore::_checkStoredRecords(const std::vector<TMolData>& storedRows) {
    // Every stored row must point at a whole record inside its bin's "cfpData". A row that does not means
    // a broken file: it is reported before anything is written, rather than skipping that molecule and
    // letting the caller believe it was updated.
    if (storedRows.empty()) return;
    auto missing = [&](const TMolData& old, const std::string& path) {
        return std::runtime_error("Molecule '" + fieldText(old.ID, sizeof(old.ID)) +
                                  "' cannot be updated: the following path in h5 file does not exist: " + path +
                                  "!" + names::rebuildFile);
    };
    utils::GroupHandle bins;
    if (utils::linkExists(rootGroup.get(), popCountBinsName))
        bins = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
    std::map<int, uint64> binWords;  // words in each old bin's "cfpData"
    for (const TMolData& old : storedRows) {
        const std::string binName = _getPopCountGroupName(old.popcount);
        const std::string dataPath = popCountBinsName + "/" + binName + "/" + kCfpData;
        if (!bins) throw missing(old, popCountBinsName);
        auto it = binWords.find(old.popcount);
        if (it == binWords.end()) {
            if (!utils::linkExists(bins.get(), binName)) throw missing(old, popCountBinsName + "/" + binName);
            const utils::GroupHandle bin = utils::createOrOpenGroup(bins.get(), binName);
            if (!utils::linkExists(bin.get(), kCfpData)) throw missing(old, dataPath);
            it = binWords.emplace(old.popcount, utils::sizeOfFingerPrintDatasetInH5(bin.get(), kCfpData)).first;
        }
        // Records start at multiples of CFPSize: a position between two would make the rewrite overwrite
        // the ID words of the next record.
        if (old.fpIndex > it->second || it->second - old.fpIndex < CFPSize || old.fpIndex % CFPSize != 0) {
            throw std::runtime_error("Molecule '" + fieldText(old.ID, sizeof(old.ID)) + "' points at word " +
                                     std::to_string(old.fpIndex) + " of " + dataPath + ", which holds " +
                                     std::to_string(it->second) + " words in records of " +
                                     std::to_string(CFPSize) + names::rebuildFile);
        }
    }
    // Two molecules sharing one record would overwrite each other's.
    std::vector<size_t> byRecord(storedRows.size());
    for (size_t i = 0; i < byRecord.size(); ++i) byRecord[i] = i;
    auto key = [&](size_t i) { return std::make_pair(storedRows[i].popcount, storedRows[i].fpIndex); };
    std::sort(byRecord.begin(), byRecord.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    for (size_t j = 1; j < byRecord.size(); ++j) {
        const TMolData& a = storedRows[byRecord[j - 1]];
        const TMolData& b = storedRows[byRecord[j]];
        if (a.popcount == b.popcount && b.fpIndex - a.fpIndex < CFPSize)
            throw std::runtime_error("Molecules '" + fieldText(a.ID, sizeof(a.ID)) + "' and '" +
                                     fieldText(b.ID, sizeof(b.ID)) + "' point at the same record of " +
                                     popCountBinsName + "/" + _getPopCountGroupName(a.popcount) + "/" + kCfpData +
                                     "." + names::rebuildFile);
    }
}

// The bin groups one update writes to, each opened once.
class FingerprintStore::BinGroups {
   public:
    explicit BinGroups(hid_t root) : bins_(utils::createOrOpenGroup(root, popCountBinsName)) {}
    hid_t operator[](int popcount) {
        utils::GroupHandle& slot = groups_[popcount];
        if (!slot) slot = utils::createOrOpenGroup(bins_.get(), names::binGroup(popcount));
        return slot.get();
    }

   private:
    utils::GroupHandle bins_;
    std::map<int, utils::GroupHandle> groups_;
};

void FingerprintStore::_saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>& modified,
                                              std::vector<TMolData> storedRows) {
    utils::H5Lock lock;
    requireOpen("update_fingerprints");
    if (modified.size() != storedRows.size())
        throw std::invalid_argument("_saveModifiedFpMolData: " + std::to_string(modified.size()) +
                                    " records but " + std::to_string(storedRows.size()) + " stored rows");
    BinGroups binGroup(rootGroup.get());
    const std::vector<char> moves = _rewriteOldRecords(modified, storedRows, binGroup);
    RowRewrites rewrites;
    std::set<int> newPopCounts = _appendMovedRecords(modified, moves, binGroup, rewrites);
    _rewriteChangedSmiles(modified, storedRows, moves, rewrites);

    // One write for all rewritten rows: each compressed chunk of the table is rewritten once, not once per row.
    molDataTable->replaceRowsAtIndices(rewrites.index, rewrites.rows.data());

    // "popCountArray" is rewritten only when a move created a bin, so an update that changes nothing
    // writes nothing.
    if (!newPopCounts.empty()) {
        popCounts.insert(popCounts.end(), newPopCounts.begin(), newPopCounts.end());
        std::sort(popCounts.begin(), popCounts.end());
        utils::addDataSetToH5(rootGroup.get(), popCountArrayName, H5T_NATIVE_INT, popCounts.data(),
                              {(unsigned long)popCounts.size()});
    }
}

std::vector<char> FingerprintStore::_rewriteOldRecords(const std::vector<utils::dt_mol_fp_data>& modified,
                                                       const std::vector<TMolData>& storedRows,
                                                       BinGroups& binGroup) {
    std::vector<char> moves(modified.size(), 0);
    // Old records, one bin at a time: a single read of all the bin's records this update touches and a
    // single write of those that change, so each chunk of "cfpData" is read and written once per update.
    std::map<int, std::vector<size_t>> byOldBin;
    for (size_t i = 0; i < modified.size(); ++i) byOldBin[storedRows[i].popcount].push_back(i);
    std::vector<uint64> positions, stored, changedPositions, changed;
    for (const auto& bin : byOldBin) {
        const int p = bin.first;
        const std::vector<size_t>& members = bin.second;
        const hid_t oldBin = binGroup[p];
        positions.clear();
        for (size_t i : members) positions.push_back(storedRows[i].fpIndex);
        stored.assign(members.size() * CFPSize, 0);
        // A stored molecule whose bin has no records is left as it is.
        if (!utils::readRecordsAtPositions(oldBin, kCfpData, positions, CFPSize, stored.data())) continue;
        changedPositions.clear();
        changed.clear();
        for (size_t j = 0; j < members.size(); ++j) {
            const utils::dt_mol_fp_data& r = modified[members[j]];
            uint64* s = stored.data() + j * CFPSize;
            if (r.popcount != p) {
                // Vacate: the ID words stay, the fingerprint and popcount words become zero, so
                // clustering skips the record and the position is never handed out again.
                std::fill(s + molIdOffset, s + CFPSize, 0ULL);
                changed.insert(changed.end(), s, s + CFPSize);
                changedPositions.push_back(positions[j]);
                moves[members[j]] = 1;
            } else if (!std::equal(r.cfp + molIdOffset, r.cfp + CFPPopCountIndex, s + molIdOffset)) {
                // Same bin: rewrite the record in place (its row is rewritten later when the SMILES changed).
                changed.insert(changed.end(), r.cfp, r.cfp + CFPSize);
                changedPositions.push_back(positions[j]);
            }
        }
        utils::writeRecordsAtPositions(oldBin, kCfpData, changedPositions, CFPSize, changed.data());
    }
    return moves;
}

uint64_t FingerprintStore::_rowOfUpdated(const utils::dt_mol_fp_data& r) {
    // Found earlier in this update: the ID index built by its look-ups stays valid, since a rewritten row
    // keeps its ID and its row number.
    std::vector<uint64_t> index = molDataTable->getIndexOfMolDataFromID(r.molId);
    if (index.empty())
        throw std::runtime_error("Molecule '" + fieldText(r.molId, sizeof(r.molId)) +
                                 "' vanished from the molecule data table during an update");
    return index[0];
}

std::set<int> FingerprintStore::_appendMovedRecords(const std::vector<utils::dt_mol_fp_data>& modified,
                                                    const std::vector<char>& moves, BinGroups& binGroup,
                                                    RowRewrites& rewrites) {
    // The list is sorted by popcount, so all molecules moving into one bin are neighbours: each bin receives
    // them in one append, in list order, as if appended one by one.
    const size_t n = modified.size();
    std::vector<uint64> moving;
    std::set<int> newPopCounts;
    for (size_t first = 0, end; first < n; first = end) {
        const int q = modified[first].popcount;
        for (end = first; end < n && modified[end].popcount == q;) ++end;
        moving.clear();
        for (size_t i = first; i < end; ++i)
            if (moves[i]) moving.insert(moving.end(), modified[i].cfp, modified[i].cfp + CFPSize);
        if (moving.empty()) continue;

        const hid_t newBin = binGroup[q];
        uint64 pos = utils::sizeOfFingerPrintDatasetInH5(newBin, kCfpData);
        utils::appendFingerPrintDatasetToH5(newBin, kCfpData, moving.data(), moving.size(), CFPSize);
        for (size_t i = first; i < end; ++i) {
            if (!moves[i]) continue;
            const utils::dt_mol_fp_data& r = modified[i];
            TMolData row;
            std::memset(&row, 0, sizeof(row));
            std::memcpy(row.ID, r.molId, strnlen(r.molId, sizeof(row.ID) - 1));
            std::memcpy(row.SMILES, r.smiles, strnlen(r.smiles, sizeof(row.SMILES) - 1));
            row.popcount = r.popcount;
            row.fpIndex = pos;
            pos += CFPSize;
            rewrites.index.push_back(_rowOfUpdated(r));
            rewrites.rows.push_back(row);
        }
        if (std::find(popCounts.begin(), popCounts.end(), q) == popCounts.end()) newPopCounts.insert(q);
    }
    return newPopCounts;
}

void FingerprintStore::_rewriteChangedSmiles(const std::vector<utils::dt_mol_fp_data>& modified,
                                             const std::vector<TMolData>& storedRows, const std::vector<char>& moves,
                                             RowRewrites& rewrites) {
    // A molecule that stays in its bin keeps its row and its record's position; its row is rewritten only
    // when the SMILES differs (also when the fingerprint is the same: a corrected stereo centre often is).
    for (size_t i = 0; i < modified.size(); ++i) {
        if (moves[i]) continue;
        const utils::dt_mol_fp_data& r = modified[i];
        const std::string smiles = fieldText(r.smiles, sizeof(r.smiles));
        if (smiles == fieldText(storedRows[i].SMILES, sizeof(storedRows[i].SMILES))) continue;
        TMolData row = storedRows[i];
        std::memset(row.SMILES, 0, sizeof(row.SMILES));
        std::memcpy(row.SMILES, smiles.data(), std::min(smiles.size(), sizeof(row.SMILES) - 1));
        rewrites.index.push_back(_rowOfUpdated(r));
        rewrites.rows.push_back(row);
    }
}
