// The journaling file driver (see journal_vfd.h for the protocol).
#include "journal_vfd.h"

#include "h5_names.h"

#include <H5FDpublic.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace journal {

namespace {

const char kJournalMagic[8] = {'K', 'S', 'T', 'R', 'L', 'J', 'N', '2'};
const char kOldJournalMagic[8] = {'K', 'S', 'T', 'R', 'L', 'J', 'N', '1'};  // no identity: never applied
// magic, original length, salt, the file's device and inode, its store identity (32 bytes, zero-padded),
// a checksum of its first kFirstBlock bytes at the start, header checksum
const size_t kHeaderBytes = 88;
const size_t kStoreIdBytes = 32;
const size_t kFirstBlock = 4096;
const size_t kRecordHeadBytes = 24;   // offset, length, checksum of (salt, offset, length, bytes)
const size_t kSpillBytes = 64u << 20;  // held writes spilled to the file past this

// ---- fault injection and step counting
std::atomic<uint64_t> g_steps{0};
uint64_t g_callStep = 0;  // steps since the current store call began its transaction
uint64_t g_killAt = 0;
uint64_t g_enospcAt = 0;

uint64_t envNumber(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return 0;
    return std::strtoull(v, nullptr, 10);
}

// ---- simulated power cuts (tests only: KESTREL_FAULT_POWER_CUT with KESTREL_FAULT_KILL_AFTER_WRITE)
// While a mode is set, every write and truncation of a file keeps the bytes and length it replaced, until the
// file's next fsync; every removal keeps the removed file, until its folder's next sync. At the kill step,
// before SIGKILL, what the page cache would lose in a power cut is undone: all of it (drop), all but a prefix
// in write order (prefix), or nothing but the last write of each file, whose bytes are garbled (garble). With
// no mode set nothing is kept and nothing costs more than one test of a flag.
enum PowerCut { kNoPowerCut, kDrop, kPrefix, kGarble };
PowerCut g_powerCut = kNoPowerCut;

typedef std::pair<unsigned long long, unsigned long long> InodeKey;

struct Undo {
    bool write = false;
    off_t at = 0;         // where the write (or the cut) began
    off_t oldSize = 0;    // the file's length before it
    size_t length = 0;    // bytes written
    std::vector<unsigned char> pre;  // the bytes it replaced, within the old length
};

struct InodeLog {
    int fd = -1;  // our own descriptor: undoing works after the store closed or removed the file
    std::vector<Undo> undo;
};

std::map<InodeKey, InodeLog>& powerCutLogs() {
    static std::map<InodeKey, InodeLog>* logs = new std::map<InodeKey, InodeLog>();
    return *logs;
}

struct Removed {
    std::string path;
    int fd = -1;               // the removed (or renamed-over) file, to put back
    std::string renamedFrom;   // a rename: the name the file at `path` had before it
};
std::vector<Removed>& powerCutRemoved() {
    static std::vector<Removed>* removed = new std::vector<Removed>();
    return *removed;
}

InodeLog* logFor(int fd, struct stat& st) {
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    InodeLog& log = powerCutLogs()[InodeKey(st.st_dev, st.st_ino)];
    if (log.fd < 0) log.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return log.fd < 0 ? nullptr : &log;
}

void recordChange(int fd, bool write, off_t at, size_t length) {
    struct stat st;
    InodeLog* log = logFor(fd, st);
    if (log == nullptr) return;
    Undo u;
    u.write = write;
    u.at = at;
    u.oldSize = st.st_size;
    u.length = length;
    const off_t end = write ? std::min<off_t>(at + (off_t)length, st.st_size) : st.st_size;
    if (end > at) {
        u.pre.resize((size_t)(end - at));
        if (pread(log->fd, u.pre.data(), u.pre.size(), at) != (ssize_t)u.pre.size()) u.pre.clear();
    }
    log->undo.push_back(std::move(u));
}

void recordSynced(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    auto it = powerCutLogs().find(InodeKey(st.st_dev, st.st_ino));
    if (it != powerCutLogs().end()) it->second.undo.clear();
}

void recordRemoval(const std::string& path) {
    Removed r;
    r.path = path;
    r.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (r.fd >= 0) powerCutRemoved().push_back(r);
}

void recordRename(const std::string& from, const std::string& to) {
    Removed r;
    r.path = to;
    r.renamedFrom = from;
    r.fd = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);  // -1: nothing was there
    powerCutRemoved().push_back(r);
}

void copyBack(int from, const std::string& path) {
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return;
    std::vector<unsigned char> buf(1 << 16);
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(from, buf.data(), buf.size(), at);
        if (got <= 0 || pwrite(out, buf.data(), (size_t)got, at) != got) break;
        at += got;
    }
    close(out);
}

void simulatePowerCut() {
    for (auto& entry : powerCutLogs()) {
        InodeLog& log = entry.second;
        const size_t n = log.undo.size();
        size_t keep = 0;
        if (g_powerCut == kPrefix) keep = (size_t)((g_killAt * 2654435761ull) % (n + 1));
        if (g_powerCut == kGarble) keep = n;
        for (size_t i = n; i > keep; --i) {
            const Undo& u = log.undo[i - 1];
            if (ftruncate(log.fd, u.oldSize) != 0) continue;
            if (!u.pre.empty() && pwrite(log.fd, u.pre.data(), u.pre.size(), u.at) < 0) continue;
        }
        if (g_powerCut == kGarble) {
            for (size_t i = n; i > 0; --i) {
                const Undo& u = log.undo[i - 1];
                if (!u.write) continue;
                std::vector<unsigned char> bytes(u.length);
                if (pread(log.fd, bytes.data(), bytes.size(), u.at) < 0) break;
                for (size_t b = 0; b < bytes.size(); ++b) bytes[b] ^= (unsigned char)(0x5a + 31 * b);
                if (pwrite(log.fd, bytes.data(), bytes.size(), u.at) < 0) break;
                break;
            }
        }
    }
    if (g_powerCut == kDrop) {
        // Removed or renamed since the folder's last sync: undone, latest first; a file put back has its
        // undone content.
        auto& removed = powerCutRemoved();
        for (auto r = removed.rbegin(); r != removed.rend(); ++r) {
            if (!r->renamedFrom.empty() && ::rename(r->path.c_str(), r->renamedFrom.c_str()) != 0) continue;
            if (r->fd >= 0) copyBack(r->fd, r->path);
        }
    }
}

