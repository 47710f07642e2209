// Loading the clustered bins into memory, the on-demand member reads of the disk search, and their release.
//
// Loading is where the file's cluster data is checked once, so that the searches can trust it without a
// bound check in their inner loops: the record geometry, the popcount list, and for every clustered bin
// the sizes of "clusterFP" and "fpArrayInCluster" and the member-run ends held in word 0 of the
// representatives. A file that fails raises a runtime error naming the bin and what is wrong, and asks for
// the file to be rebuilt; nothing that was loaded before the failure is kept half-built.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/h5_access.h"
#include "../utils/h5_checks.h"
#include "../utils/h5_names.h"
#include "FingerprintStore.h"

namespace {

[[noreturn]] void missingPath(const std::string& name) { throw std::runtime_error(names::missingPathMessage(name)); }

[[noreturn]] void inconsistent(const std::string& where, const std::string& detail) {
    throw std::runtime_error(names::inconsistentMessage(where, detail));
}

// A bin record under construction: owns its buffers until it is handed over.
struct RecordGuard {
    utils::dt_inner_clusters_fingerprints r{};
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;
    RecordGuard() = default;
    ~RecordGuard() { utils::free_dt_inner_clusters_fingerprints(r); }
    utils::dt_inner_clusters_fingerprints release() {
        utils::dt_inner_clusters_fingerprints out = r;
        r = utils::dt_inner_clusters_fingerprints{};
        return out;
    }
};

// The member dataset of a bin, for the disk search's reads of a few clusters at a time: without a chunk cache
// the library reads just the selected words, where a cached read would fetch each whole chunk (1,000
// records) to use a cluster or two of it. A filtered (compressed: the compact form, or a file another writer
// made) dataset is the exception: every read inflates whole chunks and a search's reads are spread over the
// bin, so its cache holds the whole bin, up to 4 MiB of it.
utils::PropListHandle chunkCache(size_t slots, size_t bytes) {
    utils::PropListHandle access = utils::newPropList(H5P_DATASET_ACCESS);
    utils::checked(H5Pset_chunk_cache(access.get(), slots, bytes, 1.0), "DSetAccPropList::setChunkCache",
                   "H5Pset_chunk_cache failed");
    return access;
}

utils::DataSetHandle openMemberDataSet(hid_t clusters, const std::string& name) {
    utils::DataSetHandle members = utils::openDataSet(clusters, name, chunkCache(0, 0).get());
    const utils::PropListHandle create = utils::owned<utils::PropListHandle>(
        H5Dget_create_plist(members.get()), "DataSet::getCreatePlist", "H5Dget_create_plist failed");
    if (utils::checked(H5Pget_nfilters(create.get()), "DSetCreatPropList::getNfilters",
                       "H5Pget_nfilters returns negative number of filters") == 0)
        return members;
    const hsize_t length = utils::spaceLength(utils::dataSpaceOf(members.get()).get());
    members.reset();
    const size_t bytes = (size_t)std::min<hsize_t>(length * sizeof(uint64), 4u << 20);
    const utils::PropListHandle cached = chunkCache(1031, std::max<size_t>(bytes, utils::kCompactChunkBytes));
    return utils::openDataSet(clusters, name, cached.get());
}

uint64 popcountOf(const uint64* words, uint64 n) {
    uint64 bits = 0;
    for (uint64 i = 0; i < n; ++i) bits += (uint64)__builtin_popcountll(words[i]);
    return bits;
}

uint64* allocWords(uint64 n, const std::string& what) {
    // malloc(0) may return null; a one-word buffer keeps "null" meaning "not loaded".
    void* p = std::malloc(sizeof(uint64) * (n == 0 ? 1 : n));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint64*>(p);
}

// Records of a bin that no cluster holds: the unclustered tail, searched flat.
//
// Clustering takes every live record of a bin's "cfpData" (live: popcount word not 0; an update vacates a
// record by zeroing it), an append adds records at the end of "cfpData" and removes the bin's threshold
// attribute, and an update clusters every bin it touches within its own transaction. So a bin's clusters hold
// its first M live records (M: the records in "fpArrayInCluster"), and the live records after those are the
// tail. The states:
//   - "fpArrayInCluster" holds as many words as "cfpData": fully clustered; nothing is read (the normal case);
//   - otherwise the live records are counted (one read of "cfpData"): exactly M live records is a clustered
//     bin with records vacated by updates; more than M is a bin appended to since its clustering (by a
//     caller that clusters later, or a write killed between its append and its clustering), and the records
//     past the M-th live one are the tail; a bin with no "clusters" group and no threshold attribute was
//     never clustered and all its live records are the tail;
//   - fewer live records than members, or a "clusters" group missing from a bin that carries the threshold
//     attribute and holds live records, is a broken file;
//   - a bin without "cfpData" has no tail (what its clusters hold is checked elsewhere).
// Every tail record must have the bin's popcount. Returns the tail's records, back to back.
std::vector<uint64> unclusteredTail(hid_t bin, const std::string& binName, int popcount, bool hasClusters,
                                    uint64 memberWords, uint64 CFPSize, uint64 molIdOffset, uint64 fpSize) {
    std::vector<uint64> tail;
    if (!utils::linkExists(bin, names::cfpData)) return tail;
    const uint64 total = utils::sizeOfFingerPrintDatasetInH5(bin, names::cfpData);
    if (hasClusters && total == memberWords) return tail;
    if (total % CFPSize != 0)
        inconsistent(binName, "\"" + std::string(names::cfpData) + "\" holds " + std::to_string(total) +
                                  " words, not whole records of " + std::to_string(CFPSize));
    const uint64 members = memberWords / CFPSize;
    const uint64 popIndex = CFPSize - 1;
    const uint64 chunkWords = 1000 * CFPSize;
    std::vector<uint64> buffer((size_t)std::min(total, chunkWords));
    uint64 live = 0;
    for (uint64 position = 0; position < total;) {
        const uint64 words = std::min(total - position, chunkWords);
        utils::getFingerprintFromIndex(bin, names::cfpData, position, words, buffer.data());
        for (uint64 off = 0; off < words; off += CFPSize) {
            const uint64* rec = buffer.data() + off;
            if (rec[popIndex] == 0) continue;
            if (++live <= members) continue;
            if (rec[popIndex] != (uint64)popcount || popcountOf(rec + molIdOffset, fpSize) != (uint64)popcount)
                inconsistent(binName, "record at word " + std::to_string(position + off) + " of \"" +
                                          names::cfpData + "\" has popcount word " + std::to_string(rec[popIndex]) +
                                          " and " + std::to_string(popcountOf(rec + molIdOffset, fpSize)) + " bits");
            tail.insert(tail.end(), rec, rec + CFPSize);
        }
        position += words;
    }
    if (live < members)
        inconsistent(binName, "its clusters hold " + std::to_string(members) + " records but \"" + names::cfpData +
                                  "\" holds " + std::to_string(live));
    if (!hasClusters && !tail.empty() && utils::attributeExists(bin, names::innerClusteringThreshold))
        inconsistent(binName, "it was clustered (it carries \"" + std::string(names::innerClusteringThreshold) +
                                  "\") but its \"" + names::clusters + "\" group is missing");
    return tail;
}

// The words of a record: ID words, fingerprint words, then the popcount word.
struct RecordGeometry {
    uint64 CFPSize, molIdOffset, fpSize;
    uint64 popIndex() const { return CFPSize - 1; }
};

utils::GroupHandle openBin(hid_t root, const std::string& binName) {
    if (!utils::linkExists(root, FingerprintStore::popCountBinsName)) missingPath(FingerprintStore::popCountBinsName);
    const utils::GroupHandle bins = utils::createOrOpenGroup(root, FingerprintStore::popCountBinsName);
    if (!utils::linkExists(bins.get(), binName)) missingPath(binName);
    return utils::createOrOpenGroup(bins.get(), binName);
}

// Member runs: cluster j covers words [end(j-1), end(j)) of "fpArrayInCluster" (end(j) is word 0 of
// representative j); every run holds at least one whole record and the last one ends at the end of the
// dataset, which holds memberWords words.
void checkRunEnds(const uint64* reps, uint64 k, uint64 memberWords, uint64 CFPSize, const std::string& binName) {
    uint64 prev = 0;
    for (uint64 j = 0; j < k; ++j) {
        const uint64 end = reps[j * CFPSize];
        if (end <= prev || end % CFPSize != 0 || end > memberWords)
            inconsistent(binName, "cluster " + std::to_string(j) + " ends at word " + std::to_string(end) +
                                      " (previous end " + std::to_string(prev) + ", \"" +
                                      FingerprintStore::fpArrayInClusterName + "\" holds " +
                                      std::to_string(memberWords) + " words, records of " + std::to_string(CFPSize) +
                                      ")");
        prev = end;
    }
    if (prev != memberWords)
        inconsistent(binName, "the member runs end at word " + std::to_string(prev) + " but \"" +
                                  FingerprintStore::fpArrayInClusterName + "\" holds " + std::to_string(memberWords) +
                                  " words");
}

// A representative is the OR of its members: its popcount word counts its fingerprint bits and is at least
// the bin's. The search prunes whole clusters by it, so a damaged one would hide members.
void checkRepresentatives(const uint64* reps, uint64 k, int popcount, const RecordGeometry& g,
                          const std::string& binName) {
    for (uint64 j = 0; j < k; ++j) {
        const uint64* rep = reps + j * g.CFPSize;
        const uint64 bits = popcountOf(rep + g.molIdOffset, g.fpSize);
        if (bits != rep[g.popIndex()] || rep[g.popIndex()] < (uint64)popcount)
            inconsistent(binName, "representative " + std::to_string(j) + " of \"" + FingerprintStore::clusterFPName +
                                      "\" has popcount word " + std::to_string(rep[g.popIndex()]) + " for " +
                                      std::to_string(bits) + " bits");
    }
}

// Scores index the reciprocal table with the members' popcount words; each member's bits must be its
// popcount and lie inside its cluster's representative. The run ends were checked (checkRunEnds).
void checkMembers(const uint64* members, uint64 n, const uint64* reps, int popcount, const RecordGeometry& g,
                  const std::string& binName) {
    uint64 j = 0;
    for (uint64 r = 0; r < n; ++r) {
        while (r * g.CFPSize >= reps[j * g.CFPSize]) ++j;  // run ends ascend and end at the last member
        const uint64* member = members + r * g.CFPSize;
        const uint64* rep = reps + j * g.CFPSize;
        if (member[g.popIndex()] != (uint64)popcount || popcountOf(member + g.molIdOffset, g.fpSize) != (uint64)popcount)
            inconsistent(binName, "member record " + std::to_string(r) + " has popcount " +
                                      std::to_string(member[g.popIndex()]) + " and " +
                                      std::to_string(popcountOf(member + g.molIdOffset, g.fpSize)) + " bits");
        for (uint64 w = g.molIdOffset; w < g.popIndex(); ++w)
            if (member[w] & ~rep[w])
                inconsistent(binName, "member record " + std::to_string(r) + " has bits outside its cluster " +
                                          std::to_string(j) + "'s representative");
    }
}

// The clusters of a clustered bin into `r`: the representatives always, the members unless clustersOnly;
// both checked against each other before anything relies on them.
void loadClusters(hid_t bin, const std::string& binName, const RecordGeometry& g, bool clustersOnly,
                  utils::dt_inner_clusters_fingerprints& r) {
    const utils::GroupHandle clusters = utils::createOrOpenGroup(bin, FingerprintStore::clustersName);
    std::vector<int> ids;
    if (!utils::readDataSetFromH5<int>(clusters.get(), FingerprintStore::clusterIDsName, ids))
        missingPath(FingerprintStore::clusterIDsName);
    r.numClusters = ids.size();
    const uint64 k = r.numClusters;
    const std::string& repsName = FingerprintStore::clusterFPName;
    const std::string& membersName = FingerprintStore::fpArrayInClusterName;
    const bool hasReps = utils::linkExists(clusters.get(), repsName);
    const bool hasMembers = utils::linkExists(clusters.get(), membersName);
    if (!hasReps || !hasMembers) {
        // Without both datasets the clusters cannot be searched; a record that claimed them would send the
        // search into buffers that do not exist.
        if (k > 0)
            inconsistent(binName, std::to_string(k) + " clusters are listed but \"" +
                                      (hasReps ? membersName : repsName) + "\" is missing");
        return;
    }
    const uint64 repWords = utils::sizeOfFingerPrintDatasetInH5(clusters.get(), repsName);
    if (repWords != k * g.CFPSize)
        inconsistent(binName, "\"" + repsName + "\" holds " + std::to_string(repWords) + " words, not " +
                                  std::to_string(k) + " clusters x " + std::to_string(g.CFPSize) + " words");
    const uint64 memberWords = utils::sizeOfFingerPrintDatasetInH5(clusters.get(), membersName);
    r.clusterFP = allocWords(repWords, repsName);
    utils::getFingerprintFromIndex(clusters.get(), repsName, 0, repWords, r.clusterFP);
    checkRunEnds(r.clusterFP, k, memberWords, g.CFPSize, binName);
    r.numFPs = memberWords / g.CFPSize;
    checkRepresentatives(r.clusterFP, k, r.popCount, g, binName);
    if (clustersOnly) return;
    r.fpArray = allocWords(memberWords, membersName);
    utils::getFingerprintFromIndex(clusters.get(), membersName, 0, memberWords, r.fpArray);
    checkMembers(r.fpArray, r.numFPs, r.clusterFP, r.popCount, g, binName);
}

// The unclustered tail after the members of `r` (after none when clustersOnly), counted in numUnclustered and,
// when the members are kept, in numFPs: the searches scan it flat.
void appendTail(const std::vector<uint64>& tail, uint64 CFPSize, bool clustersOnly,
                utils::dt_inner_clusters_fingerprints& r) {
    if (tail.empty()) return;
    r.numUnclustered = tail.size() / CFPSize;
    const uint64 kept = clustersOnly ? 0 : r.numFPs * CFPSize;
    uint64* grown = static_cast<uint64*>(std::realloc(r.fpArray, sizeof(uint64) * (kept + tail.size())));
    if (grown == nullptr) throw std::bad_alloc();
    r.fpArray = grown;
    std::memcpy(r.fpArray + kept, tail.data(), tail.size() * sizeof(uint64));
    if (!clustersOnly) r.numFPs += r.numUnclustered;
}

}  // namespace

