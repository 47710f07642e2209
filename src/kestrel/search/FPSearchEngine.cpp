// FPSearchEngine: lifecycle, the memory-mode column index, query preparation and candidate bins.
// The single-query searches are in memory_search.cpp and disk_search.cpp, the batch search in batch_search.cpp.
#include "FPSearchEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include <limits.h>
#include <malloc.h>
#include <sys/mman.h>

#include "../utils/compact_fp.h"
#include "../utils/exceptions.h"
#include "../utils/file_lock.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "../utils/journal_vfd.h"
#include "search_internal.h"

// ---------------------------------------------------------------------------------------------------------
// Lifecycle

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode, bool columnIndex)
    : fpSize(0),
      CFPSize(0),
      molIdOffset(0),
      CFPPopCountIndex(0),
      _searchFunc(nullptr),
      _batchSearchFunc(nullptr),
      mode("memory"),
      molIdMaxLength(0),
      fp_store(nullptr) {
    // The system would look up the name cut at its first NUL: another file.
    if (filename.find('\0') != std::string::npos) throw std::invalid_argument("filename contains a NUL character");
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(filename, ec);
    if (ec || !std::filesystem::exists(st)) throw FileNotFoundException("Database file not found: '" + filename + "'");

    std::unique_ptr<FingerprintStore> store(
        new FingerprintStore(filename, 15, "r", 0, "", "", 0.2f));
    // The loaded data belongs to this engine from now on (see FingerprintStore::loadDataInMemory).
    store->holdForEngine();

    this->mode = mode;
    const bool disk = this->mode == "disk";
    std::vector<long long> memberRows;  // each loaded member's SMILES-arena row (memory mode)
    {
        utils::H5Lock lock;
        // Loading checks the record geometry and every bin before anything below relies on them.
        if (store->mode == "r") store->loadBins(/*clustersOnly=*/disk);
        if (disk) store->initH5GroupsMappingForPopCountBins();
        if (!disk && store->table()) {
            std::unique_ptr<SmilesArena> arena =
                SmilesArena::load(*store->table(), store->popCounts, store->CFPSize, store->loadedBins(),
                                  store->loadedBinCount(), store->molIdOffset);
            memberRows = arena->checkMembers(store->loadedBins(), store->loadedBinCount(), store->CFPSize,
                                             store->molIdOffset);
            arena->checkEmptyRecords(*store);
            smilesArena = std::move(arena);
        }
    }
    if (store->loadedBins() == nullptr)
        throw std::runtime_error("FPSearchEngine: the database '" + filename + "' could not be loaded");

    molIdMaxLength = store->molIdMaxLength;
    fpSize = (int32_t)store->fpSize;
    CFPSize = (int32_t)store->CFPSize;
    molIdOffset = (int32_t)store->molIdOffset;
    CFPPopCountIndex = (int32_t)store->CFPPopCountIndex;

    if (disk) {
        _searchFunc = &FPSearchEngine::_normal_search_disk;
        _batchSearchFunc = &FPSearchEngine::_batch_search_disk;
    } else {
        _searchFunc = &FPSearchEngine::_normal_search_memory_stepped;
        _batchSearchFunc = &FPSearchEngine::_batch_search_memory;
    }

    // Read by no score (see the header).
    const size_t tableSize = (size_t)128 * (size_t)fpSize + 2;
    _reciprocalTable.assign(tableSize, 0.0f);
    for (size_t i = 1; i < tableSize; ++i) _reciprocalTable[i] = 1.0f / (float)i;

    _bins.assign(store->loadedBins(), store->loadedBins() + store->loadedBinCount());
    _binPopCounts.assign(store->popCounts.begin(), store->popCounts.begin() + store->loadedBinCount());
    _packedReps.resize((size_t)64 * (size_t)fpSize + 1);
    for (const utils::dt_inner_clusters_fingerprints& bin : _bins) {
        if (bin.numClusters == 0 || !disk) continue;  // only the disk search reads representatives
        const size_t words = (size_t)bin.numClusters * (size_t)fpSize;
        const size_t bytes = (words * sizeof(uint64) + 63) / 64 * 64;
        uint64* packed = static_cast<uint64*>(std::aligned_alloc(64, bytes));
        if (packed == nullptr) throw std::bad_alloc();
        _packedReps[(size_t)bin.popCount].reset(packed);
        for (uint64 k = 0; k < bin.numClusters; ++k)
            std::memcpy(packed + k * (size_t)fpSize, bin.clusterFP + k * (size_t)CFPSize + molIdOffset,
                        sizeof(uint64) * (size_t)fpSize);
    }
    const utils::KernelSet& kernels = utils::activeKernels();
    _andPopcountMany = kernels.andPopcountMany;
    _sparseColumnCounts = kernels.sparseColumnCounts;
    _wholeColumnCounts = kernels.columnCounts;
    if (!disk) {
        _buildColumns(columnIndex ? 0 : kListedBelow);
        _keepMemberIdsAndDropRecords(*store, memberRows);
    }
    fp_store = store.release();
}

