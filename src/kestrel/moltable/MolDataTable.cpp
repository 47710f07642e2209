#include "MolDataTable.h"
#include <stdexcept>
#define TODO throw std::logic_error("not built yet")
const char* const MolDataTable::table_name = "MoleculeDataTable";
const char* const MolDataTable::mol_id_index_table_name = "MolIdIndexTable";
MolDataTable::MolDataTable(H5::Group*, bool, const std::string&) { TODO; }
MolDataTable::~MolDataTable() {}
void MolDataTable::_setupDataTypes() { TODO; }
void MolDataTable::_createTable(TMolData*, int) { TODO; }
bool MolDataTable::append(TMolData*, int) { TODO; }
std::vector<uint64_t> MolDataTable::getIndexOfMolDataFromID(std::string) { TODO; }
void MolDataTable::getMolDataFromId(std::string, TMolData*) { TODO; }
void MolDataTable::replaceMolDataForId(std::string, TMolData*) { TODO; }
void MolDataTable::replaceMolDataAtIndex(uint64_t, TMolData*) { TODO; }
bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const { TODO; }
void MolDataTable::_invalidateSerializedMolIdToIndexMap() { TODO; }
void MolDataTable::buildMolIdToIndexMap() { TODO; }
bool MolDataTable::_loadMolIdToIndexMapFromH5() { TODO; }
bool MolDataTable::_writeMolIdToIndexMapToH5() { TODO; }
