// The clustering agent: mode check, the three drivers that decide which bins are clustered, and the
// running of the per-bin passes, on the calling thread or on a pool of threads.
#include "InnerClusteringAgent.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "../store/FingerprintStore.h"
#include "../utils/exceptions.h"
#include "../utils/h5_access.h"
#include "../utils/h5_names.h"
#include "../utils/output.h"
#include "bin_pass.h"
#include "cluster_kernels.h"

namespace {

const char* const kThresholdAttr = names::innerClusteringThreshold;
const char* const kBinsGroup = names::popCountBins;
const char* const kCfpData = names::cfpData;

std::string binGroupName(int popCount) { return names::binGroup(popCount); }

void requireUsableStore(const FingerprintStore* store, const char* operation) {
    if (store == nullptr || !store->isOpen())
        throw utils::ClosedError(std::string(operation) + ": the store is closed");
}

void printDone(uint64 startMs) {
    const double minutes = (utils::get_posix_clock_time() - (double)startMs) / 60000.0;
    utils::out() << " ... inner clustering done. Time taken: " << minutes << " mins." << std::endl;
}

// A bin needs no clustering when it was last clustered at exactly `threshold` (NaN never matches) and
// its clusters still hold every live record of "cfpData". The attribute alone is not enough: an append
// extends a clustered bin without touching its attribute, and the new records would be in no cluster
// (invisible to search) if the bin were skipped. Members == records settles the common case from the
// dataset sizes; otherwise (vacated records, or records appended) the popcount words are counted.
bool binIsCurrent(hid_t binGroup, float threshold, const clustering::RecordGeometry& g) {
    if (!utils::attributeExists(binGroup, kThresholdAttr) ||
        !(utils::get_scaler_attribute<float>(binGroup, kThresholdAttr) == threshold))
        return false;
    const uint64 totalWords = utils::sizeOfFingerPrintDatasetInH5(binGroup, kCfpData);
    if (totalWords % g.recordWords != 0) return false;  // the pass reports the damage
    uint64 memberWords = 0;
    if (utils::linkExists(binGroup, names::clusters)) {
        utils::GroupHandle clusters = utils::createOrOpenGroup(binGroup, names::clusters);
        memberWords = utils::sizeOfFingerPrintDatasetInH5(clusters.get(), names::fpArrayInCluster);
    }
    if (memberWords == totalWords) return true;
    if (memberWords > totalWords) return false;
    const uint64 chunkWords = clustering::kChunkRecords * g.recordWords;
    std::vector<uint64> buffer((size_t)std::min(totalWords, chunkWords));
    uint64 live = 0;
    for (uint64 position = 0; position < totalWords;) {
        const uint64 words = std::min(totalWords - position, chunkWords);
        utils::getFingerprintFromIndex(binGroup, kCfpData, position, words, buffer.data());
        for (uint64 off = g.popIndex; off < words; off += g.recordWords) live += buffer[off] != 0;
        position += words;
    }
    return live * g.recordWords == memberWords;
}

}  // namespace

namespace clustering {

RecordGeometry geometryOfStore(const FingerprintStore* store) {
    RecordGeometry g{store->CFPSize, store->molIdOffset, store->fpSize, store->CFPPopCountIndex};
    if (g.recordWords == 0 || g.fpOffset == 0 || g.popIndex != g.fpOffset + g.fpWords ||
        g.recordWords != g.popIndex + 1)
        throw std::runtime_error(
            "inner clustering: the root attributes of '" + store->filename + "' describe no usable record (CFPSize " +
            std::to_string(g.recordWords) + ", molIdOffset " + std::to_string(g.fpOffset) + ", fpSize " +
            std::to_string(g.fpWords) + ", CFPPopCountIndex " + std::to_string(g.popIndex) + ")");
    return g;
}

uint64* newRepresentative(const uint64* F, const RecordGeometry& g) {
    uint64* R = (uint64*)malloc(g.recordWords * sizeof(uint64));
    if (R == nullptr) throw std::bad_alloc();
    memset(R, 0, g.fpOffset * sizeof(uint64));
    memcpy(R + g.fpOffset, F + g.fpOffset, (g.fpWords + 1) * sizeof(uint64));  // fingerprint + popcount
    return R;
}

void sortByMemberCount(std::vector<utils::dt_inner_clusters_fingerprints>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const utils::dt_inner_clusters_fingerprints& a, const utils::dt_inner_clusters_fingerprints& b) {
                         return a.numFPs > b.numFPs;
                     });
}

}  // namespace clustering