namespace {

// A buffer of `bytes`, on huge pages where the system gives them (advice only).
void* allocateIndex(size_t bytes) {
    const size_t huge = (size_t)2 << 20;
    // 64-byte aligned below that too: each whole row of the column index is then one cache line.
    void* p = bytes >= huge ? std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge)
                            : std::aligned_alloc(64, (bytes + 64) / 64 * 64);
    if (p == nullptr) throw std::bad_alloc();
    if (bytes >= huge) madvise(p, (bytes + huge - 1) / huge * huge, MADV_HUGEPAGE);
    return p;
}

}  // namespace

void FPSearchEngine::_buildColumns(uint32_t listedBelow) {
    _columns.clear();
    _columnRows.reset();
    _columnPool.reset();
    _columnStarts.reset();
    _columns.resize((size_t)64 * (size_t)fpSize + 1);
    const size_t fpWords = (size_t)fpSize;
    const size_t bits = 64 * fpWords;
    const bool sparse = listedBelow > 0;
    _bitFrequency.assign(bits, 0);
    // The whole-row form: every bin's rows in one buffer, sized up front (a bin of n members takes
    // bits * ceil(n / 512) * 8 words).
    size_t wholeWords = 0;
    if (!sparse)
        for (const utils::dt_inner_clusters_fingerprints& bin : _bins)
            if (bin.numFPs > 0 && bin.fpArray != nullptr) wholeWords += bits * (((size_t)bin.numFPs + 511) / 512) * 8;
    uint64* wholeArena = nullptr;
    if (wholeWords > 0) {
        wholeArena = static_cast<uint64*>(allocateIndex((wholeWords + 8) * sizeof(uint64)));
        _columnRows.reset(wholeArena);
        std::memset(wholeArena, 0, (wholeWords + 8) * sizeof(uint64));  // 8 more: a prefetch past the last row
    }
    // The sparse form is built into growing buffers by offset; the pointers are set once both are in place.
    std::vector<uint16_t> pool;
    std::vector<uint32_t> starts;
    std::vector<size_t> poolAt(_bins.size()), startsAt(_bins.size());
    std::vector<uint64> sparseRows;
    size_t members = 0, wholeAt = 0;
    auto tooMany = [](const utils::dt_inner_clusters_fingerprints& bin, size_t n) {
        return std::runtime_error("popcount bin " + std::to_string(bin.popCount) + " has too many members (" +
                                  std::to_string(n) + ") for a memory-mode search engine");
    };
    for (size_t bi = 0; bi < _bins.size(); ++bi) {
        const utils::dt_inner_clusters_fingerprints& bin = _bins[bi];
        if (bin.numFPs == 0 || bin.fpArray == nullptr) continue;
        const size_t n = (size_t)bin.numFPs;
        const size_t blocks = (n + 511) / 512, rowStride = blocks * 8;
        // The bin's rows whole (row b: bit b of every member).
        uint64* rows = wholeArena + wholeAt;
        if (sparse) {
            sparseRows.assign(bits * rowStride, 0);
            rows = sparseRows.data();
        }
        for (size_t m = 0; m < n; ++m) {
            const uint64* fp = bin.fpArray + m * (size_t)CFPSize + molIdOffset;
            const uint64 bit = (uint64)1 << (m % 64);
            for (size_t w = 0; w < fpWords; ++w)
                for (uint64 v = fp[w]; v != 0; v &= v - 1) {
                    const size_t b = w * 64 + (size_t)__builtin_ctzll(v);
                    rows[b * rowStride + m / 64] |= bit;
                    ++_bitFrequency[b];
                }
        }
        BinColumns& c = _columns[(size_t)bin.popCount];
        c.firstMember = members;
        members += n;
        if (!sparse) {
            c.rows = rows;
            c.rowStride = rowStride;
            wholeAt += bits * rowStride;
            continue;
        }
        // The sparse form: each block's row kept whole or listed.
        poolAt[bi] = pool.size();
        startsAt[bi] = starts.size();
        for (size_t b = 0; b < bits; ++b) {
            for (size_t k = 0; k < blocks; ++k) {
                const size_t at = pool.size() - poolAt[bi];
                if (at > 0xffffffffu) throw tooMany(bin, n);
                starts.push_back((uint32_t)at);
                const uint64* row = rows + b * rowStride + k * 8;
                uint64 count = 0;
                for (size_t w = 0; w < 8; ++w) count += (uint64)__builtin_popcountll(row[w]);
                if (count >= listedBelow) {
                    uint16_t halves[32];
                    std::memcpy(halves, row, sizeof halves);
                    pool.insert(pool.end(), halves, halves + 32);
                } else {
                    for (size_t w = 0; w < 8; ++w)
                        for (uint64 v = row[w]; v != 0; v &= v - 1)
                            pool.push_back((uint16_t)(w * 64 + (size_t)__builtin_ctzll(v)));
                }
            }
            const size_t at = pool.size() - poolAt[bi];
            if (at > 0xffffffffu) throw tooMany(bin, n);
            starts.push_back((uint32_t)at);
        }
        c.stride = blocks + 1;
    }
    std::vector<uint64>().swap(sparseRows);
    if (starts.empty()) return;
    pool.push_back(0);  // a prefetch of the row after a bin's last one stays inside the buffer
    uint16_t* poolArena = static_cast<uint16_t*>(allocateIndex(pool.size() * sizeof(uint16_t)));
    _columnPool.reset(poolArena);
    std::memcpy(poolArena, pool.data(), pool.size() * sizeof(uint16_t));
    std::vector<uint16_t>().swap(pool);
    uint32_t* startsArena = static_cast<uint32_t*>(allocateIndex(starts.size() * sizeof(uint32_t)));
    _columnStarts.reset(startsArena);
    std::memcpy(startsArena, starts.data(), starts.size() * sizeof(uint32_t));
    std::vector<uint32_t>().swap(starts);
    for (size_t bi = 0; bi < _bins.size(); ++bi) {
        const utils::dt_inner_clusters_fingerprints& bin = _bins[bi];
        if (bin.numFPs == 0 || bin.fpArray == nullptr) continue;
        BinColumns& c = _columns[(size_t)bin.popCount];
        c.starts = startsArena + startsAt[bi];
        c.pool = poolArena + poolAt[bi];
    }
}

