#include "smiles_arena.h"

#include <hdf5.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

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

// Rows from which on the coding of the rows is split over two threads.
const size_t kThreadRows = 16384;
// Rows of the sample the SMILES dictionary is picked from, spread evenly over the table.
const size_t kSampleRows = 4096;
// The short form of an ID: (prefix length) * 12 + (suffix length) for a suffix of up to 11 digits.
const unsigned kShortSuffixes = 12;
const unsigned kShortForms = 16 * kShortSuffixes;
const unsigned char kLongForm = 255;
const unsigned char kLongDigits = 0x80;  // in the suffix length of the long form: digits, two to a byte

bool allDigits(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

void putDigits(std::vector<unsigned char>& out, const char* s, size_t n) {
    for (size_t i = 0; i < n; i += 2)
        out.push_back((unsigned char)(((s[i] - '0') << 4) | (i + 1 < n ? s[i + 1] - '0' : 15)));
}

// Coded lengths stay under 2^14 (a SMILES of 1024 bytes, every byte escaped: 2048).
void putVarint(std::vector<unsigned char>& out, size_t v) {
    if (v < 128) {
        out.push_back((unsigned char)v);
    } else {
        out.push_back((unsigned char)(0x80 | (v & 127)));
        out.push_back((unsigned char)(v >> 7));
    }
}

inline size_t getVarint(const unsigned char*& p) {
    size_t v = *p++;
    if (v & 0x80) v = (v & 127) | ((size_t)*p++ << 7);
    return v;
}

// Moves p past one ID of a row other than its block's first, and past its SMILES.
inline void skipRow(const unsigned char*& p) {
    const unsigned h = *p++;
    if (h < kShortForms) {
        p += (h % kShortSuffixes + 1) / 2;
    } else {
        ++p;
        const unsigned s = *p++;
        p += (s & kLongDigits) ? ((s & 127) + 1) / 2 : s;
    }
    const size_t coded = getVarint(p);
    p += coded;
}

// The dictionary picked at load and its encoder. Symbols 0..255 are bytes, 256 + k the k-th merged pair; a
// greedy longest match over a trie of the merged texts codes a SMILES.
class SmilesCoder {
   public:
    // counts: each byte value's occurrences over all SMILES (total in all); sample: some of the SMILES.
    SmilesCoder(const std::array<uint64_t, 256>& counts, uint64_t total, const std::vector<std::string_view>& sample,
                size_t maxToken) {
        // A SMILES ends at its field's first zero byte, so it never holds one: 0 is the escape. Code bytes: the
        // byte values used at most once in 2^16 bytes of SMILES (most are not used at all), so that the
        // escapes they cost stay negligible.
        std::vector<unsigned char> codeBytes;
        for (unsigned b = 1; b < 256; ++b)
            if (counts[b] <= total / 65536) codeBytes.push_back((unsigned char)b);
        isCode_[escape] = true;

        // Merges of the most frequent adjacent pair of symbols of the sample, as long as codes remain.
        const uint16_t kSeparator = 0xFFFF;
        std::vector<uint16_t> seq;
        for (std::string_view s : sample) {
            for (unsigned char c : s) seq.push_back(c);
            seq.push_back(kSeparator);
        }
        std::vector<std::string> symbols(256);
        for (unsigned b = 0; b < 256; ++b) symbols[b] = std::string(1, (char)b);
        const size_t nSymbols = 256 + codeBytes.size();
        std::vector<uint32_t> pairs(nSymbols * nSymbols, 0);
        std::vector<uint32_t> touched;
        for (size_t k = 0; k < codeBytes.size() && seq.size() > 1; ++k) {
            touched.clear();
            for (size_t i = 0; i + 1 < seq.size(); ++i) {
                if (seq[i] == kSeparator || seq[i + 1] == kSeparator) continue;
                const uint32_t at = (uint32_t)seq[i] * (uint32_t)nSymbols + seq[i + 1];
                if (pairs[at]++ == 0) touched.push_back(at);
            }
            uint32_t best = 0, bestCount = 1;  // a pair seen once saves nothing worth a code
            for (uint32_t at : touched) {
                const uint32_t c = pairs[at];
                pairs[at] = 0;
                if (c > bestCount && symbols[at / nSymbols].size() + symbols[at % nSymbols].size() <= maxToken) {
                    best = at;
                    bestCount = c;
                }
            }
            if (bestCount == 1) break;
            const uint16_t a = (uint16_t)(best / nSymbols), b = (uint16_t)(best % nSymbols);
            const uint16_t merged = (uint16_t)symbols.size();
            symbols.push_back(symbols[a] + symbols[b]);
            codes.emplace_back(codeBytes[k], symbols.back());
            isCode_[codeBytes[k]] = true;
            size_t w = 0;
            for (size_t i = 0; i < seq.size();) {
                if (i + 1 < seq.size() && seq[i] == a && seq[i + 1] == b) {
                    seq[w++] = merged;
                    i += 2;
                } else {
                    seq[w++] = seq[i++];
                }
            }
            seq.resize(w);
        }

        // The trie of the codes' texts (node 0 the root; child 0: none), over the bytes the texts use only
        // (class 0: any other byte), so that its table stays small.
        for (const auto& code : codes)
            for (unsigned char c : code.second)
                if (class_[c] == 0) class_[c] = (uint8_t)++classes_;
        ++classes_;
        child_.assign(classes_, 0);
        term_.assign(1, -1);
        for (const auto& [code, text] : codes) {
            size_t node = 0;
            for (unsigned char c : text) {
                const size_t at = node * classes_ + class_[c];
                if (child_[at] == 0) {
                    child_[at] = (uint16_t)term_.size();
                    term_.push_back(-1);
                    child_.resize(child_.size() + classes_, 0);
                }
                node = child_[at];
            }
            term_[node] = (int16_t)code;
        }
        // Each node's longest code along its path (the walk of a match then keeps only its last node).
        best_.assign(term_.size(), -1);
        bestDepth_.assign(term_.size(), 0);
        std::vector<std::pair<uint16_t, uint8_t>> stack{{0, 0}};
        while (!stack.empty()) {
            const auto [node, depth] = stack.back();
            stack.pop_back();
            if (term_[node] >= 0) {
                best_[node] = term_[node];
                bestDepth_[node] = depth;
            }
            for (size_t c = 1; c < classes_; ++c) {
                const uint16_t next = child_[(size_t)node * classes_ + c];
                if (next == 0) continue;
                best_[next] = best_[node];
                bestDepth_[next] = bestDepth_[node];
                stack.emplace_back(next, (uint8_t)(depth + 1));
            }
        }
    }

    // Codes s[0, n) into out (2 * n bytes at least); returns the coded length. A greedy longest match whose
    // walk only follows the trie: all of MOSES (70 MB) took 0.9 s when each step also checked for a code
    // ending there, 0.6 s so (a busy 2-core machine; the whole open about 8 s).
    size_t encode(const unsigned char* s, size_t n, unsigned char* out) const {
        unsigned char* const start = out;
        size_t i = 0;
        while (i < n) {
            size_t node = 0;
            for (size_t j = i; j < n; ++j) {
                const size_t next = child_[node * classes_ + class_[s[j]]];
                if (next == 0) break;
                node = next;
            }
            if (best_[node] >= 0) {
                *out++ = (unsigned char)best_[node];
                i += bestDepth_[node];
            } else {
                const unsigned char c = s[i++];
                if (isCode_[c]) *out++ = escape;
                *out++ = c;
            }
        }
        return (size_t)(out - start);
    }

    const unsigned char escape = 0;
    std::vector<std::pair<unsigned char, std::string>> codes;  // code byte, its text (2 bytes or more)

   private:
    std::array<bool, 256> isCode_{};  // a byte that stands for something else (the escape included)
    std::array<uint8_t, 256> class_{};  // byte -> its column in child_ (0: no text uses it)
    size_t classes_ = 0;
    std::vector<uint16_t> child_;  // node * classes_ + class -> child node (at most 255 * kMaxToken nodes)
    std::vector<int16_t> term_;    // node -> the code of the text ending there, or -1
    std::vector<int16_t> best_;    // node -> the longest code ending at it or above it, or -1
    std::vector<uint8_t> bestDepth_;  // node -> the length of that code's text
};

}  // namespace