InnerClusteringAgent::InnerClusteringAgent(FingerprintStore* store, std::string clusteringMode, bool parallel)
    : store(store), clusteringMode("memory"), parallel(false) {
    if (clusteringMode != "memory" && clusteringMode != "disk" && clusteringMode != "cuda")
        throw "clustering mode should be either memory, disk, or cuda";
    this->clusteringMode = clusteringMode;
    this->parallel = parallel;
}

int InnerClusteringAgent::threadCount() const { return parallel ? std::max(1, omp_get_max_threads()) : 1; }

bool InnerClusteringAgent::performInnerClusteringAndWrite() {
    utils::H5Lock lock;
    requireUsableStore(store, "perform_clustering_write");
    utils::out() << "Performing inner clustering ..." << std::endl;
    const uint64 start = (uint64)utils::get_posix_clock_time();
    {
        utils::GroupHandle bins = utils::createOrOpenGroup(store->root(), kBinsGroup);
        const std::vector<int> popCounts = store->popCounts;
        std::vector<BinToCluster> todo;
        for (int p : popCounts) {
            utils::GroupHandle bin = utils::createOrOpenGroup(bins.get(), binGroupName(p));
            if (binIsCurrent(bin.get(), store->innerClusteringThreshold, clustering::geometryOfStore(store)))
                continue;
            todo.push_back(BinToCluster{p, std::move(bin), 0});
        }
        _clusterBins(todo);
    }
    printDone(start);
    return true;
}

bool InnerClusteringAgent::reDoInnerClusteringInMemory(float threshold) {
    utils::H5Lock lock;
    requireUsableStore(store, "redo_clustering_write");
    // The store's threshold changes only with the root attribute: a run that fails leaves both as they were
    // (bins already clustered at the new threshold carry it in their own attribute and are redone or kept
    // by the next run on their merits).
    const float previous = store->innerClusteringThreshold;
    store->innerClusteringThreshold = threshold;
    try {
        performInnerClusteringAndWrite();
        utils::set_scaler_attribute(store->root(), kThresholdAttr, threshold);
    } catch (...) {
        store->innerClusteringThreshold = previous;
        throw;
    }
    return true;
}

void InnerClusteringAgent::performInnerClusteringAfterUpdate(std::set<int> touched) {
    utils::H5Lock lock;
    requireUsableStore(store, "update_fingerprints");
    utils::out() << "Performing inner clustering ..." << std::endl;
    const uint64 start = (uint64)utils::get_posix_clock_time();
    {
        utils::GroupHandle bins = utils::createOrOpenGroup(store->root(), kBinsGroup);
        // Also every bin that an append left unclustered (its threshold attribute removed): they are
        // clustered by the next write that clusters, whichever it is. (perform_clustering_write checks every
        // bin in full.)
        for (int p : store->popCounts) {
            if (touched.count(p) != 0) continue;
            const std::string name = binGroupName(p);
            if (!utils::linkExists(bins.get(), name)) continue;
            utils::GroupHandle bin = utils::createOrOpenGroup(bins.get(), name);
            if (!utils::attributeExists(bin.get(), kThresholdAttr)) touched.insert(p);
        }
        std::vector<BinToCluster> todo;
        for (int p : touched) todo.push_back(BinToCluster{p, utils::createOrOpenGroup(bins.get(), binGroupName(p)), 0});
        _clusterBins(todo);
    }
    printDone(start);
}

void InnerClusteringAgent::_clusterBins(std::vector<BinToCluster>& bins) {
    utils::H5Lock lock;
    if (bins.empty()) return;
    if (clusteringMode == "cuda") throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
    const clustering::RecordGeometry g = clustering::geometryOfStore(store);
    // Every bin's size is checked before the first bin is written: a damaged "cfpData" would otherwise be
    // read past its end.
    for (BinToCluster& bin : bins) {
        const uint64 total = utils::sizeOfFingerPrintDatasetInH5(bin.group.get(), kCfpData);
        if (total % g.recordWords != 0)
            throw std::runtime_error("dataset \"" + std::string(kBinsGroup) + "/" + binGroupName(bin.popCount) +
                                     "/" + kCfpData + "\" holds " + std::to_string(total) +
                                     " words, not a whole number of " + std::to_string(g.recordWords) +
                                     "-word records");
        bin.records = total / g.recordWords;
    }
    const int threads = (int)std::min<size_t>((size_t)threadCount(), bins.size());
    if (threads <= 1) {
        for (BinToCluster& bin : bins) _doInnerClustering(bin.popCount, bin.group.get());
        return;
    }
    _clusterBinsInParallel(bins, threads);
}