void FPSearchEngine::_keepMemberIdsAndDropRecords(FingerprintStore& store, std::vector<long long>& arenaRows) {
    // The same members, in the same order, as _buildColumns numbered them.
    const size_t idWords = (size_t)molIdOffset;
    const int idLimit = std::min(molIdMaxLength, (int32_t)(idWords * 8 - 1));
    const size_t idBytes = idLimit < 0 ? 0 : (size_t)idLimit + 1;
    _memberRows.clear();
    _memberIdOther.clear();
    for (size_t i = 0; i < store.loadedBinCount(); ++i) {
        utils::dt_inner_clusters_fingerprints& bin = store.loadedBins()[i];
        if (bin.numFPs > 0 && bin.fpArray != nullptr) {
            for (uint64 m = 0; m < bin.numFPs; ++m) {
                const char* id = reinterpret_cast<const char*>(bin.fpArray + m * (uint64)CFPSize);
                const size_t len = strnlen(id, idBytes);
                if (len == idBytes) {
                    _memberIdOther.emplace(_memberRows.size(), std::make_pair(true, names::inconsistentMessage(
                        "a record found by the search", "its ID words hold no terminating zero within " +
                                                            std::to_string(idBytes) + " bytes")));
                    _memberRows.push_back(kNoRow);
                    continue;
                }
                const std::string_view text(id, len);
                // The arena's check looked every member's ID up already (up to the same zero byte).
                const size_t member = _memberRows.size();
                const long long row = member < arenaRows.size() ? arenaRows[member] : -1;
                if (row >= 0 && (uint64)row < (uint64)kNoRow) {
                    _memberRows.push_back((uint32_t)row);
                } else {
                    _memberIdOther.emplace(_memberRows.size(), std::make_pair(false, std::string(text)));
                    _memberRows.push_back(kNoRow);
                }
            }
        }
        // The column index holds the fingerprints; the memory search reads no representative.
        std::free(bin.fpArray);
        bin.fpArray = nullptr;
        std::free(bin.clusterFP);
        bin.clusterFP = nullptr;
        _bins[i].fpArray = nullptr;
        _bins[i].clusterFP = nullptr;
    }
    // Rows in step with the members need no table of their own.
    bool inStep = !_memberRows.empty() && _memberIdOther.empty() && _memberRows[0] != kNoRow;
    for (size_t m = 1; inStep && m < _memberRows.size(); ++m) inStep = _memberRows[m] == _memberRows[0] + m;
    _firstMemberRow = _memberRows.empty() ? 0 : _memberRows[0];
    if (inStep) std::vector<uint32_t>().swap(_memberRows);
    _memberRows.shrink_to_fit();
    std::vector<long long>().swap(arenaRows);  // before the trim below, so that its pages go back too
#if defined(__GLIBC__)
    // The freed records lay in many heap blocks; hand the free pages back so that they leave the resident set.
    malloc_trim(0);
#endif
}

