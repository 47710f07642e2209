// The append pipeline: triples (ID, fingerprint text, SMILES) become compact records, grouped by popcount so
// that every bin receives one extend-and-write per append, then one molecule-table row per molecule.
//
// Every input is checked and encoded before the first write, so a bad triple anywhere in the list leaves
// the file as it was.
//
// Two entry points share one encoder and one writer: the update pipeline goes through the record list of
// _buildSortedMolFpData / _saveFpMolData; AppendFingerprints writes straight from its encoded batch, which
// saves a 1.1 KB record, a malloc and two copies per molecule (the table's compression already costs
// about 4.5 us per row, and the append goal is 6.7 us per molecule).
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "../utils/output.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "../moltable/zero_run_deflate.h"
#include "FingerprintStore.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

template <typename T>
std::unique_ptr<T, FreeDeleter> mallocOrThrow(size_t count) {
    T* p = static_cast<T*>(malloc(sizeof(T) * (count == 0 ? 1 : count)));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T, FreeDeleter>(p);
}

// Frees the records' buffers on every path out, unless the list was handed on (emptied) first.
struct RecordListGuard {
    std::vector<utils::dt_mol_fp_data>& list;
    explicit RecordListGuard(std::vector<utils::dt_mol_fp_data>& l) : list(l) {}
    ~RecordListGuard() { utils::free_mol_fp_data_list(list); }
};

const size_t kIdField = sizeof(((TMolData*)nullptr)->ID);          // 64
const size_t kSmilesField = sizeof(((TMolData*)nullptr)->SMILES);  // 1024

// Rows go to the table in pieces of this many rows (10 chunks, 11 MB) through one reused buffer. Piece
// boundaries fall on the table's chunk boundaries, so no chunk is compressed twice within one append.
const size_t kRowPieceRows = 10000;

// The triples of append_fingerprints: fingerprints as '0'/'1' texts.
struct TripleInput {
    const FingerprintStore& s;
    const std::vector<MolTriple>& triples;
    size_t size() const { return triples.size(); }
    const std::string& id(size_t i) const { return std::get<0>(triples[i]); }
    const std::string& smiles(size_t i) const { return std::get<2>(triples[i]); }
    template <typename Where>
    void fingerprint(size_t i, const std::string& id, size_t maxBits, uint64* cfp, const Where& where) const {
        const std::string& fp = std::get<1>(triples[i]);
        if (fp.size() > maxBits)
            throw std::invalid_argument(where() + "fingerprint of molecule '" + id + "' has " +
                                        std::to_string(fp.size()) + " characters, more than the " +
                                        std::to_string(maxBits) + " bits of a fingerprint in this database");
        // Rejects a character other than '0'/'1' with its position.
        utils::BitStrToCompactFPArray(fp, id, cfp, (int)s.molIdOffset, (int)s.CFPSize);
    }
};

// Fingerprints given as words in record layout (n x fpSize, bit j of the fingerprint is bit 63 - j % 64 of
// word j / 64): copied as they are, no text in between.
struct WordsInput {
    const FingerprintStore& s;
    const std::vector<std::string>& ids;
    const std::vector<std::string>& smilesTexts;  // empty: every SMILES empty
    const uint64* words;
    std::string empty;
    size_t size() const { return ids.size(); }
    const std::string& id(size_t i) const { return ids[i]; }
    const std::string& smiles(size_t i) const { return smilesTexts.empty() ? empty : smilesTexts[i]; }
    template <typename Where>
    void fingerprint(size_t i, const std::string& id, size_t, uint64* cfp, const Where&) const {
        std::memset(cfp, 0, sizeof(uint64) * (size_t)s.CFPSize);
        std::memcpy(cfp, id.data(), id.size());  // the caller checked that it fits the ID words
        const uint64* w = words + i * (size_t)s.fpSize;
        uint64 count = 0;
        for (uint64 k = 0; k < s.fpSize; ++k) {
            cfp[s.molIdOffset + k] = w[k];
            count += (uint64)__builtin_popcountll(w[k]);
        }
        cfp[s.CFPPopCountIndex] = count;
    }
};

// A batch checked and encoded, in input order, with its sorted order.
struct EncodedBatch {
    std::unique_ptr<uint64, FreeDeleter> words;  // n records of CFPSize words, input order
    std::vector<uint64> popcount;                 // popcount word of each record
    std::vector<uint32_t> order;                  // order[slot] = input index; slots ascend by popcount
};