void InnerClusteringAgent::_writePass(hid_t binGroup, clustering::BinPass& pass, uint64 records) {
    utils::H5Lock lock;
    if (pass.disk)
        _writeClustersDiskMemory(binGroup, pass.working.clusters, pass.pairs);
    else
        _writeClusters(binGroup, pass.working.clusters);
    utils::out() << "PopCount: " << pass.popCount << "; No. of FPs: " << records
              << "; No. of clusters: " << pass.working.clusters.size() << std::endl;
}

void InnerClusteringAgent::_doInnerClustering(int popCount, hid_t binGroup) {
    utils::H5Lock lock;
    if (clusteringMode == "cuda") throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
    const clustering::RecordGeometry g = clustering::geometryOfStore(store);
    // A bin without records but with members: clustering it would drop those molecules from every search.
    if (!utils::linkExists(binGroup, kCfpData) && utils::linkExists(binGroup, names::clusters)) {
        utils::GroupHandle clusters = utils::createOrOpenGroup(binGroup, names::clusters);
        if (utils::sizeOfFingerPrintDatasetInH5(clusters.get(), names::fpArrayInCluster) > 0)
            throw std::runtime_error(names::missingPathMessage(binGroupName(popCount) + "/" + kCfpData));
    }
    const uint64 total = utils::sizeOfFingerPrintDatasetInH5(binGroup, kCfpData);
    if (total % g.recordWords != 0)
        throw std::runtime_error("dataset \"" + std::string(kBinsGroup) + "/" + binGroupName(popCount) + "/" +
                                 kCfpData + "\" holds " + std::to_string(total) + " words, not a whole number of " +
                                 std::to_string(g.recordWords) + "-word records");
    const uint64 records = total / g.recordWords;

    clustering::BinPass pass(g, store->innerClusteringThreshold, popCount, clusteringMode == "disk",
                             clustering::scanLevelInEffect());
    // One buffer of at most 1000 records, reused for every chunk: reading memory stays constant.
    std::vector<uint64> buffer((size_t)std::min(records, clustering::kChunkRecords) * g.recordWords);
    for (uint64 first = 0; first < records;) {
        const uint64 count = std::min(records - first, clustering::kChunkRecords);
        utils::getFingerprintFromIndex(binGroup, kCfpData, first * g.recordWords, count * g.recordWords,
                                       buffer.data());
        pass.feed(buffer.data(), first, count);
        first += count;
    }
    pass.finish(records);
    _writePass(binGroup, pass, records);
}

// The pool: `threads` workers take bins from a queue and run their passes on records already in memory;
// they never call into HDF5 and hold no Python object. The calling thread (which holds the HDF5 lock
// throughout) reads the bins in ascending popcount order, keeping at most threads + 1 read and not yet
// clustered, and writes the finished bins in that same order, so the file receives the same calls in the
// same order as with one thread. A failure anywhere stops the other passes (at their next 1000 records), joins
// the workers and is rethrown; bins written before it stay written, each complete with its attribute.
namespace {

// One bin's pass: its records (freed once clustered), the pass, and how it ended.
struct PassJob {
    std::vector<uint64> records;
    uint64 recordCount = 0;
    std::unique_ptr<clustering::BinPass> pass;
    bool done = false;
    std::exception_ptr error;
};

// The workers and the queue they share with the calling thread. The destructor (every way out, an
// exception on the calling thread included) stops the passes under way and joins the workers.
class PassPool {
   public:
    PassPool(std::vector<PassJob>& jobs, int threads) : jobs_(jobs) {
        try {
            workers_.reserve((size_t)threads);
            for (int k = 0; k < threads; ++k) workers_.emplace_back([this] { work(); });
        } catch (...) {
            shutDown();  // the workers started so far
            throw;
        }
    }
    ~PassPool() { shutDown(); }
    PassPool(const PassPool&) = delete;
    PassPool& operator=(const PassPool&) = delete;