std::string FPSearchEngine::_memberId(size_t member) const {
    if (_memberRows.empty()) return smilesArena->idOfRow(_firstMemberRow + member);
    const uint32_t row = _memberRows[member];
    if (row != kNoRow) return smilesArena->idOfRow(row);
    const std::pair<bool, std::string>& other = _memberIdOther.at(member);
    if (other.first) throw std::runtime_error(other.second);
    return other.second;
}

FPSearchEngine::~FPSearchEngine() {
    std::unique_lock<std::shared_mutex> guard(_lifetime);
    _bins.clear();
    _packedReps.clear();
    _columns.clear();
    _columnRows.reset();
    _columnPool.reset();
    _columnStarts.reset();
    delete fp_store;  // closes the file and frees the loaded data
    fp_store = nullptr;
}

void FPSearchEngine::close() {
    // Waits for the searches under way; they never wait for the interpreter lock while holding _lifetime.
    std::unique_lock<std::shared_mutex> guard(_lifetime);
    if (closed) return;
    _bins.clear();
    _binPopCounts.clear();
    _packedReps.clear();
    _columns.clear();
    _columnRows.reset();
    _columnPool.reset();
    _columnStarts.reset();
    std::vector<uint32_t>().swap(_memberRows);
    _memberIdOther.clear();
    smilesArena.reset();
    // The closed store object stays until the engine is destroyed: a Python reference obtained from
    // fp_store keeps working and reports the closed store on every file operation.
    fp_store->freeMemory();
    fp_store->close();
    closed = true;
}

void FPSearchEngine::_requireOpen(const char* operation) const {
    if (closed) throw utils::ClosedError(std::string(operation) + ": the search engine is closed");
}

std::shared_ptr<const SmilesArena> FPSearchEngine::sharedSmilesArena(const char* operation) {
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen(operation);
    return smilesArena;
}

uint64 FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen("num_mols");
    return fp_store->getNumberOfMolecules();
}

// ---------------------------------------------------------------------------------------------------------
// Queries and scores

uint64* FPSearchEngine::_prepareChecked(const std::string& query, const std::string& what) {
    utils::checkFingerprintText(query, (size_t)64 * (size_t)fpSize, what);
    std::unique_ptr<uint64[]> record(new uint64[(size_t)CFPSize]);
    utils::BitStrToCompactFPArray(query, "_", record.get(), molIdOffset, CFPSize);
    return record.release();
}

uint64* FPSearchEngine::prepareQuery(const std::string& query) { return _prepareChecked(query, "query"); }

float FPSearchEngine::clusterBound(uint64 a, uint64 p, uint64 c) const {
    const uint64 x = std::min(c, std::min(a, p));
    return utils::tanimotoScore(x, a + p - x);
}

std::vector<utils::dt_inner_clusters_fingerprints_maxscore> FPSearchEngine::filterPopcountBins(uint64 popcount,
                                                                                              float threshold) {
    const int32_t q = (int32_t)(uint32_t)popcount;
    struct Candidate {
        utils::dt_inner_clusters_fingerprints_maxscore bin;
        int64_t distance;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < _bins.size(); ++i) {
        const int32_t p = _binPopCounts[i];
        const int32_t mx = std::max(p, q), mn = std::min(p, q);
        if (mx <= 0) continue;  // 0/0: two empty popcounts never pass
        // The score of a member sharing all min(p, q) bits it can (union max(p, q)): no member scores more.
        const float maxscore = utils::tanimotoScore((uint64)mn, (uint64)mx);
        if (!(maxscore >= threshold)) continue;
        candidates.push_back(
            {kestrel_search::candidateBin(_bins[i], maxscore, mx), std::abs((int64_t)p - (int64_t)q)});
    }
    // Best bound first; of two bins with the same bound (one on each side of the query) the nearer first.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.bin.maxscore != b.bin.maxscore) return a.bin.maxscore > b.bin.maxscore;
        return a.distance < b.distance;
    });
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back(c.bin);
    return out;
}

