// Member records through a read-only map of the file (see FingerprintStore::memberMap).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../utils/h5_access.h"
#include "FingerprintStore.h"

namespace {

typedef FingerprintStore::MemberMap MemberMap;

// The chunks of one member dataset in the map [start, start + length), or null when a chunk is not there
// as raw little-endian words (the library would convert, decompress or fill it as it reads).
std::unique_ptr<MemberMap> mapMembers(hid_t members, uint64 recordWords, const unsigned char* start, size_t length) {
    const utils::DataTypeHandle type =
        utils::owned<utils::DataTypeHandle>(H5Dget_type(members), "DataSet::getDataType", "H5Dget_type failed");
    if (utils::checked(H5Tequal(type.get(), H5T_STD_U64LE), "DataType::operator==", "H5Tequal failed") <= 0)
        return nullptr;
    const utils::PropListHandle create = utils::owned<utils::PropListHandle>(
        H5Dget_create_plist(members), "DataSet::getCreatePlist", "H5Dget_create_plist failed");
    if (utils::checked(H5Pget_nfilters(create.get()), "DSetCreatPropList::getNfilters", "H5Pget_nfilters failed") != 0)
        return nullptr;
    std::unique_ptr<MemberMap> m(new MemberMap());
    m->words = (uint64)utils::spaceLength(utils::dataSpaceOf(members).get());
    m->recordWords = std::max<uint64>(recordWords, 1);
    const size_t bitmapWords = (size_t)((m->words / m->recordWords + 63) / 64);
    m->checkedRecords.reset(new std::atomic<uint64>[bitmapWords]);
    for (size_t i = 0; i < bitmapWords; ++i) m->checkedRecords[i].store(0, std::memory_order_relaxed);
    if (m->words == 0) return m;
    // An extent of `bytes` at file address `addr`, inside the map.
    auto inside = [&](haddr_t addr, uint64 bytes) {
        return addr != HADDR_UNDEF && (uint64)addr <= (uint64)length && bytes <= (uint64)length - (uint64)addr;
    };
    const H5D_layout_t layout = H5Pget_layout(create.get());
    if (layout == H5D_CONTIGUOUS) {
        const haddr_t addr = H5Dget_offset(members);  // HADDR_UNDEF when never written
        if (!inside(addr, m->words * sizeof(uint64))) return nullptr;
        m->chunkWords = m->words;
        m->chunks.push_back(start + addr);
        return m;
    }
#if H5_VERSION_GE(1, 10, 5)
    if (layout == H5D_CHUNKED) {
        hsize_t dim = 0;
        if (H5Pget_chunk(create.get(), 1, &dim) != 1 || dim == 0) return nullptr;
        m->chunkWords = (uint64)dim;
        m->chunks.reserve((size_t)((m->words + dim - 1) / dim));
        for (hsize_t first = 0; first < (hsize_t)m->words; first += dim) {
            unsigned mask = 0;
            haddr_t addr = HADDR_UNDEF;
            hsize_t size = 0;
            const hsize_t offset[1] = {first};
            utils::checked(H5Dget_chunk_info_by_coord(members, offset, &mask, &addr, &size),
                           "DataSet::getChunkInfo", "H5Dget_chunk_info_by_coord failed");
            if (mask != 0 || size != dim * sizeof(uint64) || !inside(addr, size)) return nullptr;
            m->chunks.push_back(start + addr);
        }
        return m;
    }
#endif
    return nullptr;  // compact storage (or a library without chunk queries): read through the library
}

}  // namespace

void FingerprintStore::MemberMap::copy(uint64 first, uint64 n, uint64* out) const {
    if (first > words || n > words - first)
        throw std::runtime_error("getFPsForCluster: words " + std::to_string(first) + ".." +
                                 std::to_string(first + n) + " are outside \"" + fpArrayInClusterName + "\" (" +
                                 std::to_string(words) + " words)");
    while (n > 0) {
        const uint64 c = first / chunkWords, at = first - c * chunkWords;
        const uint64 take = std::min(n, chunkWords - at);
        std::memcpy(out, chunks[(size_t)c] + at * sizeof(uint64), (size_t)(take * sizeof(uint64)));
        out += take;
        first += take;
        n -= take;
    }
}

namespace {

// Calls f(word, mask) for the words of a bitmap of `records` records that hold records [first, first + n);
// false, with no call, when the range is not inside the records, or when f returns false.
template <typename F>
bool eachBitmapWord(uint64 records, uint64 first, uint64 n, F&& f) {
    if (first > records || n > records - first) return false;
    for (uint64 r = first, end = first + n; r < end;) {
        const uint64 lo = r % 64, take = std::min<uint64>(64 - lo, end - r);
        const uint64 mask = (take == 64 ? ~(uint64)0 : (((uint64)1 << take) - 1)) << lo;
        if (!f((size_t)(r / 64), mask)) return false;
        r += take;
    }
    return true;
}

}  // namespace

bool FingerprintStore::MemberMap::checked(uint64 firstRecord, uint64 n) const {
    return eachBitmapWord(words / recordWords, firstRecord, n, [&](size_t w, uint64 mask) {
        return (checkedRecords[w].load(std::memory_order_relaxed) & mask) == mask;
    });
}

void FingerprintStore::MemberMap::markChecked(uint64 firstRecord, uint64 n) const {
    eachBitmapWord(words / recordWords, firstRecord, n, [&](size_t w, uint64 mask) {
        checkedRecords[w].fetch_or(mask, std::memory_order_relaxed);
        return true;
    });
}

const FingerprintStore::MemberMap* FingerprintStore::memberMap(int popcount) {
    utils::H5Lock lock;
    requireOpen("getFPsForCluster");
    auto it = memberMaps.find(popcount);
    if (it == memberMaps.end()) {
        std::unique_ptr<MemberMap> m;
        if (_mapFile()) m = mapMembers(_memberDataSet(popcount), CFPSize, mapStart_, mapLength_);
        it = memberMaps.emplace(popcount, std::move(m)).first;
    }
    return it->second.get();
}

bool FingerprintStore::_mapFile() {
    if (mapTried_) return mapStart_ != nullptr;
    mapTried_ = true;
    if (!fileLock_ || fileLock_->writtenHere()) return false;
    // Library addresses count from the end of the user block; kestrel writes none.
    const utils::PropListHandle create = utils::owned<utils::PropListHandle>(
        H5Fget_create_plist(file.get()), "H5File::getCreatePlist", "H5Fget_create_plist failed");
    hsize_t userBlock = 0;
    utils::checked(H5Pget_userblock(create.get(), &userBlock), "FileCreatPropList::getUserblock",
                   "H5Pget_userblock failed");
    if (userBlock != 0) return false;
    const int fd = ::open(realPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    void* p = MAP_FAILED;
    // Only the very file the store locked (a rebuild may have renamed another over its path since).
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (unsigned long long)st.st_dev == fileDev &&
        (unsigned long long)st.st_ino == fileIno && st.st_size > 0)
        p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);  // the map keeps the file
    if (p == MAP_FAILED) return false;
    mapStart_ = static_cast<const unsigned char*>(p);
    mapLength_ = (size_t)st.st_size;
    return true;
}

void FingerprintStore::_unmapFile() noexcept {
    memberMaps.clear();
    if (mapStart_ != nullptr) munmap(const_cast<unsigned char*>(mapStart_), mapLength_);
    mapStart_ = nullptr;
    mapLength_ = 0;
    mapTried_ = false;
}