std::unique_ptr<SmilesArena> SmilesArena::load(MolDataTable& table, const std::vector<int>& popCounts,
                                              uint64_t recordWords, const utils::dt_inner_clusters_fingerprints* bins,
                                              size_t nBins, uint64_t idWords) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<SmilesArena> arena(new SmilesArena());
    const uint64_t n = table.tableExists() ? table.numRecords() : 0;
    if (n >= (uint64_t)std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("\"MoleculeDataTable\" has " + std::to_string(n) +
                                 " rows; SMILES are kept in memory for fewer than 2^32 molecules");
    arena->rows_ = (size_t)n;
    // The texts as read, [ID length][ID][SMILES] a row, until they are coded.
    std::vector<uint64_t> offsets;
    offsets.reserve((size_t)n + 1);
    offsets.push_back(0);
    std::vector<char> text;
    text.reserve((size_t)n * 48);
    // Occurrences of each byte value in the SMILES (four tables, so that runs of one byte do not wait on one
    // counter).
    std::array<std::array<uint64_t, 256>, 4> byteCounts{};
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
                const unsigned char* s = reinterpret_cast<const unsigned char*>(row.SMILES);
                size_t j = 0;
                for (; j + 4 <= smilesLen; j += 4) {
                    ++byteCounts[0][s[j]];
                    ++byteCounts[1][s[j + 1]];
                    ++byteCounts[2][s[j + 2]];
                    ++byteCounts[3][s[j + 3]];
                }
                for (; j < smilesLen; ++j) ++byteCounts[0][s[j]];
                offsets.push_back(text.size());
                arena->rowPopcount_.push_back(row.popcount);
                // The checks of store/row_checks.h that need no file; the member checks follow the load.
                const std::string_view idView(row.ID, idLen);
                if (idLen > table.maxIdBytes()) {
                    arena->damagedRows_[index] = names::inconsistentMessage(
                        "\"MoleculeDataTable\"", table.idTooLong(start + i, row.ID));
                } else if (smilesLen == sizeof(row.SMILES)) {
                    arena->damage(index, index, idView, "has no terminating zero in its SMILES field");
                } else if (!std::binary_search(listed.begin(), listed.end(), row.popcount)) {
                    arena->damage(index, index, idView,
                                  "has popcount " + std::to_string(row.popcount) + ", which has no bin in \"" +
                                      names::popCountArray + "\"");
                } else if (recordWords == 0 || row.fpIndex % recordWords != 0) {
                    arena->damage(index, index, idView,
                                  "has fpIndex " + std::to_string(row.fpIndex) + ", not the start of a record of " +
                                      std::to_string(recordWords) + " words");
                } else if (row.popcount == 0) {
                    arena->emptyRows_.push_back({index, index, row.fpIndex});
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
    std::array<uint64_t, 256> counts{};
    for (const auto& part : byteCounts)
        for (unsigned b = 0; b < 256; ++b) counts[b] += part[b];
    // The arena keeps the rows in member order (the members' rows first, each where its first member
    // is, then every other row in table order), so that the engine needs no row number per member.
    arena->indexIds(text, offsets);
    const std::vector<long long> memberTableRows =
        arena->matchMembers(text, offsets, bins, nBins, recordWords, idWords);
    const uint32_t unplaced = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> place((size_t)n, unplaced);
    std::vector<uint32_t> order;
    order.reserve((size_t)n);
    for (long long t : memberTableRows) {
        if (t >= 0 && place[(size_t)t] == unplaced) {
            place[(size_t)t] = (uint32_t)order.size();
            order.push_back((uint32_t)t);
        }
    }
    for (size_t t = 0; t < (size_t)n; ++t) {
        if (place[t] == unplaced) {
            place[t] = (uint32_t)order.size();
            order.push_back((uint32_t)t);
        }
    }
    arena->memberRows_.reserve(memberTableRows.size());
    for (long long t : memberTableRows) arena->memberRows_.push_back(t < 0 ? -1 : (long long)place[(size_t)t]);
    {
        std::vector<int32_t> popcounts((size_t)n);
        for (size_t r = 0; r < (size_t)n; ++r) popcounts[r] = arena->rowPopcount_[order[r]];
        arena->rowPopcount_.swap(popcounts);
        std::unordered_map<uint32_t, std::string> damaged;
        for (auto& [t, reason] : arena->damagedRows_) damaged.emplace(place[t], std::move(reason));
        arena->damagedRows_.swap(damaged);
        for (EmptyRow& e : arena->emptyRows_) e.row = place[e.tableRow];
    }
    arena->code(text, offsets, counts, order);
    // The index's entries name table rows until here.
    const uint32_t tagMask = (uint32_t)(((uint64_t)1 << arena->tagBits_) - 1);
    for (uint32_t& e : arena->byHash_) e = (place[e >> arena->tagBits_] << arena->tagBits_) | (e & tagMask);
    arena->tableRow_ = std::move(order);
    arena->loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return arena;
}

void SmilesArena::damage(uint32_t row, uint32_t tableRow, std::string_view id, const std::string& detail) {
    damagedRows_[row] = names::inconsistentMessage(
        "\"" + std::string(names::moleculeDataTable) + "\"",
        "the row of '" + utils::printable(std::string(id)) + "' " + detail + " (row " + std::to_string(tableRow) +
            ")");
}

std::vector<long long> SmilesArena::checkMembers(const utils::dt_inner_clusters_fingerprints* bins, size_t nBins,
                                                 uint64_t recordWords, uint64_t idWords) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<bool> matched(rows_, false);
    std::vector<long long> memberRows;
    memberRows.swap(memberRows_);
    const size_t idBytes = (size_t)idWords * 8;
    size_t member = 0;
    for (size_t b = 0; b < nBins; ++b) {
        const utils::dt_inner_clusters_fingerprints& bin = bins[b];
        if (bin.fpArray == nullptr) continue;
        for (uint64_t m = 0; m < bin.numFPs; ++m, ++member) {
            const char* idBytesOf = reinterpret_cast<const char*>(bin.fpArray + m * recordWords);
            const std::string_view id(idBytesOf, strnlen(idBytesOf, idBytes));
            if (member >= memberRows.size()) throw std::logic_error("SmilesArena: other bins than those loaded");
            const long long row = memberRows[member];
            if (row < 0) {
                rowlessIds_.emplace(std::string(id), names::inconsistentMessage(
                    "\"" + std::string(names::moleculeDataTable) + "\"",
                    "no row holds ID '" + utils::printable(std::string(id)) + "' of a record of " +
                        names::binGroup(bin.popCount)));
                continue;
            }
            matched[(size_t)row] = true;
            if (rowPopcount_[(size_t)row] != bin.popCount && damagedRows_.count((uint32_t)row) == 0)
                damage((uint32_t)row, tableRow_[(size_t)row], id,
                       "has popcount " + std::to_string(rowPopcount_[(size_t)row]) + ", but its record is in " +
                           names::binGroup(bin.popCount));
        }
    }
    // A row whose ID no member holds (a later row of the same ID is the one answered). Rows of popcount 0
    // have no loaded member: checkEmptyRecords looks at their records.
    for (size_t r = 0; r < rows_; ++r) {
        if (matched[r] || rowPopcount_[r] == 0 || damagedRows_.count((uint32_t)r) != 0) continue;
        const std::string id = idOfRow(r);
        if (rowOf(id) == (long long)r)
            damage((uint32_t)r, tableRow_[r], id,
                   "points at no record of " + names::binGroup(rowPopcount_[r]) + " that holds its ID");
    }
    std::vector<int32_t>().swap(rowPopcount_);
    std::vector<uint32_t>().swap(tableRow_);
    loadSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return memberRows;
}

