// The append pipeline: triples (ID, fingerprint text, SMILES) become compact records, grouped by popcount so
// that every bin receives one extend-and-write per append, then one molecule-table row per molecule.
//
// Every input is checked and encoded before the first write, so a bad triple anywhere in the list leaves
// the file as it was.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>

#include "../utils/h5_access.h"
#include "FingerprintStore.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// Owns the records of a list until it is handed over (release) or dropped by an exception.
struct RecordListGuard {
    std::vector<utils::dt_mol_fp_data>& list;
    explicit RecordListGuard(std::vector<utils::dt_mol_fp_data>& l) : list(l) {}
    ~RecordListGuard() { utils::free_mol_fp_data_list(list); }
};

const size_t kMaxSmilesChars = sizeof(((utils::dt_mol_fp_data*)nullptr)->smiles) - 1;  // 1023
const size_t kMaxIdField = sizeof(((utils::dt_mol_fp_data*)nullptr)->molId) - 1;       // 63

}  // namespace

std::string FingerprintStore::_getPopCountGroupName(int popcount) { return "popCountBin_" + std::to_string(popcount); }

void FingerprintStore::AppendFingerprints(std::vector<MolTriple> fingerprints) {
    utils::H5Lock lock;
    requireOpen("append_fingerprints");
    if (fingerprints.empty()) {
        std::cerr << "Warning: No fingerprints to append!" << std::endl;
        return;
    }
    std::vector<utils::dt_mol_fp_data> records = _buildSortedMolFpData(fingerprints);
    RecordListGuard guard(records);
    // The input texts are no longer needed: give their memory back before the rows are built.
    std::vector<MolTriple>().swap(fingerprints);
    _saveFpMolData(records);
}

