// FingerprintStore lifecycle: opening or creating the file, the magic number and root attributes, the
// plain accessors, closing and destruction.
#include "../utils/output.h"
#include "FingerprintStore.h"

#include <hdf5.h>

#include <iostream>
#include <memory>
#include <stdexcept>

#include "../clustering/InnerClusteringAgent.h"
#include "../utils/exceptions.h"
#include "../utils/h5_access.h"

FingerprintStore::FingerprintStore(const std::string& filename_, int mol_id_max_chars, std::string mode_,
                                   int fpSizeBits, std::string fp_params, std::string info_, float cluster_threshold,
                                   std::string cluster_mode, bool cluster_parallel)
    : filename(filename_),
      mode("r"),
      molIdMaxLength(0),
      fpSize(0),
      CFPSize(0),
      molIdOffset(0),
      CFPPopCountIndex(0),
      innerClusteringThreshold(0.2f),
      binRecords(nullptr) {
    utils::H5Lock lock;
    mode = mode_;
    const bool create = mode == "w";
    const bool writable = create || mode == "a";

    if (create) {
        // Checked before the file is touched: a record needs at least one ID word (word 0 carries the end of a
        // member run in representatives) and one fingerprint word.
        if (mol_id_max_chars < 0)
            throw std::invalid_argument("mol_id_max_chars must be 0 or more, got " + std::to_string(mol_id_max_chars));
        if (fpSizeBits < 64)
            throw std::invalid_argument("fpSize must be at least 64 bits, got " + std::to_string(fpSizeBits));
        molIdMaxLength = mol_id_max_chars;
        innerClusteringThreshold = cluster_threshold;
        fpParams = fp_params;
        molIdOffset = ((uint64)molIdMaxLength + 8) / 8;  // 64-bit: no overflow near INT_MAX
        fpSize = (uint64)(fpSizeBits / 64);
        CFPSize = molIdOffset + fpSize + 1;
        CFPPopCountIndex = molIdOffset + fpSize;
        info = info_;
        // Record datasets are chunked by 1000 records, and the library limits a chunk to 4 GiB.
        if (CFPSize * 1000 * sizeof(uint64) >= (uint64)1 << 32)
            throw std::invalid_argument("fpSize " + std::to_string(fpSizeBits) + " bits with mol_id_max_chars " +
                                        std::to_string(mol_id_max_chars) + " makes records of " +
                                        std::to_string(CFPSize) + " words, too large to store");
        // Attribute strings end at a NUL byte: the text would not come back as given.
        if (fp_params.find('\0') != std::string::npos)
            throw std::invalid_argument("fp_params contains a NUL character");
        if (info_.find('\0') != std::string::npos) throw std::invalid_argument("info contains a NUL character");
    }

    try {
        // The agent only checks its mode text and keeps its arguments; creating it first means a rejected
        // clustering mode leaves an existing file untouched, even in mode "w".
        if (writable) innerClusteringAgent = std::make_unique<InnerClusteringAgent>(this, cluster_mode, cluster_parallel);

        const unsigned flags = create ? H5F_ACC_TRUNC : (mode == "a" ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
        file = std::make_unique<H5::H5File>(filename, flags);
        rootGroup = std::make_unique<H5::Group>(file->openGroup("/"));
        molDataTable = std::make_unique<MolDataTable>(
            rootGroup.get(), utils::linkExists(rootGroup.get(), names::moleculeDataTable), mode);

        if ((mode == "a" || mode == "r") && !magicNumberExists())
            throw std::runtime_error("The input h5 file is not created by kestrel!");
        if (create) {
            setMagicNumber();
            _writeRootAttributes();
        } else {
            _populateRootAttributes();
        }
        if (mode == "a" || mode == "r") {
            // A file with the magic number is ours; a geometry that does not add up cannot be read safely.
            if (molIdOffset < 1 || fpSize < 1 || CFPSize != molIdOffset + fpSize + 1 ||
                CFPPopCountIndex != molIdOffset + fpSize)
                throw std::runtime_error(
                    "The root attributes of " + filename + " describe an impossible record geometry (molIdOffset " +
                    std::to_string((long long)molIdOffset) + ", fpSize " + std::to_string((long long)fpSize) +
                    ", CFPSize " + std::to_string((long long)CFPSize) + ", CFPPopCountIndex " +
                    std::to_string((long long)CFPPopCountIndex) + ")");
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        _releaseEverything();
        throw;
    }
}

FingerprintStore::~FingerprintStore() {
    utils::H5Lock lock;
    _releaseEverything();
}

void FingerprintStore::_releaseEverything() {
    utils::H5Lock lock;
    try {
        close();
    } catch (...) {
    }
    try {
        freeMemory();
    } catch (...) {
    }
    molDataTable.reset();
    innerClusteringAgent.reset();
}

void FingerprintStore::requireOpen(const char* operation) const {
    if (file == nullptr)
        throw utils::ClosedError(std::string(operation) + ": the store is closed (file " + filename + ")");
}

bool FingerprintStore::magicNumberExists() {
    utils::H5Lock lock;
    requireOpen("magic_number_exists");
    std::string stored = utils::get_string_attribute(rootGroup.get(), magicNumberAttrName);
    if (stored == "not-found") return false;
    return stored == magicNumber;
}

bool FingerprintStore::setMagicNumber() {
    utils::H5Lock lock;
    requireOpen("set_magic_number");
    return utils::set_string_attribute(rootGroup.get(), magicNumberAttrName, magicNumber);
}

bool FingerprintStore::setInfo(std::string text) {
    utils::H5Lock lock;
    requireOpen("set_info");
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("info contains a NUL character");
    if (mode == "w" || mode == "a") {
        info = text;
        return utils::set_string_attribute(rootGroup.get(), names::info, info);
    }
    utils::err() << "Warning: Cannot set info attribute in read-only mode!" << std::endl;
    return false;
}

std::string FingerprintStore::getFingerprintParameters() {
    utils::H5Lock lock;
    return fpParams;
}

std::string FingerprintStore::getInfo() {
    utils::H5Lock lock;
    return info;
}

int FingerprintStore::getMolIdMaxLength() {
    utils::H5Lock lock;
    return molIdMaxLength;
}

int FingerprintStore::getFPBitsSize() {
    utils::H5Lock lock;
    return (int)((uint32_t)fpSize * 64u);
}

float FingerprintStore::getInnerClusteringThreshold() {
    utils::H5Lock lock;
    return innerClusteringThreshold;
}

uint64 FingerprintStore::getNumberOfMolecules() {
    utils::H5Lock lock;
    return molDataTable == nullptr ? 0 : molDataTable->numRecords;
}

void FingerprintStore::performInnerClusteringAndWrite() {
    utils::H5Lock lock;
    if (innerClusteringAgent == nullptr) {
        utils::out() << "Inner clustering not allowed!" << std::endl;
        return;
    }
    requireOpen("perform_clustering_write");
    innerClusteringAgent->performInnerClusteringAndWrite();
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    utils::H5Lock lock;
    if (innerClusteringAgent == nullptr) {
        utils::out() << "Inner clustering not allowed!" << std::endl;
        return;
    }
    requireOpen("redo_clustering_write");
    innerClusteringAgent->reDoInnerClusteringInMemory(threshold);
}

void FingerprintStore::buildMolIdToIndexMap() {
    utils::H5Lock lock;
    requireOpen("build_mol_id_to_index_map");
    molDataTable->buildMolIdToIndexMap();
}

void FingerprintStore::buildMolIdIndexTable() {
    utils::H5Lock lock;
    requireOpen("build_mol_id_index_table");
    molDataTable->buildMolIdToIndexMap();
}

void FingerprintStore::close() {
    utils::H5Lock lock;
    _closeHandles();
}

void FingerprintStore::_closeHandles() noexcept {
    // Innermost first: the library keeps a file open while any object of it is open. Every handle of the
    // file that this store opened is one of these members or lives in a scope of the call that opened it, so
    // the file is closed for good here. The C++ objects close without throwing in their destructors.
    memberDataSets.clear();
    clustersGroups.clear();
    popCountBinGroups.clear();
    popCountBinsGroup.reset();
    rootGroup.reset();
    if (file) {
        std::unique_ptr<H5::H5File> f = std::move(file);  // closed from here on, whatever the library says
        try {
            f->close();
        } catch (const H5::Exception&) {
        }
    }
}

bool FingerprintStore::_writeRootAttributes() {
    utils::H5Lock lock;
    // The constructor bounds the geometry (a record's chunk stays below 4 GiB), so every number fits 32 bits.
    H5::Group* root = rootGroup.get();
    utils::set_scaler_attribute(root, names::molIdMaxLength, (int32_t)molIdMaxLength);
    utils::set_scaler_attribute(root, names::fpSize, (int32_t)fpSize);
    utils::set_scaler_attribute(root, names::cfpSize, (int32_t)CFPSize);
    utils::set_scaler_attribute(root, names::cfpPopCountIndex, (int32_t)CFPPopCountIndex);
    utils::set_scaler_attribute(root, names::molIdOffset, (int32_t)molIdOffset);
    utils::set_scaler_attribute(root, names::innerClusteringThreshold, innerClusteringThreshold);
    utils::set_string_attribute(root, names::fpParams, fpParams);
    utils::set_string_attribute(root, names::info, info);
    return true;
}

bool FingerprintStore::_populateRootAttributes() {
    utils::H5Lock lock;
    if (popCounts.empty() && utils::linkExists(rootGroup.get(), popCountArrayName))
        utils::readDataSetFromH5<int>(rootGroup.get(), popCountArrayName, H5::PredType::NATIVE_INT, popCounts);
    // The 64-bit members take the stored 32-bit values sign-extended.
    molIdMaxLength = utils::get_scaler_attribute<int>(rootGroup.get(), "molIdMaxLength");
    fpSize = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "fpSize");
    CFPSize = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "CFPSize");
    CFPPopCountIndex = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "CFPPopCountIndex");
    molIdOffset = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "molIdOffset");
    innerClusteringThreshold = utils::get_scaler_attribute<float>(rootGroup.get(), "innerClusteringThreshold");
    fpParams = utils::get_string_attribute(rootGroup.get(), "fp_params");
    info = utils::get_string_attribute(rootGroup.get(), "info");
    return true;
}
