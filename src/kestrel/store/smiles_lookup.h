// Many molecule IDs to their stored SMILES in one pass over the molecule data table.
#pragma once

#include <string>
#include <vector>

#include "FingerprintStore.h"

// found[i] tells whether ids[i] is stored; smiles[i] is its SMILES ("" when it is not). The ID index is built
// (or loaded) once; the rows are read with one call per table chunk, each wanted row once however often its
// ID appears. Unknown IDs print nothing.
void lookupSmilesForIds(FingerprintStore& store, const std::vector<std::string>& ids, std::vector<std::string>& smiles,
                        std::vector<bool>& found);
