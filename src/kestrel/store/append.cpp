#include "FingerprintStore.h"
#include <stdexcept>
#define TODO throw std::logic_error("not built yet")
void FingerprintStore::AppendFingerprints(std::vector<MolTriple>) { TODO; }
std::vector<utils::dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(const std::vector<MolTriple>&) { TODO; }
void FingerprintStore::_saveFpMolData(std::vector<utils::dt_mol_fp_data>&) { TODO; }
std::string FingerprintStore::_getPopCountGroupName(int) { TODO; }