// Loading checked the member runs; records read from the file are checked as they are read, because the
// bounds assume every member of a bin has the bin's popcount.
void FPSearchEngine::_checkMemberPopcounts(const utils::dt_inner_clusters_fingerprints_maxscore& bin, uint64 start,
                                           const uint64* records, size_t n) const {
    for (size_t r = 0; r < n; ++r) {
        // The popcount word and the bits it counts (a damaged word or bit would give a wrong score).
        const uint64* rec = records + r * CFPSize;
        uint64 bits = 0;
        for (int32_t w = molIdOffset; w < CFPPopCountIndex; ++w) bits += (uint64)__builtin_popcountll(rec[w]);
        if (rec[CFPPopCountIndex] != (uint64)bin.popCount || bits != (uint64)bin.popCount)
            throw std::runtime_error(names::inconsistentMessage(
                names::binGroup(bin.popCount), "member record at word " + std::to_string(start + r * CFPSize) +
                                                   " has popcount word " + std::to_string(rec[CFPPopCountIndex]) +
                                                   " and " + std::to_string(bits) + " bits"));
    }
}

// ---------------------------------------------------------------------------------------------------------
// One query

SearchResults FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    std::shared_lock<std::shared_mutex> guard(_lifetime);
    _requireOpen("_search");
    std::unique_ptr<uint64[]> q(prepareQuery(query));
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> bins = filterPopcountBins(q[CFPPopCountIndex], threshold);
    SearchResults results;
    (this->*_searchFunc)(bins, q.get(), threshold, limits, results);
    std::stable_sort(results.begin(), results.end(),
                     [](const std::pair<std::string, float>& x, const std::pair<std::string, float>& y) {
                         return x.second > y.second;
                     });
    const size_t keep = limits > 0 ? (size_t)limits : 0;
    if (results.size() > keep) results.resize(keep);
    return results;
}

// ---------------------------------------------------------------------------------------------------------
// The file behind an engine

FileStamp engineStamp(FPSearchEngine& engine) {
    std::shared_lock<std::shared_mutex> guard(engine._lifetime);
    utils::H5Lock lock;
    FileStamp s;
    const FingerprintStore& store = *engine.fp_store;
    s.dev = store.fileDev;
    s.ino = store.fileIno;
    s.commitCount = store.commitCount;
    s.storeId = store.storeId;
    return s;
}

void releaseFile(FPSearchEngine& engine) {
    // Searches running now read only loaded data; a search starting later does too.
    std::shared_lock<std::shared_mutex> guard(engine._lifetime);
    if (engine.closed) throw utils::ClosedError("_release_file: the search engine is closed");
    if (engine.mode == "disk")
        throw std::invalid_argument("_release_file: a disk-mode engine reads its file for every search");
    utils::H5Lock lock;
    engine.fp_store->close();
}

FileStamp readFileStamp(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("filename contains a NUL character");
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec)
        throw FileNotFoundException("Database file not found: '" + path + "'");
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) throw FileNotFoundException("Database file not found: '" + path + "'");
    const std::string real(resolved);
    std::free(resolved);
    filelock::waitForTurn(real, false);  // without the library lock
    FileStamp s;
    {
        utils::H5Lock lock;
        std::unique_ptr<filelock::FileLock> held = filelock::acquire(real, false);
        if (!held) throw FileNotFoundException("Database file not found: '" + path + "'");
        if (!journal::journalExists(real)) {
            if (H5Fis_hdf5(real.c_str()) <= 0)
                throw std::runtime_error("The file " + path + " is not an HDF5 file (or its header is damaged)");
            const utils::PropListHandle fapl(journal::makeFapl());
            const utils::FileHandle file = utils::openFile(real, H5F_ACC_RDONLY, fapl.get());
            const utils::GroupHandle root = utils::openGroup(file.get(), "/");
            s.dev = held->dev();
            s.ino = held->ino();
            s.commitCount =
                utils::get_scaler_attribute<unsigned long long>(root.get(), FingerprintStore::commitCountAttrName);
            s.storeId = utils::get_string_attribute(root.get(), names::storeId);
            if (s.storeId == "not-found") s.storeId.clear();
            return s;
        }
    }
    // A hot journal: a store's open rolls it back (or says why it cannot) before anything is read.
    FingerprintStore store(path, 15, "r", 0, "", "", 0.2f);
    utils::H5Lock lock;
    s.dev = store.fileDev;
    s.ino = store.fileIno;
    s.commitCount = store.commitCount;
    s.storeId = store.storeId;
    return s;
}
