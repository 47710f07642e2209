// FingerprintStore: owns one database file.
//
// File layout (all numbers native little-endian):
//   /  nine scalar attributes, written in this order after the magic number:
//      "magic-number" (vlen string "kestrel-search-892167801775531034751912048751"), "molIdMaxLength",
//      "fpSize" (fingerprint words), "CFPSize", "CFPPopCountIndex", "molIdOffset" (native int),
//      "innerClusteringThreshold" (native float), "fp_params", "info" (vlen strings)
//   /popCountArray                    native int, contiguous: every popcount that has a bin, ascending
//   /MoleculeDataTable, /MolIdIndexTable   see moltable/MolDataTable.h
//   /popCountBins/popCountBin_<n>     one group per popcount n; attribute "innerClusteringThreshold"
//       cfpData                       uint64, chunk CFPSize*1000, unlimited: the bin's records in append
//                                     order; a record vacated by an update keeps its ID words and has
//                                     zero fingerprint and popcount words
//       clusters/clusterIDs           native int 0..k-1 (readers use only its length)
//       clusters/clusterFP            uint64, chunked: k representatives (word 0 = end of member run)
//       clusters/fpArrayInCluster     uint64, chunked: the non-vacated records, grouped by cluster
//
// Record geometry: molIdOffset = (molIdMaxLength + 8) / 8, fpSize = bits / 64, CFPSize = molIdOffset +
// fpSize + 1, CFPPopCountIndex = molIdOffset + fpSize. Fixed at creation; read from the file afterwards.
//
// Threads: every public operation holds the process-wide HDF5 lock (utils::H5Lock) for its whole body, so a
// store never sees two operations at once even when Python releases the interpreter lock around clustering.
#pragma once

#include <hdf5.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../moltable/MolDataTable.h"
#include "bin_clusterer.h"
#include "../utils/compact_fp.h"
#include "../utils/file_lock.h"
#include "../utils/h5_handle.h"
#include "../utils/h5_names.h"
#include "../utils/records.h"

namespace journal {
struct JFile;
}


typedef std::tuple<std::string, std::string, std::string> MolTriple;  // (ID, fingerprint, SMILES)

// Rows of the molecule table with the fingerprint words of the records they point at (readMolecules).
struct MoleculeRows {
    std::vector<std::string> ids, smiles;
    std::vector<int32_t> popcounts;
    std::vector<uint64> words;  // ids.size() rows of fpWords words, record layout
    size_t fpWords = 0;
};

class FingerprintStore {
   public:
    FingerprintStore(const std::string& filename, int mol_id_max_chars, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float cluster_threshold,
                     const BinClustererFactory& makeClusterer = nullptr);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    // Object names, spelled once in utils/h5_names.h.
    inline static const std::string magicNumber = names::magicNumberValue;
    inline static const std::string magicNumberAttrName = names::magicNumberAttr;
    inline static const std::string clusterIDsName = names::clusterIDs;
    inline static const std::string popCountArrayName = names::popCountArray;
    inline static const std::string popCountBinsName = names::popCountBins;
    inline static const std::string clustersName = names::clusters;
    inline static const std::string clusterFPName = names::clusterFP;
    inline static const std::string fpArrayInClusterName = names::fpArrayInCluster;

    // What the file says, set when it is opened (read by the clustering and search layers, written only here).
    std::string filename;
    std::string mode;
    std::vector<int> popCounts;
    int32_t molIdMaxLength;
    uint64 fpSize;
    uint64 CFPSize;
    uint64 molIdOffset;
    uint64 CFPPopCountIndex;
    float innerClusteringThreshold;
    // The root attribute "storeId"; empty for a file written before stores had one.
    std::string storeId;
    // The root attribute "commitCount" (uint64): bumped by every transaction that changes the file, so that a
    // reader can tell a changed file; 0 for a file written before stores counted. As of the last commit.
    inline static const std::string commitCountAttrName = "commitCount";
    unsigned long long commitCount = 0;
    // Device and inode of the file as opened and locked (0 for a store that creates its file).
    unsigned long long fileDev = 0, fileIno = 0;