    // Whether the calling thread may read another bin: fewer than `ahead` are read and not yet done, and no
    // pass has failed.
    bool hasRoom(size_t ahead) {
        std::lock_guard<std::mutex> lk(m_);
        return clustering_ < ahead && !failed_;
    }
    // Hands job i (records read, pass made) to the workers.
    void submit(size_t i) {
        {
            std::lock_guard<std::mutex> lk(m_);
            queue_.push_back(i);
            ++clustering_;
        }
        cv_.notify_all();
    }
    // Waits until job i is done (true), or another bin may be read (`moreToRead` and room below `ahead`:
    // false). Rethrows the error of a failed pass.
    bool waitForDone(size_t i, bool moreToRead, size_t ahead) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return jobs_[i].done || failed_ || (moreToRead && clustering_ < ahead); });
        if (failed_) {
            for (PassJob& job : jobs_)
                if (job.error) {
                    std::exception_ptr error = job.error;
                    lk.unlock();
                    stop_ = true;
                    std::rethrow_exception(error);
                }
        }
        return jobs_[i].done;
    }

   private:
    void shutDown() {
        {
            std::lock_guard<std::mutex> lk(m_);
            closed_ = true;
            queue_.clear();
        }
        stop_ = true;
        cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }
    void work() {
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) return;
                i = queue_.front();
                queue_.pop_front();
            }
            PassJob& job = jobs_[i];
            try {
                job.pass->feed(job.records.data(), 0, job.recordCount, &stop_);
                job.pass->finish(job.recordCount);
            } catch (const clustering::PassStopped&) {
            } catch (...) {
                job.error = std::current_exception();
            }
            std::vector<uint64>().swap(job.records);
            {
                std::lock_guard<std::mutex> lk(m_);
                job.done = true;
                --clustering_;
                if (job.error) failed_ = true;
            }
            cv_.notify_all();
        }
    }

    std::vector<PassJob>& jobs_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<size_t> queue_;
    size_t clustering_ = 0;  // read and not yet done
    bool closed_ = false;
    bool failed_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

}  // namespace

void InnerClusteringAgent::_clusterBinsInParallel(std::vector<BinToCluster>& bins, int threads) {
    utils::H5Lock lock;
    const clustering::RecordGeometry g = clustering::geometryOfStore(store);
    const float threshold = store->innerClusteringThreshold;
    const bool disk = clusteringMode == "disk";
    const clustering::ScanLevel level = clustering::scanLevelInEffect();

    // Bins are read and clustered in the order they are written (ascending popcount). Taken largest first,
    // the small low-popcount bins came last and held back the writing of every bin until the end: the
    // writes then ran alone on one core, and all the clusters waited in memory. In this order each bin is
    // written while later ones are clustered, and the last bins to finish are the small ones of the high
    // popcounts, so the threads end together all the same.
    const size_t n = bins.size();
    std::vector<PassJob> jobs(n);
    PassPool pool(jobs, threads);  // after `jobs`: joined before they go
    // Reads bin i whole and hands it to the workers.
    auto readAndSubmit = [&](size_t i) {
        PassJob& job = jobs[i];
        job.recordCount = bins[i].records;
        job.records.resize((size_t)(bins[i].records * g.recordWords));
        if (!job.records.empty())
            utils::getFingerprintFromIndex(bins[i].group.get(), kCfpData, 0, job.records.size(), job.records.data());
        job.pass.reset(new clustering::BinPass(g, threshold, bins[i].popCount, disk, level));
        pool.submit(i);
    };

    const size_t ahead = (size_t)threads + 1;
    size_t nextRead = 0;
    for (size_t nextWrite = 0; nextWrite < n;) {
        while (nextRead < n && pool.hasRoom(ahead)) readAndSubmit(nextRead++);
        if (!pool.waitForDone(nextWrite, nextRead < n, ahead)) continue;
        PassJob& job = jobs[nextWrite];
        _writePass(bins[nextWrite].group.get(), *job.pass, bins[nextWrite].records);
        job.pass.reset();
        ++nextWrite;
    }
}
