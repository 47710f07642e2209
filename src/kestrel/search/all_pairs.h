// The fingerprints of a database in the order of its molecule table, for all-against-all searches.
//
// Row i of the answer is row i of "MoleculeDataTable", i.e. the molecules in the order their IDs were first
// added (an update rewrites a row in place, so a replaced molecule keeps its position). Each row's
// fingerprint is the record its "fpIndex" points at in its bin's "cfpData".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "../utils/records.h"

struct TableFingerprints {
    std::vector<std::string> ids;  // one per table row
    std::vector<uint64> words;     // ids.size() rows of fpWords words, record layout
    size_t fpWords = 0;
};

// Opens `path` read-only (as a reader: waits up to the busy timeout for a writer) and reads every row of the
// table with its record. Throws std::runtime_error naming the row when a row does not point at a whole record
// of its bin whose ID words and popcount word agree with it (a damaged file), std::invalid_argument when the
// file has molecules but no molecule table.
TableFingerprints readTableFingerprints(const std::string& path);