    // ---- what the other layers reach through the store
    // The molecule table (nullptr once the store is closed).
    MolDataTable* table() { return molDataTable.get(); }
    // The root group, for the clustering layer's writes (-1 once the store is closed).
    hid_t root() { return rootGroup.get(); }
    // The group of the bin of `popcount`, or an empty owner when the file has no such bin.
    utils::GroupHandle openBinGroup(int popcount);
    // The bins loaded by loadBins, one per popcount of popCounts (nullptr before a load): their buffers
    // are the store's to free unless an engine holds it (holdForEngine).
    utils::dt_inner_clusters_fingerprints* loadedBins() { return binRecords ? binRecords->data() : nullptr; }
    size_t loadedBinCount() const { return binRecords ? binRecords->size() : 0; }
    // Loads every bin (clustersOnly: the representatives only) without the checks of loadDataInMemory.
    bool loadBins(bool clustersOnly) { return _populateDataInMemory(clustersOnly); }
    // Called by the search engine that owns this store: the loaded data is the engine's from now on and is
    // released only by the engine, so loadDataInMemory refuses to reload it under a running search.
    void holdForEngine() { heldByEngine = true; }
    bool compactRecords() const { return compactRecords_; }

    // ---- lifecycle and root attributes
    bool magicNumberExists();
    bool setMagicNumber();
    bool setInfo(std::string info);
    std::string getFingerprintParameters();
    std::string getInfo();
    std::string getStoreId();
    int getMolIdMaxLength();
    int getFPBitsSize();
    float getInnerClusteringThreshold();
    uint64 getNumberOfMolecules();
    void performInnerClusteringAndWrite();
    void reDoInnerClusteringInMemory(float threshold);
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();
    void close();
    bool isOpen() const { return file.valid(); }
    // Throws utils::ClosedError ("... the store is closed") when the file is not open.
    void requireOpen(const char* operation) const;

    // ---- append
    void AppendFingerprints(std::vector<MolTriple> fingerprints);
    // As AppendFingerprints, with the fingerprints given as ids.size() rows of fpSize words in record layout
    // (bit j of the fingerprint is bit 63 - j % 64 of word j / 64) and the SMILES apart (empty: all empty).
    // Same checks, same file; no text is made or parsed.
    void AppendFingerprintWords(const std::vector<std::string>& ids, const uint64* words,
                                const std::vector<std::string>& smiles);

    // ---- loading
    void loadDataInMemory(bool clustersOnly);
    void initH5GroupsMappingForPopCountBins();
    uint64* getFPsForCluster(int popcount, uint64 start, uint64 end);
    // The same words into the caller's buffer of end - start words (a search reuses one buffer for all its
    // reads instead of mapping fresh pages for each).
    void getFPsForCluster(int popcount, uint64 start, uint64 end, uint64* out);
    // The words of several member runs [start, end) of one bin (ascending, not overlapping), back to back in
    // one malloc'd buffer (release with free), read with one call to the library.
    uint64* getFPsForClusterRuns(int popcount, const std::vector<std::pair<uint64, uint64>>& runs);
    void freeMemory();

    // ---- member records through a map of the file (store/member_map.cpp)
    // Where the words of a bin's "fpArrayInCluster" lie in a read-only map of the file: chunk i holds words
    // [i * chunkWords, (i + 1) * chunkWords) (the last one fewer) from chunks[i] on. A search copies records
    // from the map a block at a time instead of asking the library for them: a read through the library is a
    // system call that copies the file's pages and looks each one up, about twice the time of copying them
    // from the map once the map is made.
    struct MemberMap {
        uint64 words = 0;
        uint64 chunkWords = 0;
        std::vector<const unsigned char*> chunks;
        // Copies words [first, first + n) (inside the dataset) to out, across chunks.
        void copy(uint64 first, uint64 n, uint64* out) const;
        // The records (recordWords words each) that a search has checked and found sound, a bit each: the
        // mapped words cannot change while the map lives, so a record is checked by the first search that
        // reads it and skipped by the later ones. Any thread may mark; a record checked twice costs time only.
        bool checked(uint64 firstRecord, uint64 n) const;
        void markChecked(uint64 firstRecord, uint64 n) const;
        uint64 recordWords = 1;
        std::unique_ptr<std::atomic<uint64>[]> checkedRecords;
    };
    // The map of the member words of the bin of `popcount`; null when they must be read through the library:
    // stored in another form (filtered, unallocated or compact chunks, another byte order), a file with a
    // user block, a file no longer the one the store locked, or one that a writer of this process has had
    // open (the library may hold writes of it that the file does not have yet). While the store is open and
    // no writer of this process has the file, no writer changes it (file_lock.h), so the map stays valid
    // until close() or freeMemory().
    const MemberMap* memberMap(int popcount);

