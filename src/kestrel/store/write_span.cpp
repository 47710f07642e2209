// One transaction over several store calls: the package's add and update append their rows in batches,
// then cluster and store the ID index. Run as separate transactions, a kill between them left committed
// rows that no cluster held; inside one, a kill leaves the file as before the add or after it.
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
