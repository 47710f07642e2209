// Rows of the molecule table with the fingerprints of the records they point at: the one native reader of
// a file's molecules in table order (the order they were added), for the shard writer and the neighbours
// search. Each row is checked against its record before it is handed out, as a SMILES look-up checks it.
#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "FingerprintStore.h"

namespace {

[[noreturn]] void broken(const std::string& path, uint64_t row, const std::string& what) {
    throw std::runtime_error("the database file " + path + " is broken: row " + std::to_string(row) + " of \"" +
                             names::moleculeDataTable + "\" " + what);
}

}  // namespace

MoleculeRows FingerprintStore::readMolecules(uint64_t start, uint64_t count) {
    std::vector<TMolData> rows;
    return readMolecules(start, count, rows);
}

MoleculeRows FingerprintStore::readMolecules(uint64_t start, uint64_t count, std::vector<TMolData>& rows,
                                             bool withSmiles) {
    utils::H5Lock lock;
    requireOpen("read_molecules");
    MoleculeRows out;
    out.fpWords = (size_t)fpSize;
    const uint64_t nRows = molDataTable->tableExists() ? molDataTable->numRecords() : 0;
    if (nRows == 0 && getNumberOfMolecules() > 0)
        throw std::invalid_argument("the database file " + filename + " has molecules but no \"" +
                                    std::string(names::moleculeDataTable) + "\": its rows give the order");
    if (start >= nRows) return out;
    const uint64_t n = std::min(count, nRows - start);

    rows.resize(n);
    std::vector<uint64_t> indices(n);
    for (uint64_t i = 0; i < n; ++i) indices[i] = start + i;
    molDataTable->readRowsAtIndices(indices, rows.data());
    std::vector<uint64_t>().swap(indices);

    out.ids.reserve(n);
    if (withSmiles) out.smiles.reserve(n);
    out.popcounts.reserve(n);
    // popcount -> the distinct record positions its rows point at, and for each row its slot among them
    std::map<int, std::vector<uint64>> positions;
    std::vector<size_t> slot(n);
    {
        std::map<int, std::unordered_map<uint64, size_t>> seen;
        for (uint64_t i = 0; i < n; ++i) {
            const TMolData& r = rows[i];
            const size_t len = strnlen(r.ID, sizeof(r.ID));
            if (len == sizeof(r.ID)) broken(filename, start + i, "has an ID without its terminating zero");
            out.ids.emplace_back(r.ID, len);
            if (withSmiles) out.smiles.emplace_back(r.SMILES, strnlen(r.SMILES, sizeof(r.SMILES)));
            if (r.popcount < 0 || r.fpIndex % CFPSize != 0)
                broken(filename, start + i, "has popcount " + std::to_string(r.popcount) + " and fpIndex " +
                                                std::to_string(r.fpIndex) + ", which is no record position");
            out.popcounts.push_back(r.popcount);
            auto ins = seen[r.popcount].emplace(r.fpIndex, positions[r.popcount].size());
            if (ins.second) positions[r.popcount].push_back(r.fpIndex);
            slot[i] = ins.first->second;
        }
    }

    // The records, one read per bin; then each row's fingerprint words from its record.
    std::map<int, std::vector<uint64>> records;
    std::map<int, uint64_t> firstRow;  // a row of each bin, for the messages
    for (uint64_t i = n; i-- > 0;) firstRow[rows[i].popcount] = start + i;
    for (const auto& [popcount, list] : positions) {
        const utils::GroupHandle bin = openBinGroup(popcount);
        if (!bin) broken(filename, firstRow[popcount], "names bin " + std::to_string(popcount) + ", which the file lacks");
        const uint64 words = utils::sizeOfFingerPrintDatasetInH5(bin.get(), names::cfpData);
        for (uint64 p : list)
            if (p > words || words - p < CFPSize)
                broken(filename, firstRow[popcount], "or another row of bin " + std::to_string(popcount) +
                                                         " points past the end of its \"" + names::cfpData + "\"");
        std::vector<uint64>& into = records[popcount];
        into.resize(list.size() * CFPSize);
        // Rows added together point at neighbouring records: one read of the span that holds them is cheaper
        // than a selection of each record's words, unless the span is mostly other records.
        const auto [lo, hi] = std::minmax_element(list.begin(), list.end());
        const uint64 span = *hi + CFPSize - *lo;
        if (span <= 4 * into.size()) {
            std::vector<uint64> block(span);
            utils::getFingerprintFromIndex(bin.get(), names::cfpData, *lo, span, block.data());
            for (size_t k = 0; k < list.size(); ++k)
                std::copy_n(block.data() + (list[k] - *lo), CFPSize, into.data() + k * CFPSize);
        } else {
            utils::readRecordsAtPositions(bin.get(), names::cfpData, list, CFPSize, into.data());
        }
    }
    out.words.resize(n * out.fpWords);
    for (uint64_t i = 0; i < n; ++i) {
        const int popcount = rows[i].popcount;
        const uint64* rec = records[popcount].data() + slot[i] * CFPSize;
        const std::string& id = out.ids[i];
        const char* recId = reinterpret_cast<const char*>(rec);
        if (id.size() >= molIdOffset * 8 || std::memcmp(recId, id.data(), id.size()) != 0 || recId[id.size()] != 0)
            broken(filename, start + i, "(ID \"" + id + "\") points at the record of another molecule");
        if (rec[CFPPopCountIndex] != (uint64)popcount)
            broken(filename, start + i, "(ID \"" + id + "\") has popcount " + std::to_string(popcount) +
                                            " but its record's popcount word is " +
                                            std::to_string(rec[CFPPopCountIndex]));
        std::memcpy(out.words.data() + i * out.fpWords, rec + molIdOffset, out.fpWords * sizeof(uint64));
    }
    return out;
}