void FingerprintStore::loadDataInMemory(bool clustersOnly) {
    utils::H5Lock lock;
    if (heldByEngine)
        throw std::runtime_error(
            "load_data_in_memory: this store belongs to a search engine, which manages its loaded data; "
            "open a separate FingerprintStore to load data yourself");
    if (mode != "r") return;
    _populateDataInMemory(clustersOnly);
}

bool FingerprintStore::_populateDataInMemory(bool clustersOnly) {
    utils::H5Lock lock;
    requireOpen("load_data_in_memory");

    // The searches address every record through these numbers; a file whose attributes disagree would
    // make them read the wrong words or outside a buffer.
    if (molIdOffset < 1 || fpSize < 1 || fpSize > (uint64(1) << 24) || CFPSize != molIdOffset + fpSize + 1 ||
        CFPPopCountIndex != CFPSize - 1)
        inconsistent("the root attributes",
                     "record geometry molIdOffset " + std::to_string(molIdOffset) + ", fpSize " +
                         std::to_string(fpSize) + ", CFPSize " + std::to_string(CFPSize) + ", CFPPopCountIndex " +
                         std::to_string(CFPPopCountIndex) +
                         " does not satisfy CFPSize = molIdOffset + fpSize + 1 = CFPPopCountIndex + 1 with "
                         "molIdOffset >= 1 and fpSize >= 1");
    const long long maxPop = (long long)(64 * fpSize);
    for (size_t i = 0; i < popCounts.size(); ++i) {
        if (popCounts[i] < 0 || popCounts[i] > maxPop)
            inconsistent(popCountArrayName, "popcount " + std::to_string(popCounts[i]) + " is outside 0.." +
                                                std::to_string(maxPop));
        if (i > 0 && popCounts[i] <= popCounts[i - 1])
            inconsistent(popCountArrayName, "popcounts are not strictly ascending at position " + std::to_string(i));
    }

    // A second load replaces the first.
    freeMemory();

    if (!utils::linkExists(rootGroup.get(), popCountBinsName)) missingPath(popCountBinsName);
    const utils::GroupHandle bins = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);

    const size_t n = popCounts.size();
    binRecords = std::make_unique<utils::LoadedBins>(n);
    // Every row of the table is a live record of its bin (or a record of bin 0, never clustered), and a
    // bin's clusters hold at most its live records. So when the clusters hold as many records as the table
    // has rows outside bin 0, every bin is fully clustered and no bin's "cfpData" needs a look: a store that
    // was clustered after its last append loads without reading any record.
    uint64 clustered = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::string name = _getPopCountGroupName(popCounts[i]);
        if (!utils::linkExists(bins.get(), name)) missingPath(name);
        const utils::GroupHandle bin = utils::createOrOpenGroup(bins.get(), name);
        if (popCounts[i] == 0) {
            if (utils::linkExists(bin.get(), names::cfpData))
                clustered += utils::sizeOfFingerPrintDatasetInH5(bin.get(), names::cfpData) / CFPSize;
        } else if (utils::linkExists(bin.get(), clustersName)) {
            const utils::GroupHandle clusters = utils::createOrOpenGroup(bin.get(), clustersName);
            if (utils::linkExists(clusters.get(), fpArrayInClusterName))
                clustered += utils::sizeOfFingerPrintDatasetInH5(clusters.get(), fpArrayInClusterName) / CFPSize;
        }
    }
    const bool lookForTails = molDataTable == nullptr || clustered != (uint64)molDataTable->numRecords();
    for (size_t i = 0; i < n; ++i)
        _populateClustersInMemory(popCounts[i], binRecords->data() + i, clustersOnly, lookForTails);
    return true;
}

