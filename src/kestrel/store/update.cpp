#include "FingerprintStore.h"
#include <stdexcept>
#define TODO throw std::logic_error("not built yet")
std::string FingerprintStore::getSmilesFromID(std::string) { TODO; }
void FingerprintStore::updateFingerprints(std::vector<MolTriple>) { TODO; }
void FingerprintStore::_saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>&, std::vector<TMolData>) { TODO; }
