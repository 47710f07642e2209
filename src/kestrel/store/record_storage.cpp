// The storage form of a store's record datasets: default (plain chunks) or compact (shuffle + deflate).
// The form is a property of the file: every record dataset of a file is created in the form of its first
// ones, so appends, updates, re-clustering and the journal's rollback keep a compact file compact.
#include <hdf5.h>

#include <stdexcept>
#include <string>

#include "../utils/h5_access.h"
#include "../utils/h5_handle.h"
#include "../utils/h5_names.h"
#include "FingerprintStore.h"

void FingerprintStore::setCompactRecords(bool compact) {
    utils::H5Lock lock;
    requireOpen("set_compact");
    if (compact == compactRecords_) return;
    if (mode != "w" && mode != "a")
        throw std::invalid_argument("the storage form is chosen when a database is written (mode \"" + mode +
                                    "\" is read-only)");
    // A file holds one form: records already written keep theirs, so the form is chosen before the first.
    if (!popCounts.empty() || utils::linkExists(rootGroup.get(), std::string(names::popCountBins)))
        throw std::invalid_argument("the storage form of " + filename +
                                    " is fixed: it already holds molecules; choose it when the database is created");
    compactRecords_ = compact;
}

void FingerprintStore::_detectRecordStorage() {
    utils::H5Lock lock;
    compactRecords_ = false;
    if (popCounts.empty() || !utils::linkExists(rootGroup.get(), std::string(names::popCountBins))) return;
    // The records of the first bin that has readable ones show the form. A damaged bin is passed over here:
    // the operation that needs it reports it.
    for (int popcount : popCounts) {
        const std::string bin = std::string("/") + names::popCountBins + "/" + names::binGroup(popcount);
        const std::string path = bin + "/" + names::cfpData;
        H5O_info_t info;
        if (H5Lexists(rootGroup.get(), bin.c_str(), H5P_DEFAULT) <= 0 ||
            H5Lexists(rootGroup.get(), path.c_str(), H5P_DEFAULT) <= 0 ||
            H5Oget_info_by_name2(rootGroup.get(), path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
            info.type != H5O_TYPE_DATASET)
            continue;
        utils::DataSetHandle records(H5Dopen2(rootGroup.get(), path.c_str(), H5P_DEFAULT));
        if (!records) continue;
        compactRecords_ = utils::isCompactRecordDataset(records.get());
        break;
    }
    H5Eclear2(H5E_DEFAULT);
}