// Checks every triple and encodes it; nothing touches the file. Throws std::invalid_argument naming the
// list index and the molecule.
//
// `In` supplies, for input index i:
//   size_t size()                       the number of molecules
//   const std::string& id(size_t i)     its ID
//   const std::string& smiles(size_t i) its SMILES
//   void fingerprint(size_t i, const std::string& id, size_t maxBits, uint64* record)
//                                       its fingerprint words and popcount word into a record whose ID
//                                       words are already written; throws std::invalid_argument
template <typename In>
EncodedBatch encodeBatch(const FingerprintStore& s, const In& in) {
    if (in.size() > (size_t)INT_MAX)
        throw std::invalid_argument("fingerprints: at most " + std::to_string(INT_MAX) +
                                    " molecules can be added in one call, got " + std::to_string(in.size()));
    if (s.molIdOffset < 1 || s.fpSize < 1 || s.CFPSize != s.molIdOffset + s.fpSize + 1)
        throw std::runtime_error("cannot encode fingerprints: the store " + s.filename +
                                 " has no valid record geometry (is it a database file?)");
    const size_t n = in.size();
    const size_t cfpSize = (size_t)s.CFPSize;
    const size_t maxBits = (size_t)(64 * s.fpSize);
    // An ID must come back from the record and the table exactly as given: it has to fit the declared
    // length, the record's ID words (with their terminating zero) and the 64-byte field.
    size_t maxIdBytes = s.molIdMaxLength < 0 ? 0 : (size_t)s.molIdMaxLength;
    maxIdBytes = std::min(maxIdBytes, std::min(kIdField - 1, (size_t)s.molIdOffset * 8 - 1));

    EncodedBatch batch;
    batch.words = mallocOrThrow<uint64>(n * cfpSize);
    batch.popcount.resize(n);
    std::vector<size_t> longSmiles;
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = in.id(i);
        const std::string& smiles = in.smiles(i);
        auto where = [i]() { return "fingerprints[" + std::to_string(i) + "]: "; };
        // A NUL byte would end the stored text early (and the message text too, so it is not quoted).
        if (const void* nul = std::memchr(id.data(), '\0', id.size()))
            throw std::invalid_argument(where() + "molecule ID has a NUL character at byte " +
                                        std::to_string((const char*)nul - id.data()));
        if (id.size() > maxIdBytes)
            throw std::invalid_argument(where() + "molecule ID '" + id + "' has " + std::to_string(id.size()) +
                                        " bytes, more than the " + std::to_string(maxIdBytes) +
                                        " this database stores");
        if (const void* nul = std::memchr(smiles.data(), '\0', smiles.size()))
            throw std::invalid_argument(where() + "SMILES of molecule '" + id + "' has a NUL character at byte " +
                                        std::to_string((const char*)nul - smiles.data()));
        uint64* cfp = batch.words.get() + i * cfpSize;
        in.fingerprint(i, id, maxBits, cfp, where);
        batch.popcount[i] = cfp[s.CFPPopCountIndex];
        if (smiles.size() >= kSmilesField) longSmiles.push_back(i);
    }

    // Counting sort by popcount. It is stable, so molecules of equal popcount keep their input order, which
    // fixes the order of a bin's records (and therefore its clustering) for a given input.
    std::vector<size_t> start(maxBits + 2, 0);
    for (size_t i = 0; i < n; ++i) ++start[(size_t)batch.popcount[i] + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    batch.order.resize(n);
    for (size_t i = 0; i < n; ++i) batch.order[start[(size_t)batch.popcount[i]]++] = (uint32_t)i;

    // A SMILES too long for its field is stored empty; say so, so that the loss is not silent.
    for (size_t i : longSmiles)
        utils::err() << "Warning: SMILES of molecule '" << in.id(i) << "' has "
                  << in.smiles(i).size() << " characters, more than " << kSmilesField - 1
                  << "; it is stored empty" << std::endl;
    return batch;
}

// Fills a whole row, every byte written once: the unused ends of the two text fields and the alignment gap
// are zero, so no stale memory reaches the file.
inline void setRow(TMolData& row, const char* id, size_t idLen, int32_t popcount, uint64 fpIndex,
                   const char* smiles, size_t smilesLen) {
    if (smilesLen >= kSmilesField) smilesLen = 0;  // stored empty (reported by the encoder)
    std::memcpy(row.ID, id, idLen);
    std::memset(row.ID + idLen, 0, kIdField - idLen);
    std::memset(reinterpret_cast<char*>(&row) + offsetof(TMolData, popcount), 0,
                offsetof(TMolData, SMILES) - offsetof(TMolData, popcount));
    row.popcount = popcount;
    row.fpIndex = fpIndex;
    std::memcpy(row.SMILES, smiles, smilesLen);
    std::memset(row.SMILES + smilesLen, 0, kSmilesField - smilesLen);
}

