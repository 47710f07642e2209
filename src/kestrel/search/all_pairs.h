// The fingerprints of a database in the order of its molecule table, for all-against-all searches.
//
// Row i of the answer is row i of "MoleculeDataTable", i.e. the molecules in the order their IDs were first
// added (an update rewrites a row in place, so a replaced molecule keeps its position). Each row's
// fingerprint is the record its "fpIndex" points at in its bin's "cfpData".
#pragma once

#include <cstddef>
#include <string>
#include <utility>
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

class FPSearchEngine;

// Half of an all-against-all search. Query i (fingerprint words[i * fpWords ...], fpWords = the engine's
// record width) is searched only against the bins of popcount at or above its own, at `threshold`, with no
// limit; its hits come back as the engine gives them (ID, score), best first. Every pair of molecules of
// different popcounts is thereby found once, from the side of the lower popcount, and a pair of equal
// popcounts twice: the caller keeps one of each and mirrors. Score symmetry (common / union does not depend on
// the order of the two) makes the mirrored half exact. Runs the engine's single search on all cores (OpenMP).
std::vector<std::vector<std::pair<std::string, float>>> searchUpperBins(FPSearchEngine& engine, const uint64* words,
                                                                        size_t n, float threshold);
