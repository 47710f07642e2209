/*
 * Checks rows of the molecule table against the fingerprint records they point at, and throws a
 * runtime_error with the broken-file message at the first row that disagrees. check() first tests
 * the row's own fields. It then asks bin() for that bin's record dataset, which is opened once per
 * popcount and kept in bins_ with its length in words. Finally it reads the one record at fpIndex
 * and compares its ID words and popcount word. checkAll() only reorders the rows before calling
 * check() on each one.
 */
#include "row_checks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "../utils/h5_checks.h"
#include "../utils/h5_names.h"

namespace {

[[noreturn]] void refuseRow(uint64_t index, const std::string& id, const std::string& detail) {
    throw std::runtime_error(names::inconsistentMessage(
        "\"" + std::string(names::moleculeDataTable) + "\"",
        "the row of '" + utils::printable(id) + "' " + detail + " (row " + std::to_string(index) + ")"));
}

}  // namespace

// A cached bin is returned without looking at the file again. On a first visit each path level is
// tested before the next, because H5Lexists reports an error, not false, when a path's parent is
// missing.
TableRowChecker::Bin& TableRowChecker::bin(int popcount) {
    auto it = bins_.find(popcount);
    if (it != bins_.end()) return it->second;
    const std::string path =
        std::string(names::popCountBins) + "/" + names::binGroup(popcount) + "/" + names::cfpData;
    // Opening at a path that is missing is refused by name (the layout check at open saw the bin itself).
    if (H5Lexists(store_.root(), names::popCountBins, H5P_DEFAULT) <= 0 ||
        H5Lexists(store_.root(), (std::string(names::popCountBins) + "/" + names::binGroup(popcount)).c_str(),
                  H5P_DEFAULT) <= 0 ||
        H5Lexists(store_.root(), path.c_str(), H5P_DEFAULT) <= 0)
        throw std::runtime_error(names::missingPathMessage(path));
    Bin b;
    b.data = utils::DataSetHandle(H5Dopen2(store_.root(), path.c_str(), H5P_DEFAULT));
    if (!b.data) throw std::runtime_error(names::inconsistentMessage("\"" + path + "\"", "it cannot be opened"));
    // The length in uint64 elements, which is the bound that fpIndex is checked against in
    // check().
    b.words = utils::checkedLength(b.data.get(), utils::Elements::UInt64);
    return bins_.emplace(popcount, std::move(b)).first->second;
}

void TableRowChecker::check(const TMolData& row, uint64_t index) {
    const size_t idLength = strnlen(row.ID, sizeof(row.ID));
    const std::string id(row.ID, idLength);
    // Every ID and SMILES is stored with its terminating zero (longer ones are refused when added).
    if (idLength == sizeof(row.ID)) refuseRow(index, id, "has no terminating zero in its ID field");
    if (strnlen(row.SMILES, sizeof(row.SMILES)) == sizeof(row.SMILES))
        refuseRow(index, id, "has no terminating zero in its SMILES field");

    const std::vector<int>& listed = store_.popCounts;
    if (std::find(listed.begin(), listed.end(), row.popcount) == listed.end())
        refuseRow(index, id, "has popcount " + std::to_string(row.popcount) + ", which has no bin in \"" +
                                 names::popCountArray + "\"");
    const uint64_t recordWords = store_.CFPSize;
    Bin& b = bin(row.popcount);
    // For example, with 10-word records in a bin of 30 words, fpIndex 20 passes, 25 fails the
    // alignment test, and 30 fails because 30 - 30 < 10. The fpIndex > words test comes first so
    // that the unsigned subtraction cannot wrap.
    if (row.fpIndex % recordWords != 0 || row.fpIndex > b.words || b.words - row.fpIndex < recordWords)
        refuseRow(index, id, "has fpIndex " + std::to_string(row.fpIndex) + ", not the start of a record of " +
                                 std::to_string(recordWords) + " words inside \"" + names::cfpData + "\" of " +
                                 names::binGroup(row.popcount) + " (" + std::to_string(b.words) + " words)");

    // Only the record's own words are selected from the file, a hyperslab of recordWords words
    // starting at fpIndex, read as native uint64.
    std::vector<uint64> record(recordWords);
    utils::DataSpaceHandle fileSpace(H5Dget_space(b.data.get()));
    const hsize_t start[1] = {row.fpIndex}, count[1] = {recordWords};
    utils::DataSpaceHandle memSpace(H5Screate_simple(1, count, nullptr));
    if (!fileSpace || !memSpace ||
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(b.data.get(), H5T_NATIVE_UINT64, memSpace.get(), fileSpace.get(), H5P_DEFAULT, record.data()) < 0)
        throw std::runtime_error(names::inconsistentMessage(
            "\"" + std::string(names::popCountBins) + "/" + names::binGroup(row.popcount) + "/" + names::cfpData + "\"",
            "the record at word " + std::to_string(row.fpIndex) + " cannot be read"));

    // The record's ID words: the ID and at least one zero byte after it.
    const char* recordId = reinterpret_cast<const char*>(record.data());
    // The record's first molIdOffset words hold the ID. A zero byte must follow it inside those
    // words, so an ID that fills all idBytes is refused, as is one that differs from the row's.
    const size_t idBytes = (size_t)store_.molIdOffset * 8;
    const size_t recordIdLength = strnlen(recordId, idBytes);
    if (recordIdLength == idBytes || std::string(recordId, recordIdLength) != id)
        refuseRow(index, id, "points at a record of " + names::binGroup(row.popcount) + " (word " +
                                 std::to_string(row.fpIndex) + ") that holds another ID");
    // The row's int popcount goes through uint32_t before it is widened and compared with the
    // 64-bit word.
    if (record[store_.CFPPopCountIndex] != (uint64)(uint32_t)row.popcount)
        refuseRow(index, id, "points at a record of " + names::binGroup(row.popcount) + " (word " +
                                 std::to_string(row.fpIndex) + ") whose popcount word is " +
                                 std::to_string(record[store_.CFPPopCountIndex]));
}

// Sorting a permutation instead of the rows keeps rows[k] paired with indices[k]. Rows with
// (popcount, fpIndex) of (5,40), (3,0) and (5,10) are checked in the order 1, 2, 0. The first
// failure in that order throws, and it need not be the earliest table row.
void TableRowChecker::checkAll(const TMolData* rows, const uint64_t* indices, size_t n) {
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [rows](size_t x, size_t y) {
        return rows[x].popcount != rows[y].popcount ? rows[x].popcount < rows[y].popcount
                                                    : rows[x].fpIndex < rows[y].fpIndex;
    });
    for (size_t k : order) check(rows[k], indices[k]);
}
