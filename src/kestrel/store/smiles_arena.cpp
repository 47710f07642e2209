#include "smiles_arena.h"

#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "../moltable/MolDataTable.h"
#include "../moltable/prefix_inflate.h"
#include "../utils/h5_checks.h"
#include "../utils/h5_handle.h"
#include "../utils/h5_names.h"
#include "row_checks.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Rows read per slice: whole chunks, about this many bytes of rows.
const size_t kSliceBytes = (size_t)16 << 20;

uint64_t smilesArenaHash(std::string_view id) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a, then a full mix so that the top bits are usable
    for (unsigned char c : id) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::unique_ptr<SmilesArena> SmilesArena::load(MolDataTable& table, const std::vector<int>& popCounts,
                                              uint64_t recordWords) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<SmilesArena> arena(new SmilesArena());
    const uint64_t n = table.tableExists() ? table.numRecords() : 0;
    if (n >= (uint64_t)std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("\"MoleculeDataTable\" has " + std::to_string(n) +
                                 " rows; SMILES are kept in memory for fewer than 2^32 molecules");
    arena->rows_ = (size_t)n;
    std::vector<uint64_t> offsets;
    offsets.reserve((size_t)n + 1);
    offsets.push_back(0);
    std::vector<char>& text = arena->text_;
    text.reserve((size_t)n * 48);
    arena->rowPopcount_.reserve((size_t)n);
    const std::vector<int> listed = [&] {
        std::vector<int> sorted(popCounts);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }();

    if (n > 0) {
        utils::DataSetHandle dataset = table.openDataSet();
        if (!dataset) throw std::runtime_error("cannot open \"MoleculeDataTable\"");
        utils::DataSpaceHandle fileSpace(H5Dget_space(dataset.get()));
        if (!fileSpace) throw std::runtime_error("cannot read \"MoleculeDataTable\"");
        utils::DataTypeHandle memType = table.rowType();
        if (!memType) throw std::runtime_error("cannot build the row type of \"MoleculeDataTable\"");
        hsize_t extent = 0;
        if (H5Sget_simple_extent_ndims(fileSpace.get()) != 1 ||
            H5Sget_simple_extent_dims(fileSpace.get(), &extent, nullptr) < 0 || extent < n)
            throw std::runtime_error(names::inconsistentMessage(
                "\"MoleculeDataTable\"", "it holds fewer rows than the store counts (" + std::to_string(n) + ")"));
        hsize_t chunkRows = 1;
        {
            utils::PropListHandle dcpl(H5Dget_create_plist(dataset.get()));
            if (dcpl && H5Pget_layout(dcpl.get()) == H5D_CHUNKED) H5Pget_chunk(dcpl.get(), 1, &chunkRows);
            if (chunkRows == 0) chunkRows = 1;
        }
        const size_t rowBytes = sizeof(TMolData);
        auto takeRows = [&](const TMolData* rows, hsize_t start, hsize_t count) {
            for (hsize_t i = 0; i < count; ++i) {
                const TMolData& row = rows[i];
                const uint32_t index = (uint32_t)(start + i);
                const size_t idLen = strnlen(row.ID, sizeof(row.ID));
                const size_t smilesLen = strnlen(row.SMILES, sizeof(row.SMILES));
                text.push_back((char)(unsigned char)idLen);
                text.insert(text.end(), row.ID, row.ID + idLen);
                text.insert(text.end(), row.SMILES, row.SMILES + smilesLen);
                offsets.push_back(text.size());
                arena->rowPopcount_.push_back(row.popcount);
                // The checks of store/row_checks.h that need no file; the member checks follow the load.
                const std::string_view idView(row.ID, idLen);
                if (idLen > table.maxIdBytes()) {
                    arena->damagedRows_[index] = names::inconsistentMessage(
                        "\"MoleculeDataTable\"", table.idTooLong(start + i, row.ID));
                } else if (smilesLen == sizeof(row.SMILES)) {
                    arena->damage(index, idView, "has no terminating zero in its SMILES field");
                } else if (!std::binary_search(listed.begin(), listed.end(), row.popcount)) {
                    arena->damage(index, idView,
                                  "has popcount " + std::to_string(row.popcount) + ", which has no bin in \"" +
                                      names::popCountArray + "\"");
                } else if (recordWords == 0 || row.fpIndex % recordWords != 0) {
                    arena->damage(index, idView,
                                  "has fpIndex " + std::to_string(row.fpIndex) + ", not the start of a record of " +
                                      std::to_string(recordWords) + " words");
                } else if (row.popcount == 0) {
                    arena->emptyRows_.emplace_back(index, row.fpIndex);
                }
            }
        };
        // Rows [start, start + count) through the library's own read (any layout, any filter).
        std::unique_ptr<TMolData, FreeDeleter> buffer;
        hsize_t bufferRows = 0;
        auto libraryRead = [&](hsize_t start, hsize_t count) {
            if (bufferRows < count) {
                buffer.reset(static_cast<TMolData*>(std::malloc(count * rowBytes)));
                if (!buffer) throw std::bad_alloc();
                bufferRows = count;
            }
            utils::DataSpaceHandle memSpace(H5Screate_simple(1, &count, nullptr));
            if (!memSpace ||
                H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
                H5Dread(dataset.get(), memType.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, buffer.get()) < 0)
                throw std::runtime_error("cannot read rows " + std::to_string(start) + " to " +
                                         std::to_string(start + count - 1) + " of \"MoleculeDataTable\"");
            takeRows(buffer.get(), start, count);
        };
        if (table.tableTakesDirectChunks(dataset.get())) {
            // The layout this code writes: each chunk read raw and inflated (and its checksum checked) by
            // moltable::inflateWhole, several times faster than the library's inflate; a chunk it does not take
            // goes through the library, which reports a damaged one.
            std::vector<unsigned char> raw;
            std::unique_ptr<unsigned char[]> rows(new unsigned char[chunkRows * rowBytes]);
            for (hsize_t start = 0; start < n; start += chunkRows) {
                const hsize_t count = std::min<hsize_t>(chunkRows, n - start);
                hsize_t stored = 0;
                uint32_t filterMask = 0;
                bool direct = H5Dget_chunk_storage_size(dataset.get(), &start, &stored) >= 0 && stored > 0 &&
                              stored <= chunkRows * rowBytes * 2 + 1024;
                if (direct) {
                    raw.resize((size_t)stored);
                    direct = H5Dread_chunk(dataset.get(), H5P_DEFAULT, &start, &filterMask, raw.data()) >= 0 &&
                             (filterMask & 1u) == 0 &&
                             moltable::inflateWhole(raw.data(), raw.size(), rows.get(), chunkRows * rowBytes);
                }
                if (direct) {
                    takeRows(reinterpret_cast<const TMolData*>(rows.get()), start, count);
                } else {
                    H5Eclear2(H5E_DEFAULT);
                    libraryRead(start, count);
                }
            }
        } else {
            H5Eclear2(H5E_DEFAULT);
            const hsize_t sliceRows =
                std::min<hsize_t>(n, std::max<hsize_t>(1, kSliceBytes / (rowBytes * chunkRows)) * chunkRows);
            for (hsize_t start = 0; start < n; start += sliceRows)
                libraryRead(start, std::min<hsize_t>(sliceRows, n - start));
        }
    }
    text.shrink_to_fit();
    if (text.size() <= std::numeric_limits<uint32_t>::max()) {
        arena->offsets32_.assign(offsets.begin(), offsets.end());
    } else {
        arena->offsets64_ = std::move(offsets);
    }
    arena->buildIndex();
    arena->loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return arena;
}