// The rows of one save, made on a second thread while the calling thread writes the bins and then the table:
// a row needs only its molecule's texts, popcount and record position, all known before the first write, and
// the zlib streams of the table's whole chunks (moltable::zeroRunDeflate) are made there too. Pieces are made
// in order into two buffers; the caller takes piece k, appends it, and gives the buffer back for piece k + 2.
// The worker never calls into HDF5; whatever way the caller leaves, the destructor stops and joins it.
class RowPieces {
   public:
    // `fill(k, rows, streams)` writes piece k's `sizes[k]` rows and, where it can, its chunks' streams.
    template <typename Fill>
    RowPieces(std::vector<size_t> sizes, size_t maxRows, Fill fill)
        : sizes_(std::move(sizes)), ready_(sizes_.size(), false) {
        for (auto& b : buffers_) b = mallocOrThrow<TMolData>(maxRows);
        worker_ = std::thread([this, fill]() {
            for (size_t k = 0; k < sizes_.size(); ++k) {
                {
                    std::unique_lock<std::mutex> lk(m_);
                    cv_.wait(lk, [&] { return stop_ || k < given_ + 2; });
                    if (stop_) return;
                }
                std::exception_ptr error;
                try {
                    fill(k, buffers_[k % 2].get(), streams_[k % 2]);
                } catch (...) {  // a stream's growth failed: the caller rethrows it
                    error = std::current_exception();
                }
                {
                    std::lock_guard<std::mutex> lk(m_);
                    ready_[k] = true;
                    error_ = error;
                }
                cv_.notify_all();
                if (error) return;
            }
        });
    }
    RowPieces(const RowPieces&) = delete;
    RowPieces& operator=(const RowPieces&) = delete;
    ~RowPieces() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    size_t count() const { return sizes_.size(); }
    size_t size(size_t k) const { return sizes_[k]; }
    // Piece k, once made (pieces are taken in order), and the streams of its whole chunks.
    TMolData* take(size_t k, const std::vector<std::vector<unsigned char>>*& streams) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return (bool)ready_[k]; });
        if (error_) std::rethrow_exception(error_);
        streams = &streams_[k % 2];
        return buffers_[k % 2].get();
    }
    // Piece k was appended: its buffer may take piece k + 2.
    void done(size_t k) {
        {
            std::lock_guard<std::mutex> lk(m_);
            given_ = k + 1;
        }
        cv_.notify_all();
    }

   private:
    std::vector<size_t> sizes_;
    std::vector<char> ready_;
    std::unique_ptr<TMolData, FreeDeleter> buffers_[2];
    std::vector<std::vector<unsigned char>> streams_[2];
    size_t given_ = 0;  // pieces appended
    std::exception_ptr error_;  // the worker's failure, raised by take()
    bool stop_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread worker_;
};