std::vector<utils::dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(const std::vector<MolTriple>& fingerprints) {
    utils::H5Lock lock;
    if (fingerprints.size() > (size_t)INT_MAX)
        throw std::invalid_argument("fingerprints: at most " + std::to_string(INT_MAX) +
                                    " molecules can be added in one call, got " + std::to_string(fingerprints.size()));
    if (molIdOffset < 1 || fpSize < 1 || CFPSize != molIdOffset + fpSize + 1)
        throw std::runtime_error("cannot encode fingerprints: the store " + filename +
                                 " has no valid record geometry (is it a database file?)");
    const size_t n = fingerprints.size();
    const size_t maxBits = (size_t)(64 * fpSize);
    // An ID must come back from the record and the table exactly as given: it has to fit the declared
    // length, the record's ID words (with their terminating zero) and the 64-byte field.
    size_t maxIdBytes = molIdMaxLength < 0 ? 0 : (size_t)molIdMaxLength;
    maxIdBytes = std::min(maxIdBytes, std::min(kMaxIdField, (size_t)molIdOffset * 8 - 1));

    // Pass 1: check and encode every molecule; nothing is written to the file here.
    std::unique_ptr<uint64, FreeDeleter> words(static_cast<uint64*>(malloc(sizeof(uint64) * CFPSize * (n ? n : 1))));
    if (!words) throw std::bad_alloc();
    std::vector<uint64> popcountOf(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = std::get<0>(fingerprints[i]);
        const std::string& fp = std::get<1>(fingerprints[i]);
        const std::string& smiles = std::get<2>(fingerprints[i]);
        // A NUL byte would end the stored text early (and the message text too, so it is not quoted).
        if (const void* nul = std::memchr(id.data(), '\0', id.size()))
            throw std::invalid_argument("fingerprints[" + std::to_string(i) + "]: molecule ID has a NUL character at byte " +
                                        std::to_string((const char*)nul - id.data()));
        if (id.size() > maxIdBytes)
            throw std::invalid_argument("fingerprints[" + std::to_string(i) + "]: molecule ID '" + id + "' has " +
                                        std::to_string(id.size()) + " bytes, more than the " +
                                        std::to_string(maxIdBytes) + " this database stores");
        if (const void* nul = std::memchr(smiles.data(), '\0', smiles.size()))
            throw std::invalid_argument("fingerprints[" + std::to_string(i) + "]: SMILES of molecule '" + id +
                                        "' has a NUL character at byte " +
                                        std::to_string((const char*)nul - smiles.data()));
        if (fp.size() > maxBits)
            throw std::invalid_argument("fingerprints[" + std::to_string(i) + "]: fingerprint of molecule '" + id +
                                        "' has " + std::to_string(fp.size()) + " characters, more than the " +
                                        std::to_string(maxBits) + " bits of a fingerprint in this database");
        uint64* cfp = words.get() + i * CFPSize;
        // Rejects a character other than '0'/'1' with its position.
        utils::BitStrToCompactFPArray(fp, id, cfp, (int)molIdOffset, (int)CFPSize);
        popcountOf[i] = cfp[CFPPopCountIndex];
    }

    // Pass 2: counting sort by popcount. It is stable, so molecules of equal popcount keep their input order,
    // which fixes the order of a bin's records (and therefore its clustering) for a given input. Records are
    // placed straight into their sorted slot: moving 1.1 KB records through a comparison sort costs far more.
    std::vector<size_t> start((size_t)maxBits + 2, 0);
    for (size_t i = 0; i < n; ++i) ++start[(size_t)popcountOf[i] + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[start[(size_t)popcountOf[i]]++] = i;

    std::vector<utils::dt_mol_fp_data> records;
    records.reserve(n);
    RecordListGuard guard(records);
    std::vector<size_t> longSmiles;
    for (size_t slot = 0; slot < n; ++slot) {
        const size_t i = order[slot];
        records.emplace_back();  // zero-filled: unused bytes of the ID and SMILES fields stay zero
        utils::dt_mol_fp_data& r = records.back();
        r.cfp = static_cast<uint64*>(malloc(sizeof(uint64) * CFPSize));
        if (r.cfp == nullptr) throw std::bad_alloc();
        std::memcpy(r.cfp, words.get() + i * CFPSize, sizeof(uint64) * CFPSize);
        r.popcount = (int32_t)(uint32_t)popcountOf[i];
        const std::string& id = std::get<0>(fingerprints[i]);
        std::memcpy(r.molId, id.data(), id.size());
        const std::string& smiles = std::get<2>(fingerprints[i]);
        if (smiles.size() <= kMaxSmilesChars)
            std::memcpy(r.smiles, smiles.data(), smiles.size());
        else
            longSmiles.push_back(i);
    }
    // A SMILES too long for its field is stored empty; say so, so that the loss is not silent.
    for (size_t i : longSmiles)
        std::cerr << "Warning: SMILES of molecule '" << std::get<0>(fingerprints[i]) << "' has "
                  << std::get<2>(fingerprints[i]).size() << " characters, more than " << kMaxSmilesChars
                  << "; it is stored empty" << std::endl;
    std::vector<utils::dt_mol_fp_data> out;
    out.swap(records);  // the guard now holds an empty list
    return out;
}

void FingerprintStore::_saveFpMolData(std::vector<utils::dt_mol_fp_data>& records) {
    utils::H5Lock lock;
    requireOpen("append_fingerprints");
    if (records.empty()) return;
    const size_t n = records.size();
    if (n > (size_t)INT_MAX)
        throw std::invalid_argument("at most " + std::to_string(INT_MAX) + " molecules can be saved at once");

    std::unique_ptr<TMolData, FreeDeleter> rows(static_cast<TMolData*>(calloc(n, sizeof(TMolData))));
    if (!rows) throw std::bad_alloc();
    // One contiguous buffer for the words of the largest run of equal popcount, reused for every bin.
    size_t longestRun = 0;
    for (size_t a = 0, b; a < n; a = b) {
        for (b = a + 1; b < n && records[b].cfp[CFPPopCountIndex] == records[a].cfp[CFPPopCountIndex];) ++b;
        longestRun = std::max(longestRun, b - a);
    }
    std::unique_ptr<uint64, FreeDeleter> buffer(static_cast<uint64*>(malloc(sizeof(uint64) * CFPSize * longestRun)));
    if (!buffer) throw std::bad_alloc();

    std::unique_ptr<H5::Group> bins(utils::createOrOpenGroup(rootGroup, popCountBinsName));
    std::vector<int> touched;
    for (size_t a = 0, b; a < n; a = b) {
        const uint64 word = records[a].cfp[CFPPopCountIndex];
        for (b = a + 1; b < n && records[b].cfp[CFPPopCountIndex] == word;) ++b;
        const int q = (int)(uint32_t)word;
        std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(bins.get(), _getPopCountGroupName(q)));
        uint64 nextIndex = utils::sizeOfFingerPrintDatasetInH5(bin.get(), "cfpData");
        for (size_t k = a; k < b; ++k) {
            const utils::dt_mol_fp_data& r = records[k];
            std::memcpy(buffer.get() + (k - a) * CFPSize, r.cfp, sizeof(uint64) * CFPSize);
            TMolData& row = rows.get()[k];
            std::memcpy(row.ID, r.molId, sizeof(row.ID));
            std::memcpy(row.SMILES, r.smiles, sizeof(row.SMILES));
            row.popcount = r.popcount;
            row.fpIndex = nextIndex;
            nextIndex += CFPSize;
        }
        utils::appendFingerPrintDatasetToH5(bin.get(), "cfpData", buffer.get(), (uint64)(b - a) * CFPSize, CFPSize);
        touched.push_back(q);
    }
    buffer.reset();
    bins.reset();

    for (int q : touched)
        if (std::find(popCounts.begin(), popCounts.end(), q) == popCounts.end()) popCounts.push_back(q);
    std::sort(popCounts.begin(), popCounts.end());
    utils::addDataSetToH5(rootGroup, popCountArrayName, H5::PredType::NATIVE_INT, popCounts.data(),
                          {(unsigned long)popCounts.size()});

    // The records are already in their bins: a failure here must not pass for success.
    if (!molDataTable->append(rows.get(), (int)n))
        throw std::runtime_error("cannot append " + std::to_string(n) + " rows to \"MoleculeDataTable\" of " +
                                 filename + " (the records were written to their bins)");
}