void SmilesArena::checkEmptyRecords(FingerprintStore& store) {
    const auto started = std::chrono::steady_clock::now();
    // In record order, so that neighbouring records share the chunks read for them.
    std::sort(emptyRows_.begin(), emptyRows_.end(),
              [](const EmptyRow& a, const EmptyRow& b) { return a.fpIndex < b.fpIndex; });
    TableRowChecker checker(store);
    TMolData row{};
    for (const EmptyRow& e : emptyRows_) {
        const std::string id = idOfRow(e.row);
        if (damagedRows_.count(e.row) != 0 || rowOf(id) != (long long)e.row) continue;
        std::memset(row.ID, 0, sizeof(row.ID));
        std::memcpy(row.ID, id.data(), std::min(id.size(), sizeof(row.ID) - 1));
        row.popcount = 0;
        row.fpIndex = e.fpIndex;
        try {
            checker.check(row, e.tableRow);
        } catch (const std::runtime_error& error) {
            damagedRows_[e.row] = error.what();
        }
    }
    std::vector<EmptyRow>().swap(emptyRows_);
    loadSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

namespace {

// The ID of table row t among the texts as read.
std::string_view textId(const std::vector<char>& text, const std::vector<uint64_t>& offsets, size_t t) {
    const char* e = text.data() + offsets[t];
    return std::string_view(e + 1, (size_t)(unsigned char)e[0]);
}

}  // namespace

void SmilesArena::indexIds(const std::vector<char>& text, const std::vector<uint64_t>& offsets) {
    // About eight rows a bucket (2^k >= rows / 8); the row number's free bits keep a tag.
    bucketBits_ = 0;
    while (bucketBits_ < 32 && ((size_t)1 << bucketBits_) * 8 < rows_) ++bucketBits_;
    unsigned rowBits = 0;
    while (rowBits < 32 && ((uint64_t)1 << rowBits) < rows_) ++rowBits;
    tagBits_ = std::min(32u - rowBits, 31u);
    const uint32_t tagMask = (uint32_t)(((uint64_t)1 << tagBits_) - 1);
    const size_t buckets = (size_t)1 << bucketBits_;
    std::vector<uint64_t> hashes(rows_);
    directory_.assign(buckets + 1, 0);
    for (size_t t = 0; t < rows_; ++t) {
        hashes[t] = smilesArenaHash(textId(text, offsets, t));
        ++directory_[bucketOf(hashes[t]) + 1];
    }
    for (size_t b = 0; b < buckets; ++b) directory_[b + 1] += directory_[b];
    // A counting sort by bucket; within a bucket the entries keep the table's row order, so that the last
    // match of a look-up is the ID's last row in the table.
    byHash_.assign(rows_, 0);
    std::vector<uint32_t> next(directory_.begin(), directory_.end() - 1);
    for (size_t t = 0; t < rows_; ++t)
        byHash_[next[bucketOf(hashes[t])]++] = ((uint32_t)t << tagBits_) | ((uint32_t)hashes[t] & tagMask);
}

template <class Same>
long long SmilesArena::lastMatch(std::string_view id, Same same) const {
    if (rows_ == 0 || id.size() > kMaxIdBytes) return -1;
    const uint64_t h = smilesArenaHash(id);
    const size_t b = bucketOf(h);
    const uint32_t tagMask = (uint32_t)(((uint64_t)1 << tagBits_) - 1);
    const uint32_t tag = (uint32_t)h & tagMask;
    long long found = -1;
    for (uint32_t j = directory_[b]; j < directory_[b + 1]; ++j) {
        const uint32_t e = byHash_[j];
        if ((e & tagMask) == tag && same(e >> tagBits_)) found = (long long)(e >> tagBits_);
    }
    return found;
}

std::vector<long long> SmilesArena::matchMembers(const std::vector<char>& text, const std::vector<uint64_t>& offsets,
                                                 const utils::dt_inner_clusters_fingerprints* bins, size_t nBins,
                                                 uint64_t recordWords, uint64_t idWords) const {
    std::vector<long long> rows;
    const size_t idBytes = (size_t)idWords * 8;
    for (size_t b = 0; b < nBins; ++b) {
        const utils::dt_inner_clusters_fingerprints& bin = bins[b];
        if (bin.fpArray == nullptr) continue;
        for (uint64_t m = 0; m < bin.numFPs; ++m) {
            const char* idBytesOf = reinterpret_cast<const char*>(bin.fpArray + m * recordWords);
            const std::string_view id(idBytesOf, strnlen(idBytesOf, idBytes));
            rows.push_back(lastMatch(id, [&](uint32_t t) { return textId(text, offsets, t) == id; }));
        }
    }
    return rows;
}

void SmilesArena::code(const std::vector<char>& text, const std::vector<uint64_t>& offsets,
                       const std::array<uint64_t, 256>& counts, const std::vector<uint32_t>& order) {
    auto rowId = [&](size_t t) { return textId(text, offsets, t); };
    auto rowSmiles = [&](size_t r) {
        const char* e = text.data() + offsets[r];
        const size_t idLen = (size_t)(unsigned char)e[0];
        return std::string_view(e + 1 + idLen, (size_t)(offsets[r + 1] - offsets[r]) - 1 - idLen);
    };
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    std::vector<std::string_view> sample;
    const size_t step = std::max<size_t>(1, rows_ / kSampleRows);
    for (size_t r = step / 2; r < rows_; r += step) sample.push_back(rowSmiles(r));
    const SmilesCoder coder(counts, total, sample, kMaxToken);
    escape_ = coder.escape;
    for (unsigned b = 0; b < 256; ++b) {
        tokens_[b].text[0] = (char)b;
        tokens_[b].size = 1;
    }
    for (const auto& [code, expansion] : coder.codes) {
        std::memcpy(tokens_[code].text, expansion.data(), expansion.size());
        tokens_[code].size = (uint8_t)expansion.size();
    }

    // Rows [begin, end) (begin at a block's start) block by block into out, each block's start in starts.
    auto codeRows = [&](size_t begin, size_t end, std::vector<unsigned char>& out, std::vector<uint64_t>& starts) {
        if (end > begin) out.reserve((size_t)(offsets[rows_] / 2 * (end - begin) / rows_) + 64);
        starts.reserve((end - begin) / kBlockRows + 1);
        std::vector<unsigned char> coded(2 * kMaxSmilesBytes);
        std::string_view first;
        for (size_t r = begin; r < end; ++r) {
            const std::string_view id = rowId(order[r]);
            if (r % kBlockRows == 0) {
                starts.push_back(out.size());
                first = id;
                out.push_back((unsigned char)id.size());
                out.insert(out.end(), id.begin(), id.end());
            } else {
                size_t prefix = 0;
                while (prefix < first.size() && prefix < id.size() && first[prefix] == id[prefix]) ++prefix;
                const size_t suffix = id.size() - prefix;
                const bool digits = allDigits(id.data() + prefix, suffix);
                if (digits && prefix < 16 && suffix < kShortSuffixes) {
                    out.push_back((unsigned char)(prefix * kShortSuffixes + suffix));
                } else {
                    out.push_back(kLongForm);
                    out.push_back((unsigned char)prefix);
                    out.push_back((unsigned char)(suffix | (digits ? kLongDigits : 0)));
                }
                if (digits)
                    putDigits(out, id.data() + prefix, suffix);
                else
                    out.insert(out.end(), id.begin() + prefix, id.end());
            }
            const std::string_view smiles = rowSmiles(order[r]);
            const size_t codedSize =
                coder.encode(reinterpret_cast<const unsigned char*>(smiles.data()), smiles.size(), coded.data());
            putVarint(out, codedSize);
            out.insert(out.end(), coded.begin(), coded.begin() + codedSize);
        }
    };
    // The second half of a large table is coded on a second thread (the coding was about a fifth of the
    // load of full MOSES on one); the same bytes either way.
    std::vector<uint64_t> blockStarts;
    const size_t half = rows_ >= kThreadRows ? rows_ / 2 / kBlockRows * kBlockRows : 0;
    std::vector<unsigned char> tail;
    std::vector<uint64_t> tailStarts;
    std::exception_ptr tailError;
    std::thread worker;
    if (half > 0) {
        try {
            worker = std::thread([&] {
                try {
                    codeRows(half, rows_, tail, tailStarts);
                } catch (...) {
                    tailError = std::current_exception();
                }
            });
        } catch (const std::system_error&) {  // no thread to be had: all on this one
        }
    }
    try {
        codeRows(0, worker.joinable() ? half : rows_, data_, blockStarts);
    } catch (...) {
        if (worker.joinable()) worker.join();
        throw;
    }
    if (worker.joinable()) {
        worker.join();
        if (tailError) std::rethrow_exception(tailError);
        const uint64_t at = data_.size();
        for (uint64_t start : tailStarts) blockStarts.push_back(at + start);
        data_.insert(data_.end(), tail.begin(), tail.end());
        std::vector<unsigned char>().swap(tail);
    }
    data_.shrink_to_fit();
    if (data_.size() <= std::numeric_limits<uint32_t>::max())
        blockOffsets32_.assign(blockStarts.begin(), blockStarts.end());
    else
        blockOffsets64_ = std::move(blockStarts);
}

size_t SmilesArena::entry(size_t row, char* id, const unsigned char*& smiles) const {
    const unsigned char* p = data_.data() + blockOffset(row / kBlockRows);
    const size_t firstLen = *p++;
    const unsigned char* first = p;
    p += firstLen;
    const size_t k = row % kBlockRows;
    if (k == 0) {
        std::memcpy(id, first, firstLen);
        smiles = p;
        return firstLen;
    }
    const size_t coded = getVarint(p);
    p += coded;
    for (size_t i = 1; i < k; ++i) skipRow(p);
    const unsigned h = *p++;
    size_t prefix, suffix;
    bool digits;
    if (h < kShortForms) {
        prefix = h / kShortSuffixes;
        suffix = h % kShortSuffixes;
        digits = true;
    } else {
        prefix = *p++;
        const unsigned s = *p++;
        suffix = s & 127;
        digits = (s & kLongDigits) != 0;
    }
    std::memcpy(id, first, prefix);
    if (digits) {
        for (size_t i = 0; i < suffix; ++i)
            id[prefix + i] = (char)('0' + ((i & 1) ? (p[i / 2] & 15) : (p[i / 2] >> 4)));
        p += (suffix + 1) / 2;
    } else {
        std::memcpy(id + prefix, p, suffix);
        p += suffix;
    }
    smiles = p;
    return prefix + suffix;
}

size_t SmilesArena::decodeSmiles(const unsigned char* coded, char* out) const {
    const size_t n = getVarint(coded);
    const unsigned char* end = coded + n;
    size_t m = 0;
    while (coded < end) {
        const unsigned char c = *coded++;
        if (c == escape_) {
            out[m++] = (char)*coded++;
        } else {
            std::memcpy(out + m, &tokens_[c], sizeof(Token));  // the size byte lands past the text: overwritten
            m += tokens_[c].size;
        }
    }
    return m;
}

std::string SmilesArena::idOfRow(size_t row) const {
    char id[kMaxIdBytes];
    const unsigned char* smiles;
    const size_t n = entry(row, id, smiles);
    return std::string(id, n);
}

long long SmilesArena::rowOf(std::string_view id, const unsigned char** smiles) const {
    char stored[kMaxIdBytes];
    return lastMatch(id, [&](uint32_t row) {
        const unsigned char* s;
        const size_t n = entry(row, stored, s);
        if (n != id.size() || std::memcmp(stored, id.data(), n) != 0) return false;
        if (smiles != nullptr) *smiles = s;
        return true;
    });
}

bool SmilesArena::find(std::string_view id, std::string& smiles) const {
    const unsigned char* coded = nullptr;
    const long long found = rowOf(id, &coded);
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
    char text[kMaxSmilesBytes + sizeof(Token)];
    smiles.assign(text, decodeSmiles(coded, text));
    return true;
}

size_t SmilesArena::bytes() const {
    return data_.capacity() + blockOffsets32_.capacity() * sizeof(uint32_t) +
           blockOffsets64_.capacity() * sizeof(uint64_t) + sizeof(tokens_) + byHash_.capacity() * sizeof(uint32_t) +
           directory_.capacity() * sizeof(uint32_t);
}