void FingerprintStore::_populateClustersInMemory(int popcount, utils::dt_inner_clusters_fingerprints* record,
                                                 bool clustersOnly, bool lookForTail) {
    utils::H5Lock lock;
    requireOpen("load_data_in_memory");
    const std::string binName = _getPopCountGroupName(popcount);
    const utils::GroupHandle bin = openBin(rootGroup.get(), binName);
    const RecordGeometry geometry{CFPSize, molIdOffset, fpSize};
    RecordGuard loaded;
    loaded.r.popCount = popcount;
    // A bin never clustered is searched through its records alone (its tail).
    const bool clustered = utils::linkExists(bin.get(), clustersName);
    if (clustered) loadClusters(bin.get(), binName, geometry, clustersOnly, loaded.r);
    // Records appended since the bin was clustered; nothing is read when there are none.
    if (lookForTail)
        appendTail(unclusteredTail(bin.get(), binName, popcount, clustered, loaded.r.numFPs * CFPSize, CFPSize,
                                   molIdOffset, fpSize),
                   CFPSize, clustersOnly, loaded.r);
    utils::free_dt_inner_clusters_fingerprints(*record);
    *record = loaded.release();
}

void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    utils::H5Lock lock;
    requireOpen("load_data_in_memory");
    if (!utils::linkExists(rootGroup.get(), popCountBinsName)) missingPath(popCountBinsName);
    if (!popCountBinsGroup) popCountBinsGroup = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
    for (int p : popCounts) {
        const std::string name = _getPopCountGroupName(p);
        if (!utils::linkExists(popCountBinsGroup.get(), name)) missingPath(name);
        auto binIt = popCountBinGroups.find(p);
        if (binIt == popCountBinGroups.end())
            binIt = popCountBinGroups.emplace(p, utils::createOrOpenGroup(popCountBinsGroup.get(), name)).first;
        if (clustersGroups.count(p) == 0 && utils::linkExists(binIt->second.get(), clustersName))
            clustersGroups.emplace(p, utils::createOrOpenGroup(binIt->second.get(), clustersName));
    }
}