void SmilesArena::damage(uint32_t row, std::string_view id, const std::string& detail) {
    damagedRows_[row] = names::inconsistentMessage(
        "\"" + std::string(names::moleculeDataTable) + "\"",
        "the row of '" + utils::printable(std::string(id)) + "' " + detail + " (row " + std::to_string(row) + ")");
}

void SmilesArena::checkMembers(const utils::dt_inner_clusters_fingerprints* bins, size_t nBins, uint64_t recordWords,
                               uint64_t idWords) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<bool> matched(rows_, false);
    const size_t idBytes = (size_t)idWords * 8;
    for (size_t b = 0; b < nBins; ++b) {
        const utils::dt_inner_clusters_fingerprints& bin = bins[b];
        if (bin.fpArray == nullptr) continue;
        for (uint64_t m = 0; m < bin.numFPs; ++m) {
            const char* idBytesOf = reinterpret_cast<const char*>(bin.fpArray + m * recordWords);
            const std::string_view id(idBytesOf, strnlen(idBytesOf, idBytes));
            const long long row = rowOf(id);
            if (row < 0) {
                rowlessIds_.emplace(std::string(id), names::inconsistentMessage(
                    "\"" + std::string(names::moleculeDataTable) + "\"",
                    "no row holds ID '" + utils::printable(std::string(id)) + "' of a record of " +
                        names::binGroup(bin.popCount)));
                continue;
            }
            matched[(size_t)row] = true;
            if (rowPopcount_[(size_t)row] != bin.popCount && damagedRows_.count((uint32_t)row) == 0)
                damage((uint32_t)row, id, "has popcount " + std::to_string(rowPopcount_[(size_t)row]) +
                                          ", but its record is in " + names::binGroup(bin.popCount));
        }
    }
    // A row whose ID no member holds (a later row of the same ID is the one answered). Rows of popcount 0
    // have no loaded member: checkEmptyRecords looks at their records.
    for (size_t r = 0; r < rows_; ++r)
        if (!matched[r] && rowPopcount_[r] != 0 && damagedRows_.count((uint32_t)r) == 0 &&
            rowOf(entryId(r)) == (long long)r)
            damage((uint32_t)r, entryId(r),
                   "points at no record of " + names::binGroup(rowPopcount_[r]) + " that holds its ID");
    std::vector<int32_t>().swap(rowPopcount_);
    loadSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void SmilesArena::checkEmptyRecords(FingerprintStore& store) {
    const auto started = std::chrono::steady_clock::now();
    // In record order, so that neighbouring records share the chunks read for them.
    std::sort(emptyRows_.begin(), emptyRows_.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    TableRowChecker checker(store);
    TMolData row{};
    for (const auto& [index, fpIndex] : emptyRows_) {
        const std::string_view id = entryId(index);
        if (damagedRows_.count(index) != 0 || rowOf(id) != (long long)index) continue;
        std::memset(row.ID, 0, sizeof(row.ID));
        std::memcpy(row.ID, id.data(), std::min(id.size(), sizeof(row.ID) - 1));
        row.popcount = 0;
        row.fpIndex = fpIndex;
        try {
            checker.check(row, index);
        } catch (const std::runtime_error& e) {
            damagedRows_[index] = e.what();
        }
    }
    std::vector<std::pair<uint32_t, uint64_t>>().swap(emptyRows_);
    loadSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string_view SmilesArena::entryId(size_t row) const {
    const char* entry = text_.data() + offset(row);
    return std::string_view(entry + 1, (size_t)(unsigned char)entry[0]);
}

void SmilesArena::buildIndex() {
    // About two rows a bucket: 2^k >= rows / 2.
    bucketBits_ = 0;
    while (bucketBits_ < 32 && ((size_t)1 << bucketBits_) * 2 < rows_) ++bucketBits_;
    const size_t buckets = (size_t)1 << bucketBits_;
    auto bucketOf = [this](size_t row) {
        return bucketBits_ == 0 ? (size_t)0 : (size_t)(smilesArenaHash(entryId(row)) >> (64 - bucketBits_));
    };
    // A counting sort by bucket; rows stay in ascending order within their bucket.
    directory_.assign(buckets + 1, 0);
    std::vector<uint32_t> bucket(rows_);
    for (size_t r = 0; r < rows_; ++r) {
        bucket[r] = (uint32_t)bucketOf(r);
        ++directory_[bucket[r] + 1];
    }
    for (size_t b = 0; b < buckets; ++b) directory_[b + 1] += directory_[b];
    byHash_.assign(rows_, 0);
    std::vector<uint32_t> next(directory_.begin(), directory_.end() - 1);
    for (size_t r = 0; r < rows_; ++r) byHash_[next[bucket[r]]++] = (uint32_t)r;
}

long long SmilesArena::rowOf(std::string_view id) const {
    if (rows_ == 0) return -1;
    const size_t b = bucketBits_ == 0 ? 0 : (size_t)(smilesArenaHash(id) >> (64 - bucketBits_));
    long long found = -1;
    for (uint32_t j = directory_[b]; j < directory_[b + 1]; ++j) {
        const uint32_t row = byHash_[j];
        if (entryId(row) == id) found = row;  // rows ascend within a bucket: the last match is the last row
    }
    return found;
}

bool SmilesArena::find(std::string_view id, std::string_view& smiles) const {
    const long long found = rowOf(id);
    if (found < 0) {
        if (!rowlessIds_.empty()) {
            auto it = rowlessIds_.find(std::string(id));
            if (it != rowlessIds_.end()) throw std::runtime_error(it->second);
        }
        return false;
    }
    if (!damagedRows_.empty()) {
        auto it = damagedRows_.find((uint32_t)found);
        if (it != damagedRows_.end()) throw std::runtime_error(it->second);
    }
    const char* entry = text_.data() + offset((size_t)found);
    const size_t start = 1 + (size_t)(unsigned char)entry[0];
    smiles = std::string_view(entry + start, (size_t)(offset((size_t)found + 1) - offset((size_t)found)) - start);
    return true;
}

size_t SmilesArena::bytes() const {
    return text_.capacity() + offsets32_.capacity() * sizeof(uint32_t) + offsets64_.capacity() * sizeof(uint64_t) +
           byHash_.capacity() * sizeof(uint32_t) + directory_.capacity() * sizeof(uint32_t);
}