    // ---- reading molecules in table order (store/molecule_rows.cpp)
    // Rows [start, start + count) of the molecule table (fewer at its end, none past it), each with the
    // fingerprint of the record it points at. A row whose record is missing, out of place or another
    // molecule's is refused as damage (RuntimeError naming the row).
    MoleculeRows readMolecules(uint64_t start, uint64_t count);
    // The same, reading the table rows into `rowBuffer`: a caller reading the whole table slice by slice
    // passes one buffer to all its calls instead of mapping fresh pages for each slice. Without `withSmiles`
    // the SMILES are left out (`smiles` stays empty) for a caller that needs only IDs and fingerprints.
    MoleculeRows readMolecules(uint64_t start, uint64_t count, std::vector<TMolData>& rowBuffer,
                               bool withSmiles = true);

    // ---- update
    std::string getSmilesFromID(std::string id);
    void updateFingerprints(std::vector<MolTriple> fingerprints);
    // Deletes the molecules of `ids` in one transaction (store/delete.cpp); returns the IDs not stored.
    std::vector<std::string> deleteMolecules(const std::vector<std::string>& ids);

    // ---- storage form of the record datasets (store/record_storage.cpp)
    // Chooses the form for a store without molecules yet; std::invalid_argument for one that has some, or
    // that cannot write.
    void setCompactRecords(bool compact);

    // ---- one transaction over several calls (store/write_span.cpp)
    // The package's add and update run their appends, the clustering and the ID index as one transaction,
    // so a kill at any point leaves the file as it was before or after the whole add. beginWrite starts it
    // (the calls in between run inside it); endWrite(true) commits it, endWrite(false) rolls it back and
    // closes the store.
    void beginWrite(const std::string& operation);
    void endWrite(bool commit, const std::string& operation);

   private:
    std::string fpParams;
    std::string info;
    // Owned HDF5 objects. close() releases them innermost first (datasets, bin groups, the bins group, the
    // root group, the table, then the file), so nothing of ours keeps the file open after it.
    utils::FileHandle file;
    utils::GroupHandle rootGroup;
    std::unique_ptr<MolDataTable> molDataTable;
    std::unique_ptr<BinClusterer> clusterer;  // writable stores opened with a factory
    // Disk search: the bins group and, by popcount, each bin's group and its "clusters" group.
    utils::GroupHandle popCountBinsGroup;
    std::map<int, utils::GroupHandle> popCountBinGroups;
    std::map<int, utils::GroupHandle> clustersGroups;
    std::unique_ptr<utils::LoadedBins> binRecords;  // one per popcount of popCounts once loaded
    bool heldByEngine = false;  // see holdForEngine
    // "fpArrayInCluster" of each bin, opened by the first getFPsForCluster on it and kept open so that
    // the per-cluster reads of a disk search reuse the handle and its chunk cache; dropped by freeMemory.
    std::map<int, utils::DataSetHandle> memberDataSets;
    // The map of the file (made by the first memberMap) and, by popcount, each bin's chunks in it (null: read
    // through the library); dropped with memberDataSets.
    const unsigned char* mapStart_ = nullptr;
    size_t mapLength_ = 0;
    bool mapTried_ = false;
    std::map<int, std::unique_ptr<MemberMap>> memberMaps;
    bool _mapFile();
    void _unmapFile() noexcept;
    // The form this store creates record datasets in (utils::RecordStorageScope): that of the file's records
    // when it was opened, chosen with setCompactRecords while a new file holds no molecules.
    bool compactRecords_ = false;