// A bin's member dataset, opened at its first disk read and kept until close().
hid_t FingerprintStore::_memberDataSet(int popcount) {
    auto it = memberDataSets.find(popcount);
    if (it == memberDataSets.end()) {
        auto group = clustersGroups.find(popcount);
        if (group == clustersGroups.end())
            throw std::runtime_error("getFPsForCluster: " + _getPopCountGroupName(popcount) + " has no open \"" +
                                     clustersName + "\" group");
        if (!utils::linkExists(group->second.get(), fpArrayInClusterName)) missingPath(fpArrayInClusterName);
        utils::DataSetHandle members = openMemberDataSet(group->second.get(), fpArrayInClusterName);
        utils::checkedLength(members.get(), utils::Elements::UInt64);  // loading checked it; the file may have changed
        it = memberDataSets.emplace(popcount, std::move(members)).first;
    }
    return it->second.get();
}

uint64* FingerprintStore::getFPsForCluster(int popcount, uint64 start, uint64 end) {
    if (end < start)
        throw std::invalid_argument("getFPsForCluster: end " + std::to_string(end) + " is before start " +
                                    std::to_string(start));
    std::unique_ptr<uint64, decltype(&std::free)> buffer(allocWords(end - start, fpArrayInClusterName), &std::free);
    getFPsForCluster(popcount, start, end, buffer.get());
    return buffer.release();
}