void readFaultSwitches() {
    g_killAt = envNumber("KESTREL_FAULT_KILL_AFTER_WRITE");
    g_enospcAt = envNumber("KESTREL_FAULT_ENOSPC_AT_WRITE");
    g_callStep = 0;
    const char* mode = std::getenv("KESTREL_FAULT_POWER_CUT");
    const std::string m = mode == nullptr ? "" : mode;
    g_powerCut = m == "drop" ? kDrop : m == "prefix" ? kPrefix : m == "garble" ? kGarble : kNoPowerCut;
    if (g_powerCut == kNoPowerCut && !powerCutLogs().empty()) {
        for (auto& entry : powerCutLogs()) close(entry.second.fd);
        powerCutLogs().clear();
        for (const Removed& r : powerCutRemoved())
            if (r.fd >= 0) close(r.fd);
        powerCutRemoved().clear();
    }
}

// Runs one durable step: returns 0 or an errno. An injected ENOSPC replaces the step; an injected kill
// follows it (after a simulated power cut, when one is asked for).
template <typename Op>
int step(Op&& op) {
    ++g_steps;
    const uint64_t k = ++g_callStep;
    if (g_enospcAt != 0 && k == g_enospcAt) return ENOSPC;
    int rc = op();
    if (g_killAt != 0 && k == g_killAt) {
        if (g_powerCut != kNoPowerCut) simulatePowerCut();
        raise(SIGKILL);
    }
    return rc;
}

int writeAll(int fd, const void* data, size_t size, off_t at) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        size -= (size_t)n;
        at += n;
    }
    return 0;
}

// Reads [at, at+size); bytes past the end of the file read as zeros.
int readAll(int fd, void* data, size_t size, off_t at) {
    unsigned char* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) {
            std::memset(p, 0, size);
            return 0;
        }
        p += n;
        size -= (size_t)n;
        at += n;
    }
    return 0;
}

int stepWrite(int fd, const void* data, size_t size, off_t at) {
    return step([&] {
        if (g_powerCut != kNoPowerCut) recordChange(fd, true, at, size);
        return writeAll(fd, data, size, at);
    });
}
int stepSync(int fd) {
    return step([&] {
        if (fsync(fd) != 0) return errno;
        if (g_powerCut != kNoPowerCut) recordSynced(fd);
        return 0;
    });
}
int stepTruncate(int fd, off_t length) {
    return step([&] {
        if (g_powerCut != kNoPowerCut) recordChange(fd, false, length, 0);
        return ftruncate(fd, length) == 0 ? 0 : errno;
    });
}
int stepUnlink(const std::string& path) {
    return step([&] {
        if (g_powerCut != kNoPowerCut) recordRemoval(path);
        return unlink(path.c_str()) == 0 ? 0 : errno;
    });
}
int stepSyncDir(const std::string& path);

