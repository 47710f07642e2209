// FingerprintStore lifecycle: opening or creating the file, the magic number and root attributes, the
// plain accessors, closing and destruction.
#include "../utils/output.h"
#include "FingerprintStore.h"

#include <errno.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "../utils/exceptions.h"
#include "../utils/file_access.h"
#include "../utils/h5_checks.h"
#include "../utils/h5_access.h"
#include "../utils/journal_vfd.h"

FingerprintStore::FingerprintStore(const std::string& filename_, int mol_id_max_chars, std::string mode_,
                                   int fpSizeBits, std::string fp_params, std::string info_, float cluster_threshold,
                                   const BinClustererFactory& makeClusterer)
    : filename(filename_),
      mode("r"),
      molIdMaxLength(0),
      fpSize(0),
      CFPSize(0),
      molIdOffset(0),
      CFPPopCountIndex(0),
      innerClusteringThreshold(0.2f) {
    // Another process's lock is waited for (up to the busy timeout) before the library lock is taken.
    if (filename_.find('\0') == std::string::npos) filelock::waitForTurn(filename_, mode_ != "r");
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
    // The system's own reason for a file that cannot be opened (missing, a folder, no permission), and a
    // NUL in the name, are reported as such before the library is asked.
    utils::checkOpenable(filename, mode);
    realPath_ = _resolveRealPath(filename);

    try {
        // A clusterer only checks its options and keeps them; making it first means a rejected clustering
        // mode leaves an existing file untouched, even in mode "w".
        if (writable && makeClusterer) clusterer = makeClusterer(this);

        _openFile(create, writable);
        // Opening in mode "a" may rewrite the table's index copy: that is a transaction of its own.
        if (writable) {
            journal::begin(journal_, !create);
            txnDepth_ = 1;
        }
        rootGroup = utils::openGroup(file.get(), "/");

        if ((mode == "a" || mode == "r") && !magicNumberExists())
            throw std::runtime_error("The input h5 file is not created by kestrel!");
        if (create) {
            setMagicNumber();
            _writeRootAttributes();
        } else {
            _populateRootAttributes();
        }
        journal::setStoreId(journal_, storeId);
        // A file with the magic number is ours; everything later code sizes buffers or steers reads with is
        // checked here once.
        if (mode == "a" || mode == "r") {
            _checkFileLayout();
            _detectRecordStorage();
        }
        molDataTable = std::make_unique<MolDataTable>(
            rootGroup.get(), utils::linkExists(rootGroup.get(), names::moleculeDataTable), mode);
        molDataTable->setIdLimit(molIdMaxLength, molIdOffset);
        if (create) {
            _publishCreated();
        } else if (writable) {
            _commit(/*count=*/false);
        }
        txnDepth_ = 0;
    } catch (...) {
        // The destructor does not run for a constructor that throws. Whatever the open wrote is undone (a
        // created file was never renamed into place: it is removed).
        std::string ignored;
        if (journal_ != nullptr) journal::rollback(journal_, ignored);
        _releaseEverything();
        if (!tempName_.empty()) unlink(tempName_.c_str());
        throw;
    }
}