// Writes n molecules given in sorted order (slot 0..n-1, ascending popcount word). `src` supplies
//   const uint64* record(size_t slot)   the slot's CFPSize words
//   void text(size_t slot, const char*& id, size_t& idLen, const char*& smiles, size_t& smilesLen)
// (both read only; text is called from the row thread). Each bin receives one extend-and-write; then
// "popCountArray" is replaced; then the rows are appended, made meanwhile on a second thread.
template <typename Source>
void saveSorted(FingerprintStore& s, size_t n, const Source& src) {
    if (n == 0) return;
    if (n > (size_t)INT_MAX)
        throw std::invalid_argument("at most " + std::to_string(INT_MAX) + " molecules can be saved at once");
    const size_t cfpSize = (size_t)s.CFPSize;
    auto popcountAt = [&](size_t slot) { return src.record(slot)[s.CFPPopCountIndex]; };

    // The runs of equal popcount and where their records will start in their bins.
    struct Run {
        size_t a, b;
        int q;
        utils::GroupHandle bin;
    };
    std::vector<Run> runs;
    std::vector<uint64> fpIndex(n);
    size_t longestRun = 0;
    utils::GroupHandle bins = utils::createOrOpenGroup(s.root(), s.popCountBinsName);
    for (size_t a = 0, b; a < n; a = b) {
        const uint64 word = popcountAt(a);
        for (b = a + 1; b < n && popcountAt(b) == word;) ++b;
        longestRun = std::max(longestRun, b - a);
        const int q = (int)(uint32_t)word;
        utils::GroupHandle bin = utils::createOrOpenGroup(bins.get(), names::binGroup(q));
        uint64 nextIndex = utils::sizeOfFingerPrintDatasetInH5(bin.get(), names::cfpData);
        for (size_t k = a; k < b; ++k, nextIndex += cfpSize) fpIndex[k] = nextIndex;
        runs.push_back(Run{a, b, q, std::move(bin)});
    }

    // The table's pieces: the first ends where the table's last started chunk ends, so no chunk is
    // compressed twice within one save.
    MolDataTable& table = *s.table();
    const size_t chunk = (size_t)table.chunkSize();
    const size_t pieceRows = std::min(n, kRowPieceRows);
    std::vector<size_t> pieceSizes, pieceStarts;
    std::vector<char> aligned;  // the piece starts a chunk of the table: its whole chunks are compressed ahead
    const bool direct = chunk > 0 && !utils::compactRecordStorage();
    const size_t chunkBytes = chunk * table.recordSize();
    for (size_t a = 0, rows = (size_t)table.numRecords(); a < n;) {
        size_t m = kRowPieceRows - rows % chunk;
        m = std::min(std::min(m, pieceRows), n - a);
        pieceStarts.push_back(a);
        pieceSizes.push_back(m);
        aligned.push_back(direct && rows % chunk == 0);
        a += m;
        rows += m;
    }
    RowPieces pieces(pieceSizes, pieceRows,
                     [&, chunk, chunkBytes](size_t k, TMolData* rows, std::vector<std::vector<unsigned char>>& streams) {
                         const size_t a = pieceStarts[k];
                         for (size_t i = 0; i < pieceSizes[k]; ++i) {
                             const char *id, *smiles;
                             size_t idLen, smilesLen;
                             src.text(a + i, id, idLen, smiles, smilesLen);
                             setRow(rows[i], id, idLen, (int32_t)(uint32_t)popcountAt(a + i), fpIndex[a + i],
                                    smiles, smilesLen);
                         }
                         streams.resize(aligned[k] ? pieceSizes[k] / chunk : 0);
                         for (size_t c = 0; c < streams.size(); ++c)
                             moltable::zeroRunDeflate(reinterpret_cast<const unsigned char*>(rows + c * chunk),
                                                      chunkBytes, streams[c]);
                     });

    auto buffer = mallocOrThrow<uint64>(longestRun * cfpSize);
    std::vector<int> touched;
    for (Run& run : runs) {
        for (size_t k = run.a; k < run.b; ++k)
            std::memcpy(buffer.get() + (k - run.a) * cfpSize, src.record(k), sizeof(uint64) * cfpSize);
        utils::appendFingerPrintDatasetToH5(run.bin.get(), names::cfpData, buffer.get(),
                                            (uint64)(run.b - run.a) * cfpSize, cfpSize);
        // The bin now holds records that no cluster holds: its threshold attribute goes, in the same
        // transaction, so the bin reads as "not clustered yet" (searched through its unclustered tail,
        // clustered by the next write that clusters) until a clustering pass writes the attribute again.
        // Bin 0 keeps it: records without a set bit are never clustered.
        if (run.q != 0 && utils::attributeExists(run.bin.get(), names::innerClusteringThreshold))
            utils::removeAttribute(run.bin.get(), names::innerClusteringThreshold);
        touched.push_back(run.q);
        run.bin.reset();
    }
    buffer.reset();
    bins.reset();

    for (int q : touched)
        if (std::find(s.popCounts.begin(), s.popCounts.end(), q) == s.popCounts.end()) s.popCounts.push_back(q);
    std::sort(s.popCounts.begin(), s.popCounts.end());
    utils::addDataSetToH5(s.root(), s.popCountArrayName, H5T_NATIVE_INT, s.popCounts.data(),
                          {(unsigned long)s.popCounts.size()});

    for (size_t k = 0; k < pieces.count(); ++k) {
        // The records are already in their bins: a failure here must not pass for success.
        const std::vector<std::vector<unsigned char>>* streams = nullptr;
        TMolData* rows = pieces.take(k, streams);
        if (!table.append(rows, (int)pieces.size(k), streams))
            throw std::runtime_error("cannot append rows to \"MoleculeDataTable\" of " + s.filename + " (" +
                                     std::to_string(pieceStarts[k]) + " of " + std::to_string(n) +
                                     " rows were added; all records were written to their bins)");
        pieces.done(k);
    }
}