uint64_t fnv1a(uint64_t h, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t recordChecksum(uint64_t salt, uint64_t offset, uint64_t length, const void* bytes) {
    uint64_t h = 14695981039346656037ull;
    h = fnv1a(h, &salt, 8);
    h = fnv1a(h, &offset, 8);
    h = fnv1a(h, &length, 8);
    return fnv1a(h, bytes, (size_t)length);
}

std::string parentDir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string errnoText(int e) { return std::string(std::strerror(e)); }

// A journal's header, as written when the first write of a transaction comes in.
struct Header {
    uint64_t origEof = 0, salt = 0, dev = 0, ino = 0, firstBlock = 0;
    std::string storeId;
};

enum HeaderKind {
    kTorn,     // shorter than a header, or a header that does not check within a header's length: it never
               // reached the disk whole, and nothing in the file was overwritten relying on it
    kOld,      // the earlier format, which records no identity
    kDamaged,  // longer than a header whose checksum fails: not a journal we can trust
    kValid
};

void encodeHeader(const Header& h, unsigned char* head) {
    std::memset(head, 0, kHeaderBytes);
    std::memcpy(head, kJournalMagic, 8);
    std::memcpy(head + 8, &h.origEof, 8);
    std::memcpy(head + 16, &h.salt, 8);
    std::memcpy(head + 24, &h.dev, 8);
    std::memcpy(head + 32, &h.ino, 8);
    std::memcpy(head + 40, h.storeId.data(), std::min(h.storeId.size(), kStoreIdBytes));
    std::memcpy(head + 72, &h.firstBlock, 8);
    const uint64_t check = fnv1a(14695981039346656037ull, head, kHeaderBytes - 8);
    std::memcpy(head + kHeaderBytes - 8, &check, 8);
}

HeaderKind readHeader(int jfd, uint64_t jsize, Header& h, int& rc) {
    rc = 0;
    if (jsize < 8) return kTorn;
    unsigned char head[kHeaderBytes];
    std::memset(head, 0, sizeof(head));
    rc = readAll(jfd, head, (size_t)std::min<uint64_t>(jsize, kHeaderBytes), 0);
    if (rc != 0) return kDamaged;
    if (std::memcmp(head, kOldJournalMagic, 8) == 0) return kOld;
    uint64_t check;
    std::memcpy(&check, head + kHeaderBytes - 8, 8);
    const bool ok = jsize >= kHeaderBytes && std::memcmp(head, kJournalMagic, 8) == 0 &&
                    check == fnv1a(14695981039346656037ull, head, kHeaderBytes - 8);
    if (!ok) return jsize <= kHeaderBytes ? kTorn : kDamaged;
    std::memcpy(&h.origEof, head + 8, 8);
    std::memcpy(&h.salt, head + 16, 8);
    std::memcpy(&h.dev, head + 24, 8);
    std::memcpy(&h.ino, head + 32, 8);
    h.storeId.assign(reinterpret_cast<const char*>(head + 40), kStoreIdBytes);
    h.storeId.resize(std::strlen(h.storeId.c_str()));
    std::memcpy(&h.firstBlock, head + 72, 8);
    return kValid;
}

struct Record {
    uint64_t offset, length, pos;  // pos: where its bytes start in the journal
};

// The records whose checksums hold, in order, up to the first torn one (one never synced: a crash cut it
// short or left it garbled; nothing in the file was overwritten relying on it or on any after it).
int readRecords(int jfd, uint64_t jsize, const Header& h, std::vector<Record>& out) {
    uint64_t pos = kHeaderBytes;
    std::vector<unsigned char> bytes;
    while (pos + kRecordHeadBytes <= jsize) {
        uint64_t rh[3];
        int rc = readAll(jfd, rh, kRecordHeadBytes, (off_t)pos);
        if (rc != 0) return rc;
        const uint64_t offset = rh[0], length = rh[1];
        if (length > jsize - pos - kRecordHeadBytes || offset > h.origEof || length > h.origEof - offset) break;
        bytes.resize((size_t)length);
        rc = readAll(jfd, bytes.data(), (size_t)length, (off_t)(pos + kRecordHeadBytes));
        if (rc != 0) return rc;
        if (rh[2] != recordChecksum(h.salt, offset, length, bytes.data())) break;
        out.push_back(Record{offset, length, pos + kRecordHeadBytes});
        pos += kRecordHeadBytes + length;
    }
    return 0;
}

// Writes every record back into `fd`, cuts the file to its original length and syncs it. 0 or errno.
int applyRecords(int fd, int jfd, const Header& h, const std::vector<Record>& records, std::string& error) {
    std::vector<unsigned char> bytes;
    for (const Record& r : records) {
        bytes.resize((size_t)r.length);
        int rc = readAll(jfd, bytes.data(), bytes.size(), (off_t)r.pos);
        if (rc == 0) rc = stepWrite(fd, bytes.data(), bytes.size(), (off_t)r.offset);
        if (rc != 0) {
            error = "cannot write back journalled bytes: " + errnoText(rc);
            return rc;
        }
    }
    int rc = stepTruncate(fd, (off_t)h.origEof);
    if (rc == 0) rc = stepSync(fd);
    if (rc != 0) error = "cannot restore the file's length: " + errnoText(rc);
    return rc;
}

// Checksum of the file's first bytes as they were when the transaction began (`records` laid over the file's
// present bytes give them back), so that a journal is never applied to another file that took the inode.
uint64_t firstBlockChecksum(int fd, int jfd, uint64_t origEof, const std::vector<Record>* records) {
    const size_t n = (size_t)std::min<uint64_t>(origEof, kFirstBlock);
    std::vector<unsigned char> block(n);
    if (n > 0 && readAll(fd, block.data(), n, 0) != 0) return 0;
    if (records != nullptr)
        for (const Record& r : *records) {
            if (r.offset >= n) continue;
            const size_t len = (size_t)std::min<uint64_t>(r.length, n - r.offset);
            if (readAll(jfd, block.data() + r.offset, len, (off_t)r.pos) != 0) return 0;
        }
    uint64_t h = fnv1a(14695981039346656037ull, &origEof, 8);
    return fnv1a(h, block.data(), block.size());
}

bool sameInode(int fd, const std::string& path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
struct JFile {
    H5FD_t pub;  // first: the library sees this part
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    bool journaling = true;
    bool fresh = false;     // created from nothing: no journal before the first commit
    haddr_t eoa = 0;
    haddr_t eof = 0;        // the length the library sees
    haddr_t physEof = 0;    // the length on disk
    // transaction
    bool inTxn = false;
    bool wrote = false;     // the transaction has written something
    bool failed = false;    // a write of the transaction failed: it can only be rolled back
    int failErrno = 0;
    bool poisoned = false;  // rolled back: the library's view is stale, its writes are dropped
    haddr_t origEof = 0;
    int jfd = -1;
    bool journalSynced = false;  // the folder has been synced since the journal was created
    uint64_t salt = 0;
    uint64_t jpos = 0;
    std::map<haddr_t, std::vector<unsigned char>> held;  // writes into [0, origEof) not yet in the file
    size_t heldBytes = 0;
    size_t spillBytes = kSpillBytes;  // KESTREL_JOURNAL_SPILL_BYTES overrides it (tests spill every write)
    std::map<haddr_t, haddr_t> journalled;  // [start, end) of [0, origEof) whose originals are in the journal
    std::string storeId;   // the file's store identity as last committed ("" for an older file)
    std::string failWhat;  // why the transaction failed, when more can be said than its errno
    // A read-only view of the file as it was when a hot journal's transaction began (recoverHotJournal reads
    // the store identity through it before applying anything): the journal's records over the file's bytes.
    bool preview = false;
    int previewJfd = -1;
    std::vector<Record> previewRecords;
};

namespace {

std::set<JFile*>& liveFiles() {
    static std::set<JFile*>* files = new std::set<JFile*>();  // never destroyed: used from exit handlers
    return *files;
}

// Pieces of [a, b) not covered by `journalled`, ascending.
std::vector<std::pair<haddr_t, haddr_t>> uncovered(const JFile* f, haddr_t a, haddr_t b) {
    std::vector<std::pair<haddr_t, haddr_t>> out;
    auto it = f->journalled.upper_bound(a);
    if (it != f->journalled.begin()) --it;
    haddr_t pos = a;
    for (; it != f->journalled.end() && it->first < b; ++it) {
        if (it->second <= pos) continue;
        if (it->first > pos) out.emplace_back(pos, std::min(it->first, b));
        pos = std::max(pos, it->second);
        if (pos >= b) break;
    }
    if (pos < b) out.emplace_back(pos, b);
    return out;
}

void addJournalled(JFile* f, haddr_t a, haddr_t b) {
    auto it = f->journalled.upper_bound(a);
    if (it != f->journalled.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= a) {
            a = prev->first;
            b = std::max(b, prev->second);
            it = f->journalled.erase(prev);
        }
    }
    while (it != f->journalled.end() && it->first <= b) {
        b = std::max(b, it->second);
        it = f->journalled.erase(it);
    }
    f->journalled[a] = b;
}

// Drops held bytes in [a, b).
void clipHeld(JFile* f, haddr_t a, haddr_t b) {
    auto it = f->held.upper_bound(a);
    if (it != f->held.begin()) --it;
    while (it != f->held.end() && it->first < b) {
        const haddr_t s = it->first, e = s + it->second.size();
        if (e <= a) {
            ++it;
            continue;
        }
        std::vector<unsigned char> bytes = std::move(it->second);
        it = f->held.erase(it);
        f->heldBytes -= bytes.size();
        if (s < a) {
            f->held[s] = std::vector<unsigned char>(bytes.begin(), bytes.begin() + (a - s));
            f->heldBytes += a - s;
        }
        if (e > b) {
            f->held[b] = std::vector<unsigned char>(bytes.begin() + (b - s), bytes.end());
            f->heldBytes += e - b;
            break;
        }
    }
}

void hold(JFile* f, haddr_t at, const unsigned char* data, size_t size) {
    clipHeld(f, at, at + size);
    f->held[at] = std::vector<unsigned char>(data, data + size);
    f->heldBytes += size;
}

int openJournal(JFile* f) {
    const std::string path = journalPath(f->name);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return errno;
    // Never through a link, never over anything already there: the opener rolled back or refused whatever
    // it found, so a file at this path now is not ours to write.
    int jfd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (jfd < 0) {
        const int e = errno;
        f->failWhat = e == EEXIST ? "cannot create the journal " + path +
                                        ": something is already there (a file this store did not write, or a "
                                        "link); it is left as it is"
                                  : "cannot create the journal " + path + ": " + errnoText(e);
        return e;
    }
    // The journal holds the file's bytes: it gets the file's permission bits (whatever the umask) and, when
    // we can give it, its owner.
    if (geteuid() == 0 && fchown(jfd, st.st_uid, st.st_gid) != 0) {
    }
    if (fchmod(jfd, st.st_mode & 0777) != 0) {
    }
    std::random_device rd;
    Header h;
    f->salt = h.salt = ((uint64_t)rd() << 32) ^ rd();
    h.origEof = f->origEof;
    h.dev = (uint64_t)f->dev;
    h.ino = (uint64_t)f->ino;
    h.storeId = f->storeId;
    // Nothing of [0, origEof) has been written yet in this transaction: the file holds the start's bytes.
    h.firstBlock = firstBlockChecksum(f->fd, -1, f->origEof, nullptr);
    unsigned char head[kHeaderBytes];
    encodeHeader(h, head);
    int rc = stepWrite(jfd, head, kHeaderBytes, 0);
    if (rc != 0) {
        close(jfd);
        unlink(path.c_str());
        return rc;
    }
    f->jfd = jfd;
    f->jpos = kHeaderBytes;
    f->journalSynced = false;
    return 0;
}

// Starts a transaction for a write that arrives outside one.
void beginQuiet(JFile* f) {
    if (f->inTxn) return;
    f->inTxn = true;
    f->failed = false;
    f->failErrno = 0;
    f->wrote = false;
    f->origEof = f->eof;
}

// Journals the originals of the held ranges (and of `extra`, ranges about to be cut off), syncs the journal,
// then writes the held bytes to the file.
int spill(JFile* f, const std::vector<std::pair<haddr_t, haddr_t>>& extra) {
    if (f->held.empty() && extra.empty()) return 0;
    if (f->jfd < 0) {
        int rc = openJournal(f);
        if (rc != 0) return rc;
    }
    std::vector<std::pair<haddr_t, haddr_t>> ranges;
    for (const auto& h : f->held) ranges.emplace_back(h.first, h.first + h.second.size());
    for (const auto& e : extra)
        for (const auto& piece : uncovered(f, e.first, e.second)) ranges.push_back(piece);
    std::vector<unsigned char> original;
    for (const auto& r : ranges) {
        const uint64_t length = r.second - r.first;
        original.resize(kRecordHeadBytes + (size_t)length);
        int rc = readAll(f->fd, original.data() + kRecordHeadBytes, (size_t)length, (off_t)r.first);
        if (rc != 0) return rc;
        uint64_t rh[3] = {(uint64_t)r.first, length,
                          recordChecksum(f->salt, r.first, length, original.data() + kRecordHeadBytes)};
        std::memcpy(original.data(), rh, kRecordHeadBytes);
        rc = stepWrite(f->jfd, original.data(), original.size(), (off_t)f->jpos);
        if (rc != 0) return rc;
        f->jpos += original.size();
    }
    int rc = stepSync(f->jfd);
    if (rc != 0) return rc;
    if (!f->journalSynced) {
        rc = stepSyncDir(f->name);
        if (rc != 0) return rc;
        f->journalSynced = true;
    }
    for (const auto& r : ranges) addJournalled(f, r.first, r.second);
    for (const auto& h : f->held) {
        rc = stepWrite(f->fd, h.second.data(), h.second.size(), (off_t)h.first);
        if (rc != 0) return rc;
    }
    f->held.clear();
    f->heldBytes = 0;
    return 0;
}

void endTxn(JFile* f) {
    if (f->jfd >= 0) close(f->jfd);
    f->jfd = -1;
    f->inTxn = false;
    f->failed = false;
    f->held.clear();
    f->heldBytes = 0;
    f->journalled.clear();
    f->failWhat.clear();
}

// Set while recoverHotJournal opens the view of a file at its transaction's start (under utils::H5Lock).
struct PreviewRequest {
    dev_t dev;
    ino_t ino;
    int jfd;
    uint64_t origEof;
    const std::vector<Record>* records;
};
PreviewRequest* g_preview = nullptr;

// Set while a store opens an existing file for writing: the identity its journal headers name from the
// start (the library writes while it opens the file, before the store has read the root attributes).
struct ExpectedIdentity {
    dev_t dev;
    ino_t ino;
    std::string storeId;
};
ExpectedIdentity* g_expected = nullptr;

std::string& closeError() {
    static std::string* text = new std::string();
    return *text;
}

// ---- driver callbacks
H5FD_t* jOpen(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
    if (name == nullptr || *name == '\0') return nullptr;
    int oflags = O_CLOEXEC | ((flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY);
    if (flags & H5F_ACC_TRUNC) oflags |= O_TRUNC;
    if (flags & H5F_ACC_CREAT) oflags |= O_CREAT;
    if (flags & H5F_ACC_EXCL) oflags |= O_EXCL;
    int fd = open(name, oflags, 0666);
    if (fd < 0) {
        H5Epush2(H5E_DEFAULT, __FILE__, "jOpen", __LINE__, H5E_ERR_CLS, H5E_FILE, H5E_CANTOPENFILE,
                 "unable to open file: name = '%s', errno = %d, error message = '%s'", name, errno,
                 std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    JFile* f = new JFile();
    std::memset(&f->pub, 0, sizeof(f->pub));
    f->fd = fd;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->name = name;
    f->eof = f->physEof = (haddr_t)st.st_size;
    const char* j = std::getenv("KESTREL_JOURNAL");
    f->journaling = !(j != nullptr && std::strcmp(j, "0") == 0);
    f->fresh = (flags & H5F_ACC_TRUNC) != 0;
    if (const uint64_t spillAt = envNumber("KESTREL_JOURNAL_SPILL_BYTES")) f->spillBytes = (size_t)spillAt;
    if (g_expected != nullptr && g_expected->dev == st.st_dev && g_expected->ino == st.st_ino &&
        (flags & H5F_ACC_RDWR) && !(flags & H5F_ACC_TRUNC))
        f->storeId = g_expected->storeId;
    if (g_preview != nullptr && g_preview->dev == st.st_dev && g_preview->ino == st.st_ino &&
        !(flags & H5F_ACC_RDWR)) {
        f->preview = true;
        f->journaling = false;
        f->previewJfd = g_preview->jfd;
        f->previewRecords = *g_preview->records;
        f->eof = f->physEof = (haddr_t)g_preview->origEof;
    }
    liveFiles().insert(f);
    return &f->pub;
}

herr_t jClose(H5FD_t* file) {
    JFile* f = reinterpret_cast<JFile*>(file);
    herr_t ret = 0;
    // The library's own last writes (superblock, length) commit here, with the store's closing transaction
    // when it is open. A failure rolls them back, which leaves the state of the last committed call; it is
    // not reported to the library, which would keep a file whose driver failed to close open (and refer to
    // it later), but kept for the store's close (takeCloseError).
    if (f->inTxn && !f->poisoned) {
        std::string error;
        if (!commit(f, error)) closeError() = error;
    }
    endTxn(f);
    if (f->fd >= 0) close(f->fd);
    liveFiles().erase(f);
    delete f;
    return ret;
}

int jCmp(const H5FD_t* a, const H5FD_t* b) {
    const JFile* x = reinterpret_cast<const JFile*>(a);
    const JFile* y = reinterpret_cast<const JFile*>(b);
    // A rolled-back file the library could not close, or a view of a file's past, is never shared.
    if (x->poisoned || y->poisoned || x->preview || y->preview) return x < y ? -1 : (x > y ? 1 : 0);
    if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
    if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
    return 0;
}

herr_t jQuery(const H5FD_t*, unsigned long* flags) {
    if (flags)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t jGetEoa(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const JFile*>(file)->eoa; }

herr_t jSetEoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
    reinterpret_cast<JFile*>(file)->eoa = addr;
    return 0;
}

haddr_t jGetEof(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const JFile*>(file)->eof; }

herr_t jGetHandle(H5FD_t* file, hid_t, void** handle) {
    if (handle == nullptr) return -1;
    *handle = file;
    return 0;
}

herr_t failIo(const char* what, int e) {
    H5Epush2(H5E_DEFAULT, __FILE__, what, __LINE__, H5E_ERR_CLS, H5E_IO, H5E_WRITEERROR,
             "%s failed: errno = %d, error message = '%s'", what, e, std::strerror(e));
    return -1;
}

herr_t jRead(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf) {
    JFile* f = reinterpret_cast<JFile*>(file);
    unsigned char* out = static_cast<unsigned char*>(buf);
    int rc = readAll(f->fd, out, size, (off_t)addr);
    if (rc != 0) return failIo("read", rc);
    if (f->preview) {
        const haddr_t end = addr + size;
        if (end > f->eof) std::memset(out + (std::max(addr, f->eof) - addr), 0, end - std::max(addr, f->eof));
        for (const Record& r : f->previewRecords) {
            const haddr_t a = std::max<haddr_t>(r.offset, addr), b = std::min<haddr_t>(r.offset + r.length, end);
            if (a >= b) continue;
            rc = readAll(f->previewJfd, out + (a - addr), (size_t)(b - a), (off_t)(r.pos + (a - r.offset)));
            if (rc != 0) return failIo("read", rc);
        }
        return 0;
    }
    if (!f->held.empty()) {
        const haddr_t end = addr + size;
        auto it = f->held.upper_bound(addr);
        if (it != f->held.begin()) --it;
        for (; it != f->held.end() && it->first < end; ++it) {
            const haddr_t s = it->first, e = s + it->second.size();
            const haddr_t a = std::max(s, addr), b = std::min(e, end);
            if (a < b) std::memcpy(out + (a - addr), it->second.data() + (a - s), b - a);
        }
    }
    return 0;
}

// A write that fails inside a transaction is not reported to the library: the library of this version
// cannot close a file after a failed flush (its cache stays in a state that makes every later flush fail
// and a second close crash), and the file would stay open in this process for good. The bytes are held
// in memory instead, so that the library reads back what it wrote, and the transaction is marked failed:
// the store's commit then rolls it back and reports the error.
void absorb(JFile* f, int error, haddr_t addr, const unsigned char* data, size_t size) {
    if (!f->failed) f->failErrno = error;
    f->failed = true;
    if (data != nullptr) hold(f, addr, data, size);
}

herr_t jWrite(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buf) {
    JFile* f = reinterpret_cast<JFile*>(file);
    if (f->preview) return failIo("write", EROFS);
    if (f->poisoned) return 0;  // the rolled-back file must not take the library's stale state
    const unsigned char* data = static_cast<const unsigned char*>(buf);
    const haddr_t end = addr + size;
    if (!f->journaling) {
        int rc = stepWrite(f->fd, data, size, (off_t)addr);
        if (rc != 0) return failIo("write", rc);
    } else {
        beginQuiet(f);
        f->wrote = true;
        if (end > f->eof) f->eof = end;
        if (f->failed) {
            hold(f, addr, data, size);
            return 0;
        }
        if (f->fresh) {  // a new file under a temporary name: nothing to journal
            int rc = stepWrite(f->fd, data, size, (off_t)addr);
            if (rc != 0) absorb(f, rc, addr, data, size);
            else if (end > f->physEof) f->physEof = end;
            return 0;
        }
        int rc = 0;
        if (f->jfd < 0) rc = openJournal(f);
        // The part at or beyond the original length goes straight to the file.
        if (rc == 0 && end > f->origEof) {
            const haddr_t a = std::max(addr, f->origEof);
            rc = stepWrite(f->fd, data + (a - addr), (size_t)(end - a), (off_t)a);
            if (rc == 0 && end > f->physEof) f->physEof = end;
        }
        // The older part: straight to the file where its originals are journalled, held otherwise.
        if (rc == 0 && addr < f->origEof) {
            const haddr_t b = std::min(end, f->origEof);
            haddr_t pos = addr;
            for (const auto& piece : uncovered(f, addr, b)) {
                if (piece.first > pos && rc == 0)
                    rc = stepWrite(f->fd, data + (pos - addr), (size_t)(piece.first - pos), (off_t)pos);
                hold(f, piece.first, data + (piece.first - addr), (size_t)(piece.second - piece.first));
                pos = piece.second;
            }
            if (pos < b && rc == 0) rc = stepWrite(f->fd, data + (pos - addr), (size_t)(b - pos), (off_t)pos);
            if (rc == 0 && f->heldBytes > f->spillBytes) rc = spill(f, {});
        }
        if (rc != 0) absorb(f, rc, addr, data, size);
        return 0;
    }
    f->wrote = true;
    if (end > f->eof) f->eof = end;
    if (end > f->physEof) f->physEof = end;
    return 0;
}

herr_t jTruncate(H5FD_t* file, hid_t, hbool_t) {
    JFile* f = reinterpret_cast<JFile*>(file);
    if (f->poisoned || f->preview || f->eoa == f->eof) return 0;
    const haddr_t target = f->eoa;
    if (!f->journaling) {
        int rc = stepTruncate(f->fd, (off_t)target);
        if (rc != 0) return failIo("truncate", rc);
        f->eof = f->physEof = target;
        return 0;
    }
    beginQuiet(f);
    f->wrote = true;
    if (target < f->eof) clipHeld(f, target, f->eof);
    if (!f->failed) {
        int rc = 0;
        if (f->fresh) {
            rc = stepTruncate(f->fd, (off_t)target);
            if (rc == 0) f->physEof = target;
        } else {
            if (f->jfd < 0) rc = openJournal(f);
            // Never cut into the older part before commit: its originals may not be journalled yet.
            const haddr_t physical = std::max(target, f->origEof);
            if (rc == 0 && physical != f->physEof) {
                rc = stepTruncate(f->fd, (off_t)physical);
                if (rc == 0) f->physEof = physical;
            }
        }
        if (rc != 0) absorb(f, rc, 0, nullptr, 0);
    }
    f->eof = target;
    return 0;
}

herr_t jLock(H5FD_t*, hbool_t) { return 0; }  // the store holds a lock of its own (utils/file_lock.h)
herr_t jUnlock(H5FD_t*) { return 0; }

H5FD_class_t makeClass() {
    H5FD_class_t c;
    std::memset(&c, 0, sizeof(c));
    c.name = "kestrel_journal";
    c.maxaddr = (haddr_t)(((haddr_t)1 << (8 * sizeof(off_t) - 1)) - 1);
    c.fc_degree = H5F_CLOSE_WEAK;
    c.open = jOpen;
    c.close = jClose;
    c.cmp = jCmp;
    c.query = jQuery;
    c.get_eoa = jGetEoa;
    c.set_eoa = jSetEoa;
    c.get_eof = jGetEof;
    c.get_handle = jGetHandle;
    c.read = jRead;
    c.write = jWrite;
    c.truncate = jTruncate;
    c.lock = jLock;
    c.unlock = jUnlock;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::memcpy(c.fl_map, map, sizeof(map));
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
hid_t driverId() {
    static H5FD_class_t cls = makeClass();
    static hid_t id = -1;
    if (id < 0 || H5Iis_valid(id) <= 0) id = H5FDregister(&cls);
    return id;
}

hid_t makeFapl() {
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl < 0) return fapl;
    if (H5Pset_driver(fapl, driverId(), nullptr) < 0) {
        H5Pclose(fapl);
        return -1;
    }
    return fapl;
}

JFile* handleOf(hid_t fileId) {
    void* handle = nullptr;
    if (H5Fget_vfd_handle(fileId, H5P_DEFAULT, &handle) < 0) return nullptr;
    JFile* f = static_cast<JFile*>(handle);
    return liveFiles().count(f) ? f : nullptr;
}

void begin(JFile* f, bool newCall) {
    if (newCall) beginCall();
    if (f == nullptr || f->poisoned) return;
    beginQuiet(f);
}

bool commit(JFile* f, std::string& error) {
    if (f == nullptr || !f->inTxn) return true;
    if (f->poisoned) {
        error = "the file was rolled back after a failed write";
        return false;
    }
    if (!f->journaling) {
        f->inTxn = false;
        return true;
    }
    if (f->failed) {
        const std::string what = !f->failWhat.empty()
                                     ? f->failWhat
                                     : "a write to the file failed: " + errnoText(f->failErrno ? f->failErrno : EIO);
        std::string rb;
        rollback(f, rb);
        error = what + (rb.empty() ? "" : "; " + rb);
        return false;
    }
    if (f->fresh) {  // a file created from nothing under a temporary name: synced, nothing to journal
        f->inTxn = false;
        int rc = stepSync(f->fd);
        if (rc != 0) error = "cannot sync the file: " + errnoText(rc);
        return rc == 0;
    }
    int rc = 0;
    std::string what;
    if (rc == 0 && f->jfd >= 0) {
        // Originals of the older part about to be cut off are journalled with the held ranges.
        std::vector<std::pair<haddr_t, haddr_t>> cut;
        if (f->eof < f->origEof) cut.emplace_back(f->eof, f->origEof);
        rc = spill(f, cut);
        what = "cannot journal and write the changes";
        if (rc == 0 && f->physEof != f->eof) {
            rc = stepTruncate(f->fd, (off_t)f->eof);
            if (rc == 0) f->physEof = f->eof;
            what = "cannot set the file's length";
        }
        if (rc == 0) {
            rc = stepSync(f->fd);
            what = "cannot sync the file";
        }
        if (rc == 0) {
            const std::string jpath = journalPath(f->name);
            rc = stepUnlink(jpath);
            what = "cannot remove the journal " + jpath;
            if (rc == 0) {
                close(f->jfd);
                f->jfd = -1;
                // The journal is gone: the transaction is committed. Should the folder sync fail, a power
                // loss may bring the journal back, which rolls the whole call back: still all or nothing.
                stepSyncDir(f->name);
            }
        }
    }
    if (rc != 0) {
        std::string rb;
        rollback(f, rb);
        error = what + ": " + errnoText(rc) + (rb.empty() ? "" : "; " + rb);
        return false;
    }
    endTxn(f);
    return true;
}

bool rollback(JFile* f, std::string& error) {
    if (f == nullptr) return true;
    f->poisoned = true;
    if (!f->inTxn) return true;
    f->held.clear();
    f->heldBytes = 0;
    f->inTxn = false;
    if (f->jfd < 0) {  // no journal was created: nothing reached the file
        endTxn(f);
        return true;
    }
    // Our own journal, through the descriptor we wrote it with: never whatever sits at its path now.
    const std::string jpath = journalPath(f->name);
    struct stat st;
    int rc = fstat(f->jfd, &st) == 0 ? 0 : errno;
    Header h;
    std::vector<Record> records;
    std::string detail;
    if (rc == 0) {
        int hrc = 0;
        if (readHeader(f->jfd, (uint64_t)st.st_size, h, hrc) == kValid) {
            rc = readRecords(f->jfd, (uint64_t)st.st_size, h, records);
            if (rc == 0) rc = applyRecords(f->fd, f->jfd, h, records, detail);
        } else {
            rc = hrc;  // a header that never reached the file: nothing was overwritten relying on it
            if (rc == 0 && f->physEof > f->origEof) rc = stepTruncate(f->fd, (off_t)f->origEof);
        }
    }
    if (rc == 0 && sameInode(f->jfd, jpath)) rc = stepUnlink(jpath);
    if (rc == 0) syncParentDir(f->name);
    endTxn(f);
    if (rc != 0) {
        error = "the rollback failed (" + (detail.empty() ? errnoText(rc) : detail) + "); the journal " + jpath +
                " stays and is rolled back when the file is next opened";
        return false;
    }
    return true;
}

bool poisoned(const JFile* f) { return f != nullptr && f->poisoned; }

bool hasWrites(const JFile* f) { return f != nullptr && f->inTxn && (f->wrote || f->jfd >= 0 || !f->held.empty()); }

void beginCall() { readFaultSwitches(); }

int renameInto(JFile* f, const std::string& from, const std::string& to) {
    int rc = step([&] {
        if (g_powerCut != kNoPowerCut) recordRename(from, to);
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    });
    if (rc != 0) return rc;
    if (f != nullptr) {
        f->name = to;
        f->fresh = false;
    }
    // Renamed: the new file is in place even if this sync fails, so its failure is not reported.
    stepSyncDir(to);
    return 0;
}

std::string journalPath(const std::string& file) { return file + "-journal"; }

bool journalExists(const std::string& file) {
    struct stat st;
    return lstat(journalPath(file).c_str(), &st) == 0;
}

namespace {

// The store identity ("storeId" of the root group, "" when it has none) of `file` as it was when the
// journal's transaction began, read through a view that lays the records over the file; false when that
// view is no HDF5 file whose identity can be read.
bool storeIdAtStart(const std::string& file, const struct stat& fst, int jfd, const Header& h,
                    const std::vector<Record>& records, std::string& id) {
    PreviewRequest request{fst.st_dev, fst.st_ino, jfd, h.origEof, &records};
    g_preview = &request;
    bool ok = false;
    hid_t fapl = makeFapl();
    H5E_BEGIN_TRY {
        hid_t fid = fapl < 0 ? -1 : H5Fopen(file.c_str(), H5F_ACC_RDONLY, fapl);
        if (fid >= 0) {
            const htri_t exists = H5Aexists_by_name(fid, "/", names::storeId, H5P_DEFAULT);
            if (exists == 0) {
                id.clear();
                ok = true;
            } else if (exists > 0) {
                hid_t attr = H5Aopen_by_name(fid, "/", names::storeId, H5P_DEFAULT, H5P_DEFAULT);
                hid_t type = attr < 0 ? -1 : H5Aget_type(attr);
                if (type >= 0 && H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
                    hid_t mem = H5Tcopy(H5T_C_S1);
                    H5Tset_size(mem, H5T_VARIABLE);
                    char* text = nullptr;
                    if (H5Aread(attr, mem, &text) >= 0 && text != nullptr) {
                        id = text;
                        ok = true;
                    }
                    if (text != nullptr) H5free_memory(text);
                    H5Tclose(mem);
                }
                if (type >= 0) H5Tclose(type);
                if (attr >= 0) H5Aclose(attr);
            }
            H5Fclose(fid);
        }
    }
    H5E_END_TRY;
    if (fapl >= 0) H5Pclose(fapl);
    g_preview = nullptr;
    return ok;
}

std::string hexOf(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%llu", (unsigned long long)v);
    return buf;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

bool readStoreId(const std::string& file, std::string& id) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return false;
    Header h;
    h.origEof = (uint64_t)st.st_size;
    const std::vector<Record> none;
    return storeIdAtStart(file, st, -1, h, none, id);
}

ExpectStoreId::ExpectStoreId(const std::string& file, const std::string& storeId) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return;
    g_expected = new ExpectedIdentity{st.st_dev, st.st_ino, storeId};
}

ExpectStoreId::~ExpectStoreId() {
    delete g_expected;
    g_expected = nullptr;
}

int recoverHotJournal(const std::string& file, std::string& error) {
    const std::string jpath = journalPath(file);
    // Never through a link, and without blocking on a FIFO: only a regular file can be our journal.
    int jfd = open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (jfd < 0) {
        const int e = errno;
        if (e == ENOENT) return 0;
        if (e == ELOOP) {
            error = "cannot open " + file + ": " + jpath +
                    " is a symbolic link, and a journal never is; it is neither followed nor removed. Remove the "
                    "link " + jpath + " and open " + file + " again";
            return ELOOP;
        }
        error = "cannot open the journal " + jpath + " of " + file + ": " + errnoText(e);
        return e;
    }
    FdCloser jclose{jfd};
    struct stat jst;
    if (fstat(jfd, &jst) != 0) {
        error = "cannot read the journal " + jpath + ": " + errnoText(errno);
        return EIO;
    }
    if (!S_ISREG(jst.st_mode)) {
        error = "cannot open " + file + ": " + jpath +
                " is not a regular file, and a journal always is; it is left as it is. Remove " + jpath +
                " and open " + file + " again";
        return EINVAL;
    }
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        error = "cannot open " + file + " for writing to roll back its journal " + jpath + ": " + errnoText(e);
        return e;
    }
    FdCloser fclose_{fd};
    struct stat fst;
    if (fstat(fd, &fst) != 0) {
        error = "cannot read " + file + ": " + errnoText(errno);
        return EIO;
    }
    const std::string notApplied = "; it is not applied. If " + file + " is the database to keep, remove " + jpath +
                                   " and open it again";
    Header h;
    int rc = 0;
    switch (readHeader(jfd, (uint64_t)jst.st_size, h, rc)) {
        case kTorn:
            // Its header never reached the disk whole: nothing in the file was overwritten relying on it.
            break;
        case kOld:
            error = "cannot open " + file + ": its journal " + jpath +
                    " was written by an earlier version, which did not record which file a journal belongs to, "
                    "so it cannot be told from a journal left beside a copy, a rebuilt or a restored file" +
                    notApplied + " (an interrupted write in it is then not undone)";
            return EBADMSG;
        case kDamaged:
            error = "cannot open " + file + ": its journal " + jpath + " is damaged (its header does not check)" +
                    notApplied;
            return EBADMSG;
        case kValid: {
            std::string reason;
            std::vector<Record> records;
            if (h.dev != (uint64_t)fst.st_dev || h.ino != (uint64_t)fst.st_ino) {
                reason = "it was written for device " + hexOf(h.dev) + " inode " + hexOf(h.ino) + ", and " + file +
                         " is device " + hexOf(fst.st_dev) + " inode " + hexOf(fst.st_ino);
            } else {
                rc = readRecords(jfd, (uint64_t)jst.st_size, h, records);
                if (rc != 0) {
                    error = "cannot read the journal " + jpath + ": " + errnoText(rc);
                    return rc;
                }
                std::string id;
                if (firstBlockChecksum(fd, jfd, h.origEof, &records) != h.firstBlock)
                    reason = "the file's first bytes are not those the journal's write started from";
                else if (!storeIdAtStart(file, fst, jfd, h, records, id))
                    reason = "with the journal laid over it, the file would not be an HDF5 file with a store identity";
                else if (id != h.storeId)
                    reason = "it was written for the store \"" + h.storeId + "\", and " + file + " is the store \"" +
                             id + "\"";
            }
            if (!reason.empty()) {
                error = "cannot open " + file + ": its journal " + jpath + " belongs to another file (" + reason +
                        "). A journal left beside a copy of a store, a restored backup, a rebuilt or a moved "
                        "file, or another database's journal, is never applied. If " + file +
                        " is the database to keep, remove " + jpath +
                        "; if the journal's own database was moved, move the journal beside it (named after it, "
                        "with \"-journal\" added) and open that file";
                return EBADMSG;
            }
            std::string detail;
            rc = applyRecords(fd, jfd, h, records, detail);
            if (rc != 0) {
                error = "cannot roll back the journal " + jpath + " of " + file + ": " + detail;
                return rc;
            }
            break;
        }
    }
    if (rc == 0 && sameInode(jfd, jpath)) rc = stepUnlink(jpath);
    if (rc == 0) rc = syncParentDir(file);
    if (rc != 0) error = "cannot roll back the journal " + jpath + " of " + file + ": " + errnoText(rc);
    return rc;
}

std::string takeCloseError() {
    std::string out;
    out.swap(closeError());
    return out;
}

void setStoreId(JFile* f, const std::string& id) {
    if (f != nullptr) f->storeId = id;
}

uint64_t durableSteps() { return g_steps.load(); }

int syncParentDir(const std::string& path) {
    int dfd = open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    int rc = fsync(dfd) == 0 ? 0 : errno;
    close(dfd);
    return rc;
}

namespace {
int stepSyncDir(const std::string& path) {
    return step([&] {
        const int rc = syncParentDir(path);
        if (rc == 0 && g_powerCut != kNoPowerCut) {
            for (const Removed& r : powerCutRemoved())
                if (r.fd >= 0) close(r.fd);
            powerCutRemoved().clear();
        }
        return rc;
    });
}
}  // namespace

}  // namespace journal
