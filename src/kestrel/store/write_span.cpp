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
    if (!(mode == "w" || mode == "a") || !rootGroup || !journal::hasWrites(journal_)) return commitCount;
    const unsigned long long next = commitCount + 1;
    const hid_t root = rootGroup.get();
    bool written = false;
    if (utils::attributeExists(root, commitCountAttrName)) {
        utils::AttributeHandle attr = utils::openAttribute(root, commitCountAttrName);
        const utils::AttributeShape shape = utils::attributeShape(attr.get());
        if (shape.typeClass == H5T_INTEGER && shape.size == 8 && shape.points == 1) {
            utils::checked(H5Awrite(attr.get(), H5T_NATIVE_UINT64, &next), "Attribute::write", "H5Awrite failed");
            written = true;
        } else {
            utils::checked(H5Aclose(attr.release()), "Attribute::close", "H5Aclose failed");
            utils::removeAttribute(root, commitCountAttrName);
        }
    }
    if (!written) utils::createScalarAttribute(root, commitCountAttrName, H5T_STD_U64LE, H5T_NATIVE_UINT64, &next);
    if (H5Fflush(file.get(), H5F_SCOPE_GLOBAL) < 0)
        throw std::runtime_error("cannot flush " + filename + ": " + utils::takeHdf5ErrorStack());
    return next;
}
