// The journaling file driver: every store file is opened through it, so that a call that changes the file
// either completes or leaves the file exactly as it was before the call, whatever stops the process.
//
// It is a POSIX driver (pread/pwrite on one descriptor, like the library's sec2 driver) with a rollback
// journal "<file>-journal" beside the data file:
//   - A transaction starts when the store begins a call that changes the file (begin), or at the first write
//     that arrives outside one (the library's own writes while it closes the file).
//   - Writes at or beyond the length the file had when the transaction started need no journal: truncating
//     the file to that length undoes them. Writes into the older part are held in memory; before they reach
//     the file, the original bytes of every such range are appended to the journal (offset, length,
//     checksum, bytes) and the journal is synced. Held writes are spilled that way when they pass 64 MiB.
//   - commit: spill, truncate to the final length, fsync the file, remove the journal, fsync the folder.
//   - rollback (a failed call, a failed write, a failed commit): write back every journalled range, truncate
//     to the original length, fsync, remove the journal. The library's in-memory state no longer matches the
//     file then, so the handle is poisoned: later writes from the library (its flush at close) are dropped.
//   - A journal left by a killed process is "hot": recoverHotJournal rolls it back before the file is opened.
//     Its header is written before any data of the transaction, and a range of the older part is
//     overwritten only after its record is synced, so a journal cut short at any point restores correctly.
//   - A journal knows its file. It is created beside the file's real path (the store resolves links and
//     relative names when it opens), with O_EXCL|O_NOFOLLOW and the file's permission bits; its header
//     records the file's device and inode, its store identity ("storeId", "" for an older file) and a
//     checksum of its first 4 KB and its length at the start. A hot journal is opened with O_NOFOLLOW, and
//     applied only when all of these match the file beside it as it was at the start (the records laid over
//     its present bytes; the identity is read through such a view). A journal for another inode -- another
//     database's, one left beside a copy (even of the same store), a restored backup, a rebuilt or a moved
//     file -- is refused with an error naming both files, and so is a link, a non-regular file, a journal
//     longer than a header whose header does not check, and one of the earlier format (it records no
//     identity). A journal no longer than a header whose header does not check never reached the disk whole
//     (nothing in the file relied on it) and is removed. Records are applied up to the first whose checksum
//     fails (the torn tail of a crash).
// The file format does not change: the journal lives beside the file, never in it.
//
// Switches read from the environment:
//   KESTREL_JOURNAL=0    no journal and no syncs (the driver behaves as a plain POSIX driver); for the
//                        benchmark that measures what journaling costs. Read when a file is opened.
//   KESTREL_JOURNAL_SPILL_BYTES=n  held writes are spilled past n bytes instead of 64 MiB (tests use 1 to
//                        spill at every write). Read when a file is opened.
//   KESTREL_FAULT_KILL_AFTER_WRITE=k, KESTREL_FAULT_ENOSPC_AT_WRITE=k   fault injection for the tests: the
//                        k-th durable step (a write to the file or journal, a truncation, a sync, a removal
//                        or rename) of a store call kills the process right after it, or fails with ENOSPC
//                        instead of running. Read when a store call begins its transaction; steps count
//                        from there.
//   KESTREL_FAULT_POWER_CUT=drop|prefix|garble   with KESTREL_FAULT_KILL_AFTER_WRITE: before the kill, the
//                        loss of the page cache in a power cut is simulated. Every write and truncation of the
//                        file and its journal since that file's last fsync is undone (drop), or all but a
//                        prefix of them in write order (prefix), or all are kept but the last write of each
//                        file is garbled (garble); with drop, removals and renames since the folder's last
//                        sync are undone too. The bytes needed for that are kept only while a mode is set.
//
// Every function here is called with utils::H5Lock held.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>

namespace journal {

struct JFile;  // the driver's per-file state

// The driver's id (registered on first use).
hid_t driverId();

// A new file-access property list that selects the driver (the caller owns it).
hid_t makeFapl();

// The driver state of an open HDF5 file, or nullptr when the file is not opened through this driver.
JFile* handleOf(hid_t fileId);

// Starts a transaction (no-op when one is running). Also reads the fault-injection switches and restarts the
// step count.
// `newCall` false: part of a call whose count already runs (creating a file).
void begin(JFile* f, bool newCall = true);
// Makes the transaction durable; on failure rolls it back, poisons the handle and returns false with the
// reason in `error`. True with nothing to do when no transaction runs.
bool commit(JFile* f, std::string& error);
// Undoes the transaction (if any) and poisons the handle. False (reason in `error`) when the rollback
// itself failed: the journal then stays hot for the next opener.
bool rollback(JFile* f, std::string& error);
bool poisoned(const JFile* f);
// The file's store identity as last committed ("" for an older file that has none yet): recorded in the
// header of every journal created from now on.
void setStoreId(JFile* f, const std::string& id);
// The store identity of `file` ("" when it has none), read through a read-only view of it; false when the
// file is no HDF5 file whose identity can be read.
bool readStoreId(const std::string& file, std::string& id);
// While one lives, the driver's open of `file` for writing starts with this identity: the library writes
// while it opens a file, before the store has read the root attributes, and a journal of those writes must
// name the store it belongs to.
class ExpectStoreId {
   public:
    ExpectStoreId(const std::string& file, const std::string& storeId);
    ~ExpectStoreId();
    ExpectStoreId(const ExpectStoreId&) = delete;
    ExpectStoreId& operator=(const ExpectStoreId&) = delete;
};
// True when the running transaction has written anything (to the file, the journal or held in memory).
bool hasWrites(const JFile* f);
// Why the commit of the library's last writes failed when it last closed a file ("" if it did not); clears it.
std::string takeCloseError();
// Reads the fault-injection switches and restarts the step count (begin does this too).
void beginCall();
// A file created from nothing under a temporary name (its writes need no journal) is committed, then
// renamed over `to` (one durable step) and the folder synced; from then on it journals under its new name.
// 0 or errno.
int renameInto(JFile* f, const std::string& from, const std::string& to);

std::string journalPath(const std::string& file);
bool journalExists(const std::string& file);
// Rolls back the hot journal of `file` (its real absolute path; the caller holds the file's exclusive lock)
// when the journal is this file's. Returns 0, or the errno of the failure (EACCES/EROFS when the file or its
// folder cannot be written; EBADMSG, ELOOP or EINVAL for a journal that is not applied) with a description
// naming the files and what to do in `error`.
int recoverHotJournal(const std::string& file, std::string& error);

// Durable steps taken by this process so far (tests count the steps of a call with it).
uint64_t durableSteps();

// fsync of the folder that holds `path`; 0 or errno.
int syncParentDir(const std::string& path);

}  // namespace journal