// Sorted view of an encoded batch over the caller's input.
template <typename In>
struct BatchSource {
    const EncodedBatch& batch;
    const In& in;
    size_t cfpSize;
    const uint64* record(size_t slot) const { return batch.words.get() + (size_t)batch.order[slot] * cfpSize; }
    void text(size_t slot, const char*& id, size_t& idLen, const char*& smiles, size_t& smilesLen) const {
        const size_t i = batch.order[slot];
        id = in.id(i).data();
        idLen = in.id(i).size();
        smiles = in.smiles(i).data();
        smilesLen = in.smiles(i).size();
    }
};

// Sorted view of a record list (update pipeline).
struct RecordSource {
    const std::vector<utils::dt_mol_fp_data>& records;
    const uint64* record(size_t slot) const { return records[slot].cfp; }
    void text(size_t slot, const char*& id, size_t& idLen, const char*& smiles, size_t& smilesLen) const {
        const utils::dt_mol_fp_data& r = records[slot];
        id = r.molId;
        idLen = strnlen(r.molId, sizeof(r.molId) - 1);
        smiles = r.smiles;
        smilesLen = strnlen(r.smiles, sizeof(r.smiles) - 1);
    }
};

}  // namespace

std::string FingerprintStore::_getPopCountGroupName(int popcount) { return "popCountBin_" + std::to_string(popcount); }

void FingerprintStore::AppendFingerprints(std::vector<MolTriple> fingerprints) {
    utils::H5Lock lock;
    requireOpen("append_fingerprints");
    if (fingerprints.empty()) {
        utils::err() << "Warning: No fingerprints to append!" << std::endl;
        return;
    }
    const TripleInput in{*this, fingerprints};
    EncodedBatch batch = encodeBatch(*this, in);
    _inTransaction("append_fingerprints", [&] {
        saveSorted(*this, fingerprints.size(), BatchSource<TripleInput>{batch, in, (size_t)CFPSize});
    });
}

void FingerprintStore::AppendFingerprintWords(const std::vector<std::string>& ids, const uint64* words,
                                              const std::vector<std::string>& smiles) {
    utils::H5Lock lock;
    requireOpen("append_fingerprints");
    if (!smiles.empty() && smiles.size() != ids.size())
        throw std::invalid_argument("smiles: " + std::to_string(smiles.size()) + " SMILES for " +
                                    std::to_string(ids.size()) + " IDs");
    if (ids.empty()) {
        utils::err() << "Warning: No fingerprints to append!" << std::endl;
        return;
    }
    const WordsInput in{*this, ids, smiles, words, std::string()};
    EncodedBatch batch = encodeBatch(*this, in);
    _inTransaction("append_fingerprints", [&] {
        saveSorted(*this, ids.size(), BatchSource<WordsInput>{batch, in, (size_t)CFPSize});
    });
}

std::vector<utils::dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(const std::vector<MolTriple>& fingerprints) {
    utils::H5Lock lock;
    EncodedBatch batch = encodeBatch(*this, TripleInput{*this, fingerprints});
    const size_t n = fingerprints.size();
    std::vector<utils::dt_mol_fp_data> records;
    records.reserve(n);
    RecordListGuard guard(records);
    for (size_t slot = 0; slot < n; ++slot) {
        const size_t i = batch.order[slot];
        records.emplace_back();  // zero-filled: unused bytes of the ID and SMILES fields stay zero
        utils::dt_mol_fp_data& r = records.back();
        r.cfp = static_cast<uint64*>(malloc(sizeof(uint64) * CFPSize));
        if (r.cfp == nullptr) throw std::bad_alloc();
        std::memcpy(r.cfp, batch.words.get() + i * CFPSize, sizeof(uint64) * CFPSize);
        r.popcount = (int32_t)(uint32_t)batch.popcount[i];
        const std::string& id = std::get<0>(fingerprints[i]);
        std::memcpy(r.molId, id.data(), id.size());
        const std::string& smiles = std::get<2>(fingerprints[i]);
        if (smiles.size() < sizeof(r.smiles)) std::memcpy(r.smiles, smiles.data(), smiles.size());
    }
    std::vector<utils::dt_mol_fp_data> out;
    out.swap(records);  // the guard now holds an empty list
    return out;
}

void FingerprintStore::_saveFpMolData(std::vector<utils::dt_mol_fp_data>& records) {
    utils::H5Lock lock;
    requireOpen("append_fingerprints");
    saveSorted(*this, records.size(), RecordSource{records});
}
