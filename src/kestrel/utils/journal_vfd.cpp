// The journaling file driver (see journal_vfd.h for the protocol).
#include "journal_vfd.h"

#include <H5FDpublic.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace journal {

namespace {

const char kJournalMagic[8] = {'K', 'S', 'T', 'R', 'L', 'J', 'N', '1'};
const size_t kHeaderBytes = 32;       // magic, original length, salt, header checksum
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

void readFaultSwitches() {
    g_killAt = envNumber("KESTREL_FAULT_KILL_AFTER_WRITE");
    g_enospcAt = envNumber("KESTREL_FAULT_ENOSPC_AT_WRITE");
    g_callStep = 0;
}

// Runs one durable step: returns 0 or an errno. An injected ENOSPC replaces the step; an injected kill
// follows it.
template <typename Op>
int step(Op&& op) {
    ++g_steps;
    const uint64_t k = ++g_callStep;
    if (g_enospcAt != 0 && k == g_enospcAt) return ENOSPC;
    int rc = op();
    if (g_killAt != 0 && k == g_killAt) raise(SIGKILL);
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
    return step([&] { return writeAll(fd, data, size, at); });
}
int stepSync(int fd) {
    return step([&] { return fsync(fd) == 0 ? 0 : errno; });
}
int stepTruncate(int fd, off_t length) {
    return step([&] { return ftruncate(fd, length) == 0 ? 0 : errno; });
}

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

// Applies the journal `jfd` to the data file `fd`: every record whose checksum holds is written back, the
// file is cut to its original length and synced. A journal without a whole header belongs to a transaction
// that had not yet synced anything, so the file needs nothing then. Returns 0 or errno.
int applyJournal(int fd, int jfd, std::string& error) {
    struct stat st;
    if (fstat(jfd, &st) != 0) return errno;
    const uint64_t jsize = (uint64_t)st.st_size;
    unsigned char head[kHeaderBytes];
    if (jsize < kHeaderBytes) return 0;
    int rc = readAll(jfd, head, kHeaderBytes, 0);
    if (rc != 0) return rc;
    uint64_t origEof, salt, check;
    std::memcpy(&origEof, head + 8, 8);
    std::memcpy(&salt, head + 16, 8);
    std::memcpy(&check, head + 24, 8);
    if (std::memcmp(head, kJournalMagic, 8) != 0 || check != fnv1a(14695981039346656037ull, head, 24)) return 0;
    uint64_t pos = kHeaderBytes;
    std::vector<unsigned char> bytes;
    while (pos + kRecordHeadBytes <= jsize) {
        uint64_t rh[3];
        rc = readAll(jfd, rh, kRecordHeadBytes, (off_t)pos);
        if (rc != 0) return rc;
        const uint64_t offset = rh[0], length = rh[1];
        if (length > jsize - pos - kRecordHeadBytes || offset > origEof || length > origEof - offset) break;
        bytes.resize((size_t)length);
        rc = readAll(jfd, bytes.data(), (size_t)length, (off_t)(pos + kRecordHeadBytes));
        if (rc != 0) return rc;
        if (rh[2] != recordChecksum(salt, offset, length, bytes.data())) break;  // torn: never synced
        rc = stepWrite(fd, bytes.data(), bytes.size(), (off_t)offset);
        if (rc != 0) {
            error = "cannot write back journalled bytes: " + errnoText(rc);
            return rc;
        }
        pos += kRecordHeadBytes + length;
    }
    rc = stepTruncate(fd, (off_t)origEof);
    if (rc == 0) rc = stepSync(fd);
    if (rc != 0) error = "cannot restore the file's length: " + errnoText(rc);
    return rc;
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
    std::map<haddr_t, haddr_t> journalled;  // [start, end) of [0, origEof) whose originals are in the journal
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
    int jfd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (jfd < 0) return errno;
    std::random_device rd;
    f->salt = ((uint64_t)rd() << 32) ^ rd();
    unsigned char head[kHeaderBytes];
    std::memcpy(head, kJournalMagic, 8);
    uint64_t orig = f->origEof;
    std::memcpy(head + 8, &orig, 8);
    std::memcpy(head + 16, &f->salt, 8);
    uint64_t check = fnv1a(14695981039346656037ull, head, 24);
    std::memcpy(head + 24, &check, 8);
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

bool journalActive(const JFile* f) { return f->journaling && !f->fresh; }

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
        rc = step([&] { return syncParentDir(f->name); });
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
    liveFiles().insert(f);
    return &f->pub;
}

herr_t jClose(H5FD_t* file) {
    JFile* f = reinterpret_cast<JFile*>(file);
    herr_t ret = 0;
    // The library's own last writes (superblock, length) commit here. A failure rolls them back, which
    // leaves the state of the last committed call; it is not reported, because the library would keep a
    // file whose driver failed to close open (and refer to it later).
    if (f->inTxn && !f->poisoned) {
        std::string error;
        commit(f, error);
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
    // A rolled-back file the library could not close must never be shared with a new opener.
    if (x->poisoned || y->poisoned) return x < y ? -1 : (x > y ? 1 : 0);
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
            if (rc == 0 && f->heldBytes > kSpillBytes) rc = spill(f, {});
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
    if (f->poisoned || f->eoa == f->eof) return 0;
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
        const std::string what = "a write to the file failed: " + errnoText(f->failErrno ? f->failErrno : EIO);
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
            close(f->jfd);
            f->jfd = -1;
            const std::string jpath = journalPath(f->name);
            rc = step([&] { return unlink(jpath.c_str()) == 0 ? 0 : errno; });
            what = "cannot remove the journal " + jpath;
            if (rc == 0) {
                // The journal is gone: the transaction is committed. Should the folder sync fail, a power
                // loss may bring the journal back, which rolls the whole call back: still all or nothing.
                step([&] { return syncParentDir(f->name); });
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
    if (f->jfd >= 0) {
        close(f->jfd);
        f->jfd = -1;
    }
    f->held.clear();
    f->heldBytes = 0;
    f->inTxn = false;
    // The journal on disk is what counts (a failed commit may have closed it already).
    const std::string jpath = journalPath(f->name);
    int jfd = open(jpath.c_str(), O_RDONLY | O_CLOEXEC);
    if (jfd < 0) {
        if (errno == ENOENT) return true;
        error = "cannot reopen the journal " + jpath + ": " + errnoText(errno);
        return false;
    }
    std::string detail;
    int rc = applyJournal(f->fd, jfd, detail);
    close(jfd);
    if (rc == 0) rc = step([&] { return unlink(jpath.c_str()) == 0 ? 0 : errno; });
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
    int rc = step([&] { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; });
    if (rc != 0) return rc;
    if (f != nullptr) {
        f->name = to;
        f->fresh = false;
    }
    // Renamed: the new file is in place even if this sync fails, so its failure is not reported.
    step([&] { return syncParentDir(to); });
    return 0;
}

std::string journalPath(const std::string& file) { return file + "-journal"; }

bool journalExists(const std::string& file) {
    struct stat st;
    return lstat(journalPath(file).c_str(), &st) == 0;
}

int recoverHotJournal(const std::string& file, std::string& error) {
    const std::string jpath = journalPath(file);
    int jfd = open(jpath.c_str(), O_RDONLY | O_CLOEXEC);
    if (jfd < 0) {
        if (errno == ENOENT) return 0;
        int e = errno;
        error = "cannot open the journal " + jpath + ": " + errnoText(e);
        return e;
    }
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        close(jfd);
        error = "cannot open " + file + " for writing to roll back its journal " + jpath + ": " + errnoText(e);
        return e;
    }
    std::string detail;
    int rc = applyJournal(fd, jfd, detail);
    close(jfd);
    close(fd);
    if (rc == 0) rc = step([&] { return unlink(jpath.c_str()) == 0 ? 0 : errno; });
    if (rc == 0) rc = syncParentDir(file);
    if (rc != 0)
        error = "cannot roll back the journal " + jpath + " of " + file + ": " +
                (detail.empty() ? errnoText(rc) : detail);
    return rc;
}

uint64_t durableSteps() { return g_steps.load(); }

int syncParentDir(const std::string& path) {
    int dfd = open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    int rc = fsync(dfd) == 0 ? 0 : errno;
    close(dfd);
    return rc;
}

}  // namespace journal
