// One transaction over several store calls: the package's add and update append their rows in batches,
// then cluster and store the ID index. Run as separate transactions, a kill between them left committed
// rows that no cluster held; inside one, a kill leaves the file as before the add or after it.
#include <hdf5.h>

#include <stdexcept>
#include <string>

#include "../utils/h5_access.h"
#include "../utils/journal_vfd.h"
#include "FingerprintStore.h"

void FingerprintStore::beginWrite(const std::string& operation) {
    utils::H5Lock lock;
    requireOpen(operation.c_str());
    if (txnDepth_ > 0) throw std::runtime_error(operation + ": a write is already running on this store");
    // Without a journal (or read-only) every call runs as it would alone.
    if (journal_ == nullptr || !(mode == "w" || mode == "a")) return;
    journal::begin(journal_);
    txnDepth_ = 1;
}

void FingerprintStore::endWrite(bool commit, const std::string& operation) {
    utils::H5Lock lock;
    if (txnDepth_ == 0) return;
    txnDepth_ = 0;
    if (!commit) {
        // A call inside failed (its error is the caller's to report): undo everything since beginWrite. The
        // library's in-memory state no longer matches the file, so the store closes.
        std::string ignored;
        journal::rollback(journal_, ignored);
        try {
            close();
        } catch (...) {
        }
        return;
    }
    try {
        _commit();
    } catch (...) {
        _abandon(operation, std::current_exception());
    }
}

unsigned long long FingerprintStore::_bumpCommitCount() {
    // Called by _commit after the library flushed: whatever the transaction changed has reached the driver
    // by now, so a transaction that changed nothing is told from one that did.
    if (!(mode == "w" || mode == "a") || rootGroup == nullptr || !journal::hasWrites(journal_)) return commitCount;
    const unsigned long long next = commitCount + 1;
    const H5::PredType& type = H5::PredType::NATIVE_UINT64;
    if (rootGroup->attrExists(commitCountAttrName)) {
        H5::Attribute attr = rootGroup->openAttribute(commitCountAttrName);
        H5::DataType stored = attr.getDataType();
        H5::DataSpace space = attr.getSpace();
        if (stored.getClass() == H5T_INTEGER && stored.getSize() == 8 && space.getSimpleExtentNpoints() == 1) {
            attr.write(type, &next);
        } else {
            attr.close();
            rootGroup->removeAttr(commitCountAttrName);
            rootGroup->createAttribute(commitCountAttrName, H5::PredType::STD_U64LE, H5::DataSpace(H5S_SCALAR))
                .write(type, &next);
        }
    } else {
        rootGroup->createAttribute(commitCountAttrName, H5::PredType::STD_U64LE, H5::DataSpace(H5S_SCALAR))
            .write(type, &next);
    }
    if (H5Fflush(file->getId(), H5F_SCOPE_GLOBAL) < 0)
        throw std::runtime_error("cannot flush " + filename + ": " + utils::takeHdf5ErrorStack());
    return next;
}
