// The check a row of "MoleculeDataTable" passes when it is read for its SMILES: the row must describe the
// record it was written with. A row whose popcount, position or ID disagrees with its bin (a flipped byte, an
// edit by another program) would otherwise answer '' or another molecule's SMILES without a word.
//
// Call with the HDF5 lock held; the store must be open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "../utils/h5_handle.h"
#include "FingerprintStore.h"

class TableRowChecker {
   public:
    explicit TableRowChecker(FingerprintStore& store) : store_(store) {}

    // Throws the broken-file error unless `row` (row `index` of the table) holds a terminated ID and SMILES,
    // a popcount that "popCountArray" lists, and an "fpIndex" at a whole record inside its bin's "cfpData"
    // whose ID words hold the row's ID and whose popcount word is the row's popcount. Reads that one record.
    void check(const TMolData& row, uint64_t index);
    // check() for n rows (rows[k] is row indices[k]), taken bin by bin in record order so that neighbouring
    // records share the chunks read for them.
    void checkAll(const TMolData* rows, const uint64_t* indices, size_t n);

   private:
    struct Bin {
        utils::DataSetHandle data;
        uint64_t words = 0;
    };
    Bin& bin(int popcount);

    FingerprintStore& store_;
    std::map<int, Bin> bins_;  // "cfpData" of each bin met so far, opened once per checker
};