void FingerprintStore::getFPsForCluster(int popcount, uint64 start, uint64 end, uint64* out) {
    utils::H5Lock lock;
    requireOpen("getFPsForCluster");
    if (end < start)
        throw std::invalid_argument("getFPsForCluster: end " + std::to_string(end) + " is before start " +
                                    std::to_string(start));
    const hid_t members = _memberDataSet(popcount);
    const uint64 n = end - start;
    if (n > 0) {
        const utils::DataSpaceHandle fileSpace = utils::dataSpaceOf(members);
        const hsize_t length = utils::spaceLength(fileSpace.get());
        if (end > length)
            throw std::runtime_error("getFPsForCluster: words " + std::to_string(start) + ".." + std::to_string(end) +
                                     " are outside \"" + fpArrayInClusterName + "\" of " +
                                     _getPopCountGroupName(popcount) + " (" + std::to_string(length) + " words)");
        utils::selectWords(fileSpace.get(), H5S_SELECT_SET, start, n);
        utils::readWords(members, fileSpace.get(), n, out);
    }
}

uint64* FingerprintStore::getFPsForClusterRuns(int popcount, const std::vector<std::pair<uint64, uint64>>& runs) {
    utils::H5Lock lock;
    requireOpen("getFPsForCluster");
    if (runs.size() == 1) return getFPsForCluster(popcount, runs[0].first, runs[0].second);
    uint64 total = 0, prevEnd = 0;
    for (const auto& r : runs) {
        if (r.second < r.first || r.first < prevEnd)
            throw std::invalid_argument("getFPsForClusterRuns: runs must ascend without overlapping (run " +
                                        std::to_string(r.first) + ".." + std::to_string(r.second) + ")");
        total += r.second - r.first;
        prevEnd = r.second;
    }
    const hid_t members = _memberDataSet(popcount);
    std::unique_ptr<uint64, decltype(&std::free)> buffer(allocWords(total, fpArrayInClusterName), &std::free);
    if (total > 0) {
        const utils::DataSpaceHandle fileSpace = utils::dataSpaceOf(members);
        const hsize_t length = utils::spaceLength(fileSpace.get());
        if (prevEnd > length)
            throw std::runtime_error("getFPsForCluster: words up to " + std::to_string(prevEnd) + " are outside \"" +
                                     fpArrayInClusterName + "\" of " + _getPopCountGroupName(popcount) + " (" +
                                     std::to_string(length) + " words)");
        utils::checked(H5Sselect_none(fileSpace.get()), "DataSpace::selectNone", "H5Sselect_none failed");
        for (const auto& r : runs)
            if (r.second != r.first) utils::selectWords(fileSpace.get(), H5S_SELECT_OR, r.first, r.second - r.first);
        utils::readWords(members, fileSpace.get(), total, buffer.get());
    }
    return buffer.release();
}

void FingerprintStore::freeMemory() {
    utils::H5Lock lock;
    // A handle already closed with the file (close() closes every open object) is skipped by the
    // library's own validity check when it is destroyed here.
    memberDataSets.clear();
    _unmapFile();
    binRecords.reset();
}
