#include "FingerprintStore.h"
#include <stdexcept>
#define TODO throw std::logic_error("not built yet")
FingerprintStore::FingerprintStore(const std::string&, int, std::string, int, std::string, std::string, float, std::string, bool) { TODO; }
FingerprintStore::~FingerprintStore() {}
bool FingerprintStore::magicNumberExists() { TODO; }
bool FingerprintStore::setMagicNumber() { TODO; }
bool FingerprintStore::setInfo(std::string) { TODO; }
std::string FingerprintStore::getFingerprintParameters() { TODO; }
std::string FingerprintStore::getInfo() { TODO; }
int FingerprintStore::getMolIdMaxLength() { TODO; }
int FingerprintStore::getFPBitsSize() { TODO; }
float FingerprintStore::getInnerClusteringThreshold() { TODO; }
uint64 FingerprintStore::getNumberOfMolecules() { TODO; }
void FingerprintStore::performInnerClusteringAndWrite() { TODO; }
void FingerprintStore::reDoInnerClusteringInMemory(float) { TODO; }
void FingerprintStore::buildMolIdToIndexMap() { TODO; }
void FingerprintStore::buildMolIdIndexTable() { TODO; }
void FingerprintStore::close() { TODO; }
void FingerprintStore::requireOpen(const char*) const { TODO; }
bool FingerprintStore::_writeRootAttributes() { TODO; }
bool FingerprintStore::_populateRootAttributes() { TODO; }
void FingerprintStore::_releaseEverything() {}