std::string FingerprintStore::_resolveRealPath(const std::string& name) {
    // The journal and the lock go with the real file, whatever link or relative name reached it and
    // whatever the current folder becomes later.
    if (char* real = ::realpath(name.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    // Not there yet (a new file): the real folder and the name.
    const size_t slash = name.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (char* real = ::realpath(dir.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return (out == "/" ? out : out + "/") + base;
    }
    return name;
}

void FingerprintStore::_openFile(bool create, bool writable) {
    const utils::PropListHandle fapl(journal::makeFapl());
    if (create) {
        // Mode "w" builds the new, empty store beside the old file and renames it into place once it is
        // complete and synced: a crash at any point leaves either the old file or the new one, and emptying a
        // large file costs no journal copy of it. The old file is locked (and a hot journal of it rolled back)
        // first, so that no other writer is replaced under its feet.
        journal::beginCall();
        fileLock_ = filelock::acquire(realPath_, true);
        if (fileLock_ && journal::journalExists(realPath_)) _recoverHotJournal(true);
        tempName_ = realPath_ + ".kestrel-new-" + utils::randomString(8);
        file = utils::openFile(tempName_, H5F_ACC_TRUNC, fapl.get());
        journal_ = journal::handleOf(file.get());
        return;
    }
    fileLock_ = filelock::acquire(realPath_, writable);
    if (fileLock_) {
        fileDev = fileLock_->dev();
        fileIno = fileLock_->ino();
    }
    if (!fileLock_) {
        struct stat st;
        if (stat(realPath_.c_str(), &st) != 0)
            throw std::runtime_error("cannot open " + filename + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot open " + filename + ": not a regular file");
    }
    if (fileLock_ && journal::journalExists(realPath_)) _recoverHotJournal(writable);
    // Checked once any interrupted write is rolled back: the library's own error for a foreign file is a
    // stack of messages.
    if (H5Fis_hdf5(realPath_.c_str()) <= 0)
        throw std::runtime_error("The file " + filename + " is not an HDF5 file (or its header is damaged)");
    if (!writable) {
        file = utils::openFile(realPath_, H5F_ACC_RDONLY, fapl.get());
    } else {
        // The library writes while it opens the file; a journal of those writes names this store.
        std::string id;
        if (!journal::readStoreId(realPath_, id))
            throw std::runtime_error(names::inconsistentMessage("the root of " + filename,
                                                                "its store identity cannot be read"));
        journal::ExpectStoreId expected(realPath_, id);
        file = utils::openFile(realPath_, H5F_ACC_RDWR, fapl.get());
    }
    journal_ = journal::handleOf(file.get());
}

void FingerprintStore::_recoverHotJournal(bool writable) {
    const std::string jpath = journal::journalPath(realPath_);
    if (fileLock_->shared())
        throw std::runtime_error("cannot open " + filename + ": its journal " + jpath +
                                 " holds an unfinished write while another store of this process has the file "
                                 "open; close that store and open the file again");
    // A reader rolls a hot journal back too: it needs the exclusive lock for that moment.
    if (!writable && !fileLock_->upgrade())
        throw std::runtime_error("cannot open " + filename + ": its journal " + jpath +
                                 " holds an interrupted write and another process has the file open");
    std::string error;
    const int rc = journal::recoverHotJournal(realPath_, error);
    if (!writable) fileLock_->downgrade();
    if (rc == EACCES || rc == EROFS || rc == EPERM)
        throw std::runtime_error("cannot open " + filename + ": it has a hot journal " + jpath +
                                 " left by an interrupted write, and rolling it back needs write access to the "
                                 "file and its folder (" + error +
                                 "); open it once in mode \"a\" as a user who can write it");
    if (rc != 0) throw std::runtime_error(error);
}

void FingerprintStore::_publishCreated() {
    _commit();
    struct stat old;
    if (stat(realPath_.c_str(), &old) == 0) chmod(tempName_.c_str(), old.st_mode & 07777);
    // The lock moves with the new file: it is taken before the rename, so no writer can slip in between.
    std::unique_ptr<filelock::FileLock> newLock = filelock::acquire(tempName_, true);
    const int rc = journal::renameInto(journal_, tempName_, realPath_);
    if (rc != 0)
        throw std::runtime_error("cannot create " + filename + ": renaming the new file " + tempName_ +
                                 " into place failed: " + std::strerror(rc));
    tempName_.clear();
    fileLock_ = std::move(newLock);
}

void FingerprintStore::_commit(bool count) {
    if (journal_ == nullptr || !file) return;
    if (H5Fflush(file.get(), H5F_SCOPE_GLOBAL) < 0)
        throw std::runtime_error("cannot flush " + filename + ": " + utils::takeHdf5ErrorStack());
    const unsigned long long next = count ? _bumpCommitCount() : commitCount;
    std::string error;
    if (!journal::commit(journal_, error)) throw std::runtime_error("cannot commit the changes to " + filename + ": " + error);
    commitCount = next;
}

void FingerprintStore::_inTransaction(const char* operation, const std::function<void()>& body) {
    const utils::RecordStorageScope storage(compactRecords_);
    if (txnDepth_ > 0 || journal_ == nullptr || !(mode == "w" || mode == "a")) {
        body();
        return;
    }
    journal::begin(journal_);
    txnDepth_ = 1;
    try {
        body();
        // A file written before stores had an identity gets one with its first write, inside it.
        std::string newId;
        if (storeId.empty()) {
            newId = utils::newStoreId();
            utils::set_string_attribute(rootGroup.get(), names::storeId, newId);
        }
        _commit();
        if (!newId.empty()) {
            storeId = newId;
            journal::setStoreId(journal_, storeId);
        }
        txnDepth_ = 0;
    } catch (const std::invalid_argument&) {
        txnDepth_ = 0;
        // Bad input is found before anything is written: the store stays open and usable then.
        if (!journal::hasWrites(journal_)) {
            std::string ignored;
            journal::commit(journal_, ignored);
            throw;
        }
        _abandon(operation, std::current_exception());
    } catch (...) {
        txnDepth_ = 0;
        _abandon(operation, std::current_exception());
    }
}

void FingerprintStore::_abandon(const std::string& operation, std::exception_ptr cause) {
    std::string text;
    try {
        std::rethrow_exception(cause);
    } catch (const utils::Hdf5Error& e) {
        text = utils::describeHdf5Error(e, utils::takeHdf5ErrorStack());
    } catch (const std::exception& e) {
        text = e.what();
    } catch (const char* e) {
        text = e;
    } catch (...) {
        text = "unknown error";
    }
    std::string rollbackError;
    const bool rolledBack = journal::rollback(journal_, rollbackError);
    // The driver is poisoned now: closing drops the library's writes of its stale state.
    try {
        close();
    } catch (...) {
    }
    // The cause comes last, as it ends without the journal.
    if (rolledBack)
        throw std::runtime_error("[" + operation + " was undone: " + filename +
                                 " is as it was before the call, and this store is closed; open the file again "
                                 "to go on] " + text);
    throw std::runtime_error("[" + operation + " failed and " + rollbackError + "; this store is closed] " + text);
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
    clusterer.reset();
}

utils::GroupHandle FingerprintStore::openBinGroup(int popcount) {
    utils::H5Lock lock;
    requireOpen("open_bin_group");
    const std::string binPath = "/" + popCountBinsName + "/" + _getPopCountGroupName(popcount);
    if (utils::checked(H5Lexists(file.get(), binPath.c_str(), H5P_DEFAULT), "H5File::nameExists",
                       "H5Lexists failed") == 0)
        return {};
    return utils::openGroup(file.get(), binPath);
}

void FingerprintStore::requireOpen(const char* operation) const {
    if (!file)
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
    bool done = false;
    _inTransaction("set_magic_number",
                   [&] { done = utils::set_string_attribute(rootGroup.get(), magicNumberAttrName, magicNumber); });
    return done;
}

bool FingerprintStore::setInfo(std::string text) {
    utils::H5Lock lock;
    requireOpen("set_info");
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("info contains a NUL character");
    if (mode == "w" || mode == "a") {
        bool done = false;
        _inTransaction("set_info", [&] { done = utils::set_string_attribute(rootGroup.get(), names::info, text); });
        info = text;
        return done;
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

std::string FingerprintStore::getStoreId() {
    utils::H5Lock lock;
    return storeId;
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
    return molDataTable == nullptr ? 0 : molDataTable->numRecords();
}

void FingerprintStore::performInnerClusteringAndWrite() {
    utils::H5Lock lock;
    if (clusterer == nullptr) {
        utils::out() << "Inner clustering not allowed!" << std::endl;
        return;
    }
    requireOpen("perform_clustering_write");
    _inTransaction("perform_clustering_write", [&] { clusterer->performInnerClusteringAndWrite(); });
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    utils::H5Lock lock;
    if (clusterer == nullptr) {
        utils::out() << "Inner clustering not allowed!" << std::endl;
        return;
    }
    requireOpen("redo_clustering_write");
    _inTransaction("redo_clustering_write",
                   [&] { clusterer->reDoInnerClusteringInMemory(threshold); });
}

void FingerprintStore::buildMolIdToIndexMap() {
    utils::H5Lock lock;
    requireOpen("build_mol_id_to_index_map");
    _inTransaction("build_mol_id_to_index_map", [&] { molDataTable->buildMolIdToIndexMap(); });
}

void FingerprintStore::buildMolIdIndexTable() {
    utils::H5Lock lock;
    requireOpen("build_mol_id_index_table");
    _inTransaction("build_mol_id_index_table", [&] { molDataTable->buildMolIdToIndexMap(); });
}

void FingerprintStore::close() {
    utils::H5Lock lock;
    // Closing is a transaction too: what the library still holds is flushed and synced. When this store has
    // the library's only handle of the file, the library's own last writes while it closes the file (the
    // superblock's status, the file's length) join that transaction, which the driver commits as the file
    // closes. Otherwise readers of this process share the file and the library writes when the last of them
    // closes it: as a transaction of its own, under this writer's lock, which lasts until then.
    std::string commitError;
    journal::takeCloseError();
    if (file && journal_ != nullptr && txnDepth_ == 0 && !journal::poisoned(journal_) &&
        (mode == "w" || mode == "a")) {
        journal::begin(journal_);
        const bool last = H5Fget_obj_count(file.get(), H5F_OBJ_FILE) == 1;
        try {
            if (!last) {
                _commit();
            } else if (H5Fflush(file.get(), H5F_SCOPE_GLOBAL) < 0) {
                throw std::runtime_error("cannot flush " + filename + ": " + utils::takeHdf5ErrorStack());
            }
        } catch (const std::exception& e) {
            commitError = e.what();
            std::string ignored;
            journal::rollback(journal_, ignored);
        }
    }
    _closeHandles();
    if (commitError.empty()) commitError = journal::takeCloseError();
    journal_ = nullptr;
    fileLock_.reset();
    if (!commitError.empty())
        throw std::runtime_error("close failed and was undone: " + filename +
                                 " is as it was after the last call that returned. Cause: " + commitError);
}

void FingerprintStore::_closeHandles() noexcept {
    // Innermost first: the library keeps a file open while any object of it is open. Every handle of the
    // file that this store opened is one of these members or lives in a scope of the call that opened it, so
    // the file is closed for good here. The owners close without throwing.
    memberDataSets.clear();
    _unmapFile();
    clustersGroups.clear();
    popCountBinGroups.clear();
    popCountBinsGroup.reset();
    rootGroup.reset();
    // A failed H5Fclose must never be repeated (the library's second attempt on a half-closed file crashes):
    // the owner lets go of the identifier first, so the one close is this one.
    if (file && H5Fclose(file.release()) < 0) utils::takeHdf5ErrorStack();
}

bool FingerprintStore::_writeRootAttributes() {
    utils::H5Lock lock;
    // The constructor bounds the geometry (a record's chunk stays below 4 GiB), so every number fits 32 bits.
    const hid_t root = rootGroup.get();
    utils::set_scaler_attribute(root, names::molIdMaxLength, (int32_t)molIdMaxLength);
    utils::set_scaler_attribute(root, names::fpSize, (int32_t)fpSize);
    utils::set_scaler_attribute(root, names::cfpSize, (int32_t)CFPSize);
    utils::set_scaler_attribute(root, names::cfpPopCountIndex, (int32_t)CFPPopCountIndex);
    utils::set_scaler_attribute(root, names::molIdOffset, (int32_t)molIdOffset);
    utils::set_scaler_attribute(root, names::innerClusteringThreshold, innerClusteringThreshold);
    utils::set_string_attribute(root, names::fpParams, fpParams);
    utils::set_string_attribute(root, names::info, info);
    storeId = utils::newStoreId();
    utils::set_string_attribute(root, names::storeId, storeId);
    return true;
}

bool FingerprintStore::_populateRootAttributes() {
    utils::H5Lock lock;
    if (popCounts.empty() && utils::linkExists(rootGroup.get(), popCountArrayName))
        utils::readDataSetFromH5<int>(rootGroup.get(), popCountArrayName, popCounts);
    // The 64-bit members take the stored 32-bit values sign-extended.
    molIdMaxLength = utils::get_scaler_attribute<int>(rootGroup.get(), "molIdMaxLength");
    fpSize = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "fpSize");
    CFPSize = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "CFPSize");
    CFPPopCountIndex = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "CFPPopCountIndex");
    molIdOffset = (uint64)(int64_t)utils::get_scaler_attribute<int>(rootGroup.get(), "molIdOffset");
    innerClusteringThreshold = utils::get_scaler_attribute<float>(rootGroup.get(), "innerClusteringThreshold");
    fpParams = utils::get_string_attribute(rootGroup.get(), "fp_params");
    info = utils::get_string_attribute(rootGroup.get(), "info");
    storeId = utils::get_string_attribute(rootGroup.get(), names::storeId);
    if (storeId == "not-found") storeId.clear();
    commitCount = utils::get_scaler_attribute<unsigned long long>(rootGroup.get(), commitCountAttrName);
    return true;
}

void FingerprintStore::_checkFileLayout() {
    utils::H5Lock lock;
    // Record geometry, as the constructor derives it from mol_id_max_chars and fpSize: every record address
    // (ID words, fingerprint words, popcount word) and every buffer of records follows from these numbers.
    const bool geometryOk = molIdMaxLength >= 0 && molIdOffset == ((uint64)molIdMaxLength + 8) / 8 &&
                            fpSize >= 1 && fpSize <= ((uint64)1 << 24) && CFPSize == molIdOffset + fpSize + 1 &&
                            CFPPopCountIndex == molIdOffset + fpSize && CFPSize * 1000 * sizeof(uint64) < ((uint64)1 << 32);
    if (!geometryOk)
        throw std::runtime_error(names::inconsistentMessage(
            "the root attributes of " + filename,
            "they describe an impossible record geometry (molIdMaxLength " + std::to_string(molIdMaxLength) +
                ", molIdOffset " + std::to_string((long long)molIdOffset) + ", fpSize " +
                std::to_string((long long)fpSize) + ", CFPSize " + std::to_string((long long)CFPSize) +
                ", CFPPopCountIndex " + std::to_string((long long)CFPPopCountIndex) +
                "; molIdOffset must be (molIdMaxLength + 8) / 8 and CFPSize = molIdOffset + fpSize + 1 = "
                "CFPPopCountIndex + 1)"));

    // "popCountArray" lists exactly the bins present, ascending: a bin left out of it would never be searched
    // (fewer hits, no error), a listed bin that is missing would fail every search.
    const long long maxPop = (long long)(64 * fpSize);
    for (size_t i = 0; i < popCounts.size(); ++i) {
        if (popCounts[i] < 0 || popCounts[i] > maxPop)
            throw std::runtime_error(names::inconsistentMessage(
                names::popCountArray, "popcount " + std::to_string(popCounts[i]) + " is outside 0.." +
                                          std::to_string(maxPop)));
        if (i > 0 && popCounts[i] <= popCounts[i - 1])
            throw std::runtime_error(names::inconsistentMessage(
                names::popCountArray, "popcounts are not strictly ascending at position " + std::to_string(i)));
    }
    // A root whose links cannot be read would show every object as absent: an empty store.
    utils::readableLinks(rootGroup.get());
    std::vector<std::string> children;
    utils::GroupHandle bins;
    if (utils::linkExists(rootGroup.get(), names::popCountBins)) {
        bins = utils::createOrOpenGroup(rootGroup.get(), names::popCountBins);
        children = utils::readableLinks(bins.get());
    }
    std::set<int> present;
    const std::string prefix = names::popCountBinPrefix;
    for (const std::string& child : children) {
        if (child.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = child.substr(prefix.size());
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        present.insert(std::stoi(digits));
    }
    const std::set<int> listed(popCounts.begin(), popCounts.end());
    for (int p : present)
        if (listed.count(p) == 0)
            throw std::runtime_error(names::inconsistentMessage(
                names::popCountArray, "bin " + names::binGroup(p) + " exists but is not listed (" +
                                          std::to_string(popCounts.size()) + " popcounts listed)"));
    for (int p : listed)
        if (present.count(p) == 0)
            throw std::runtime_error(names::missingPathMessage(names::binGroup(p)));
    for (int p : listed) utils::checkBinGroup(bins.get(), names::binGroup(p), CFPSize, CFPPopCountIndex);
    // Molecules in bins have rows: without the table they would vanish from look-ups and the molecule count.
    if (!listed.empty() && !utils::linkExists(rootGroup.get(), names::moleculeDataTable))
        throw std::runtime_error(names::missingPathMessage(names::moleculeDataTable));
}