    bool _writeRootAttributes();
    bool _populateRootAttributes();
    std::vector<utils::dt_mol_fp_data> _buildSortedMolFpData(const std::vector<MolTriple>& fingerprints);
    void _saveFpMolData(std::vector<utils::dt_mol_fp_data>& records);
    std::string _getPopCountGroupName(int popcount);
    bool _populateDataInMemory(bool clustersOnly);
    void _populateClustersInMemory(int popcount, utils::dt_inner_clusters_fingerprints* record,
                                   bool clustersOnly,
                                   bool lookForTail = true);
    void _detectRecordStorage();

    // ---- the steps of an update (store/update.cpp)
    // Phase one: the records whose IDs are stored (with their rows) and the new ones, and every bin either
    // touches; nothing is written.
    struct UpdatePlan {
        std::vector<utils::dt_mol_fp_data> modified, added;
        std::vector<TMolData> storedRows;  // the row of each of `modified`
        std::set<int> touched;
    };
    UpdatePlan _planUpdate(const std::vector<utils::dt_mol_fp_data>& records);
    // Refuses rows that point at no whole record of their bin, or two rows at one record.
    void _checkStoredRecords(const std::vector<TMolData>& storedRows);
    // Phase two for the stored molecules: their records rewritten or moved, their rows rewritten.
    void _saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>& modified, std::vector<TMolData> storedRows);
    class BinGroups;
    struct RowRewrites {
        std::vector<uint64_t> index;
        std::vector<TMolData> rows;
    };
    // Rewrites records in place or vacates them; returns, per molecule, whether it moves to another bin.
    std::vector<char> _rewriteOldRecords(const std::vector<utils::dt_mol_fp_data>& modified,
                                         const std::vector<TMolData>& storedRows, BinGroups& binGroup);
    // Appends the records of moving molecules to their new bins; returns the popcounts that had no bin.
    std::set<int> _appendMovedRecords(const std::vector<utils::dt_mol_fp_data>& modified,
                                      const std::vector<char>& moves, BinGroups& binGroup, RowRewrites& rewrites);
    void _rewriteChangedSmiles(const std::vector<utils::dt_mol_fp_data>& modified,
                               const std::vector<TMolData>& storedRows, const std::vector<char>& moves,
                               RowRewrites& rewrites);
    uint64_t _rowOfUpdated(const utils::dt_mol_fp_data& r);

    // Crash safety (utils/journal_vfd.h, utils/file_lock.h): the file is opened through the journaling
    // driver and locked for as long as the store is open. Every call that changes the file runs its writes
    // as one transaction (_inTransaction): on return they are flushed and synced; on any failure the file is
    // rolled back to its state before the call and the store closes itself, because the library's in-memory
    // state then no longer matches the file (the call raises RuntimeError saying so).
    std::unique_ptr<filelock::FileLock> fileLock_;
    journal::JFile* journal_ = nullptr;
    int txnDepth_ = 0;
    std::string tempName_;  // mode "w": the new file is built under this name and renamed into place
    std::string realPath_;  // the file's real absolute path (links and relative names resolved at open)
    static std::string _resolveRealPath(const std::string& name);
    void _openFile(bool create, bool writable);
    void _recoverHotJournal(bool writable);
    void _publishCreated();
    // count: a transaction that wrote bumps "commitCount" (not the library's own writes while it opens a file).
    void _commit(bool count = true);
    // Inside a transaction that wrote: writes "commitCount" + 1 (store/write_span.cpp) and returns it.
    unsigned long long _bumpCommitCount();
    void _updateFingerprints(std::vector<MolTriple>& fingerprints);
    void _inTransaction(const char* operation, const std::function<void()>& body);
    [[noreturn]] void _abandon(const std::string& operation, std::exception_ptr cause);

    hid_t _memberDataSet(int popcount);
    void _releaseEverything();  // close() plus every owned member; used by the destructor and failed ctors
    void _closeHandles() noexcept;
    // Refuses a file whose root attributes or popcount list cannot be trusted (mode "r" and "a").
    void _checkFileLayout();
};
