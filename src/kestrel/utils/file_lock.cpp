// Store file locks (see file_lock.h).
#include "file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <utility>

namespace filelock {

namespace {

struct Entry {
    int fd = -1;
    int writers = 0;
    int readers = 0;
    bool exclusive = false;
};

typedef std::pair<unsigned long long, unsigned long long> Key;

std::map<Key, Entry>& table() {
    static std::map<Key, Entry>* t = new std::map<Key, Entry>();  // never destroyed: used from exit handlers
    return *t;
}

// Guards the table: acquire and the lock's own calls run under utils::H5Lock, waitForTurn without it.
std::mutex& tableMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

int lockNow(int fd, int how) {
    for (;;) {
        if (flock(fd, how | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

thread_local double t_busyTimeout = 0.0;

typedef std::chrono::steady_clock Clock;

Clock::time_point deadlineFromNow() {
    return Clock::now() + std::chrono::microseconds((long long)(t_busyTimeout * 1e6));
}

// lockNow, retried with short sleeps while another process holds the lock and `deadline` is ahead.
int lockUntil(int fd, int how, Clock::time_point deadline) {
    std::chrono::milliseconds nap(1);
    for (;;) {
        const int rc = lockNow(fd, how);
        if (rc != EWOULDBLOCK) return rc;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return rc;
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
        if (nap < std::chrono::milliseconds(20)) nap *= 2;
    }
}

}  // namespace

namespace {

// True when `path` still names the inode `key` (a rebuild may have renamed another file over it since we
// opened it).
bool pathNames(const std::string& path, const Key& key) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (unsigned long long)st.st_dev == key.first &&
           (unsigned long long)st.st_ino == key.second;
}

const int kReplacedRetries = 8;

// Test hook: KESTREL_FAULT_LOCK_PAUSE_MS=n waits n ms between opening a file and locking it (saying so on
// stderr), so that a test can replace the file in that window.
void pauseBeforeLock(const std::string& path) {
    const char* v = std::getenv("KESTREL_FAULT_LOCK_PAUSE_MS");
    if (v == nullptr || *v == '\0') return;
    std::fprintf(stderr, "kestrel: pausing before locking %s\n", path.c_str());
    std::fflush(stderr);
    usleep((useconds_t)(std::strtoul(v, nullptr, 10) * 1000));
}

}  // namespace

double busyTimeout() { return t_busyTimeout; }

double setBusyTimeout(double seconds) {
    const double previous = t_busyTimeout;
    // A day at most: a larger (or infinite) wait is a day, a negative or NaN one none.
    t_busyTimeout = std::isnan(seconds) || seconds <= 0 ? 0.0 : std::min(seconds, 86400.0);
    return previous;
}

void waitForTurn(const std::string& path, bool writer) {
    if (t_busyTimeout <= 0) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(tableMutex());
        if (table().count(Key((unsigned long long)st.st_dev, (unsigned long long)st.st_ino)) != 0) {
            close(fd);
            return;
        }
    }
    lockUntil(fd, writer ? LOCK_EX : LOCK_SH, deadlineFromNow());
    close(fd);  // releases the lock if it was taken
}

std::unique_ptr<FileLock> acquire(const std::string& path, bool writer) {
    const Clock::time_point deadline = deadlineFromNow();
    for (int attempt = 0;; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return nullptr;  // missing or unreadable: the open itself reports it
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return nullptr;
        }
        const Key key((unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
        pauseBeforeLock(path);
        std::unique_lock<std::mutex> guard(tableMutex());
        auto it = table().find(key);
        if (it != table().end()) {
            close(fd);
            if (writer)
                throw std::runtime_error("cannot open " + path + " for writing: another store of this process has it " +
                                         (it->second.writers > 0 ? "open for writing" : "open for reading") +
                                         "; a file has one writer at a time and no readers while it is written");
            // This process's lock on the inode is held, so nobody who keeps to the locks replaces it now.
            if (!pathNames(path, key)) {
                if (attempt < kReplacedRetries) continue;
                throw std::runtime_error("cannot open " + path + ": it keeps being replaced while it is opened");
            }
            it->second.readers++;
            std::unique_ptr<FileLock> lock(new FileLock());
            lock->dev_ = key.first;
            lock->ino_ = key.second;
            lock->writer_ = writer;
            lock->shared_ = true;
            return lock;
        }
        guard.unlock();
        // Waits for another process's lock up to the busy timeout (with the table free meanwhile).
        int rc = lockUntil(fd, writer ? LOCK_EX : LOCK_SH, deadline);
        if (rc != 0) {
            close(fd);
            if (rc == EWOULDBLOCK)
                throw std::runtime_error(
                    writer ? "cannot open " + path +
                                 " for writing: another process has it open (a file has one writer at a time and no "
                                 "readers while it is written); close the other store first"
                           : "cannot open " + path + ": another process is writing it; open it again when that "
                                                     "store is closed");
            throw std::runtime_error("cannot lock " + path + ": " + std::strerror(rc));
        }
        // Locked: but the file may have been replaced (renamed over) between our open and the lock, and a lock
        // on the unlinked old inode protects nothing. Once locked, a replacement that keeps to the locks waits
        // for us, so the path names the locked inode from here on if it does now.
        if (!pathNames(path, key)) {
            close(fd);  // releases the lock
            if (attempt < kReplacedRetries) continue;
            throw std::runtime_error("cannot open " + path + ": it keeps being replaced while it is opened");
        }
        Entry e;
        e.fd = fd;
        e.exclusive = writer;
        (writer ? e.writers : e.readers) = 1;
        guard.lock();
        table()[key] = e;
        std::unique_ptr<FileLock> lock(new FileLock());
        lock->dev_ = key.first;
        lock->ino_ = key.second;
        lock->writer_ = writer;
        return lock;
    }
}

bool FileLock::upgrade() {
    std::lock_guard<std::mutex> guard(tableMutex());
    auto it = table().find(Key(dev_, ino_));
    if (it == table().end()) return false;
    if (it->second.exclusive) return true;
    if (lockNow(it->second.fd, LOCK_EX) != 0) return false;
    it->second.exclusive = true;
    return true;
}

bool FileLock::writtenHere() const {
    std::lock_guard<std::mutex> guard(tableMutex());
    auto it = table().find(Key(dev_, ino_));
    return it == table().end() || it->second.exclusive || it->second.writers > 0;
}

void FileLock::downgrade() {
    std::lock_guard<std::mutex> guard(tableMutex());
    auto it = table().find(Key(dev_, ino_));
    if (it == table().end() || !it->second.exclusive || it->second.writers > 0) return;
    if (lockNow(it->second.fd, LOCK_SH) == 0) it->second.exclusive = false;
}

FileLock::~FileLock() {
    std::lock_guard<std::mutex> guard(tableMutex());
    auto it = table().find(Key(dev_, ino_));
    if (it == table().end()) return;
    Entry& e = it->second;
    (writer_ ? e.writers : e.readers)--;
    // A writer's exclusive lock stays while any store of this process has the file: the library shares one
    // open file among them, and its last writes (when the last of them closes it) are the writer's.
    if (e.writers <= 0 && e.readers <= 0) {
        close(e.fd);  // releases the lock
        table().erase(it);
    }
}

}  // namespace filelock
