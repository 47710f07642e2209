// One writer at a time: every store holds a lock of its own on its file for as long as it is open, whatever
// the library's own file locking is set to (HDF5_USE_FILE_LOCKING).
//   - mode "w" or "a" holds an exclusive flock(2) on the file: a second writer, or a reader in another
//     process, is refused with an error naming the file;
//   - mode "r" holds a shared flock: readers go together, but never while another process writes, so a
//     reader never sees a transaction half written.
// flock locks belong to an open file description, so two stores of one process on one file would refuse
// each other; the locks of this process are therefore kept in one table keyed by device and inode, and a
// second store of this process on a file shares the entry (a reader beside this process's own writer, as
// the library itself shares the open file), except that a second writer is refused. The exclusive lock of a
// writer is held until the last store of this process on the file closes: the library closes the shared
// file (and makes its last writes) only then.
// A lock is taken on the inode the path names when it is locked: when the file was replaced (renamed over)
// between our open and the lock, the new file is opened and locked instead (a few times, then refused), so
// a writer never writes into a replaced, unlinked file.
// Busy timeout: a lock held by another process is waited for, up to the timeout of the calling thread
// (setBusyTimeout; 0, the default, refuses at once), polling it with short sleeps; then the same refusal.
// Callers of acquire, upgrade and downgrade hold utils::H5Lock; waitForTurn is called without it, so that
// the wait does not stall the other threads' library calls.
#pragma once

#include <memory>
#include <string>

namespace filelock {

class FileLock {
   public:
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // True when another store of this process already had the file open when this lock was taken.
    bool shared() const { return shared_; }
    // Takes the exclusive lock for a moment (a reader rolling back a hot journal); false when another process
    // holds a lock too.
    bool upgrade();
    void downgrade();
    // The file locked: its device and inode.
    unsigned long long dev() const { return dev_; }
    unsigned long long ino() const { return ino_; }
    // True when a writer of this process has had the file while this lock's entry existed: the library then
    // shares one open file with it, and its writes may still reach the file (at the last close).
    bool writtenHere() const;

   private:
    friend std::unique_ptr<FileLock> acquire(const std::string& path, bool writer);
    FileLock() = default;
    unsigned long long dev_ = 0, ino_ = 0;
    bool writer_ = false;
    bool shared_ = false;
};

// Locks `path` for a writer (exclusive) or a reader (shared). nullptr when the file does not exist (its open
// reports that). Throws std::runtime_error naming the file when another writer (or, for a writer, another
// process's reader) has it.
std::unique_ptr<FileLock> acquire(const std::string& path, bool writer);

// The busy timeout of the calling thread in seconds (0: refuse at once); set returns the previous one.
double busyTimeout();
double setBusyTimeout(double seconds);

// Waits (up to the busy timeout) until a lock on `path` for a writer or a reader could be taken, without
// taking it; returns at once when this process has the file locked already (acquire decides then) or it
// cannot be opened. A hint: acquire checks again and waits for what remains of the timeout.
void waitForTurn(const std::string& path, bool writer);

}  // namespace filelock
