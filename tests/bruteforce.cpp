// Brute-force Tanimoto scans for the benchmark: the reference every search result is checked against,
// and the "bandwidth floor" peer that scans every record of the candidate popcount bins with no pruning.
//
// Layout: `db` holds n fingerprints of `words` 64-bit words each, back to back (record i at word i*words);
// `pc` holds their popcounts. Score = (float)common / (float)union, one IEEE single-precision division of
// two exactly representable integers, hence the correctly rounded float32 of the ratio: the engine's score, so
// results compare bit for bit. union 0 (two empty fingerprints) scores 0.
//
// Built by tests/reference.py with g++ -O3 -mpopcnt -shared -fPIC; loaded with ctypes. Plain C entry points.
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

namespace {

// CPU time of the calling thread: the machine running the benchmark is shared, and wall time would count
// the time other processes hold the core.
inline int64_t threadNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

inline float score(uint32_t common, uint32_t uni) {
    return uni == 0 ? 0.0f : (float)common / (float)uni;
}

inline uint32_t andPopcount(const uint64_t* a, const uint64_t* b, int words) {
    uint64_t c = 0;
    for (int w = 0; w < words; ++w) c += (uint64_t)__builtin_popcountll(a[w] & b[w]);
    return (uint32_t)c;
}

// Templated on the word count so that the common sizes (16 words = 1024 bits, 32 = 2048) unroll.
template <int W>
inline uint32_t andPopcountFixed(const uint64_t* a, const uint64_t* b) {
    uint64_t c = 0;
    for (int w = 0; w < W; ++w) c += (uint64_t)__builtin_popcountll(a[w] & b[w]);
    return (uint32_t)c;
}

template <int W>
int64_t scanRange(const uint64_t* db, const uint32_t* pc, int64_t lo, int64_t hi, int words,
                  const uint64_t* q, uint32_t qpc, float t, int64_t* outIdx,
                  float* outScore) {
    int64_t k = 0;
    for (int64_t i = lo; i < hi; ++i) {
        const uint64_t* r = db + i * (int64_t)(W > 0 ? W : words);
        uint32_t c = W > 0 ? andPopcountFixed<W>(r, q) : andPopcount(r, q, words);
        float s = score(c, qpc + pc[i] - c);
        if (s >= t) {
            outIdx[k] = i;
            outScore[k] = s;
            ++k;
        }
    }
    return k;
}

int64_t scan(const uint64_t* db, const uint32_t* pc, int64_t lo, int64_t hi, int words, const uint64_t* q,
             uint32_t qpc, float t, int64_t* outIdx, float* outScore) {
    if (words == 16) return scanRange<16>(db, pc, lo, hi, words, q, qpc, t, outIdx, outScore);
    if (words == 32) return scanRange<32>(db, pc, lo, hi, words, q, qpc, t, outIdx, outScore);
    return scanRange<0>(db, pc, lo, hi, words, q, qpc, t, outIdx, outScore);
}

// The k best records of [lo, hi) scoring at least t, best first; returns how many (<= k).
template <int W>
int64_t topkRange(const uint64_t* db, const uint32_t* pc, int64_t lo, int64_t hi, int words, const uint64_t* q,
                  uint32_t qpc, float t, int k, int64_t* outIdx, float* outScore) {
    using Hit = std::pair<float, int64_t>;
    auto worse = [](const Hit& a, const Hit& b) { return a.first > b.first; };  // min-heap on score
    std::priority_queue<Hit, std::vector<Hit>, decltype(worse)> heap(worse);
    if (k <= 0) return 0;
    for (int64_t i = lo; i < hi; ++i) {
        const uint64_t* r = db + i * (int64_t)(W > 0 ? W : words);
        uint32_t c = W > 0 ? andPopcountFixed<W>(r, q) : andPopcount(r, q, words);
        float s = score(c, qpc + pc[i] - c);
        if (s < t) continue;
        if ((int)heap.size() < k) {
            heap.push({s, i});
        } else if (s > heap.top().first) {
            heap.pop();
            heap.push({s, i});
        }
    }
    int64_t m = (int64_t)heap.size();
    for (int64_t h = m - 1; h >= 0; --h) {
        outScore[h] = heap.top().first;
        outIdx[h] = heap.top().second;
        heap.pop();
    }
    return m;
}

// Records whose popcount lies in [ceil(a*t), floor(a/t)] are the only ones that can reach t; with the
// records sorted by popcount they form one contiguous range, found from the per-popcount start table
// `binStart` (binStart[p] = first record with popcount >= p, length maxBits + 2). The bound is taken in
// the same single precision as the scores so that no record whose score reaches t is left out: a record of
// popcount p scores at most min/max (common <= min, union >= max), rounding is monotone, and the bound is
// reached when one fingerprint holds the other, so a bin is kept exactly when (float)min/(float)max >= t.
void candidateRange(const int64_t* binStart, int maxBits, uint32_t qpc, float t, int64_t* lo, int64_t* hi) {
    int first = -1, last = -1;
    for (int p = 0; p <= maxBits; ++p) {
        if (binStart[p + 1] == binStart[p]) continue;
        uint32_t mn = std::min<uint32_t>(qpc, p), mx = std::max<uint32_t>(qpc, p);
        float ratio = mx == 0 ? 0.0f : (float)mn / (float)mx;
        if (ratio >= t) {
            if (first < 0) first = p;
            last = p;
        }
    }
    if (first < 0) {
        *lo = *hi = 0;
        return;
    }
    *lo = binStart[first];
    *hi = binStart[last + 1];
}

}  // namespace

extern "C" {

// Scores of one query against every record (the exactness reference): out[i] for record i.
void bf_all_scores(const uint64_t* db, const uint32_t* pc, int64_t n, int words, const uint64_t* q,
                   uint32_t qpc, float* out) {
    for (int64_t i = 0; i < n; ++i) {
        uint32_t c = andPopcount(db + i * words, q, words);
        out[i] = score(c, qpc + pc[i] - c);
    }
}

// Threshold search over the candidate bins of each of nq queries (db sorted by popcount). Hits of query j
// go to outIdx/outScore from offset outStart[j] (filled here; outStart has nq + 1 entries), unsorted, the
// buffers holding `cap` entries (a query that would overflow stops at cap and returns -1). elapsedNs[j] is
// the thread CPU time of query j's scan and sort by score, the sort being part of what a search must deliver.
int64_t bf_threshold(const uint64_t* db, const uint32_t* pc, const int64_t* binStart, int maxBits, int words,
                     const uint64_t* queries, const uint32_t* qpcs, int64_t nq, float t,
                     int64_t* outIdx, float* outScore, int64_t cap, int64_t* outStart, int64_t* elapsedNs) {
    int64_t total = 0;
    outStart[0] = 0;
    for (int64_t j = 0; j < nq; ++j) {
        const int64_t t0 = threadNs();
        int64_t lo, hi;
        candidateRange(binStart, maxBits, qpcs[j], t, &lo, &hi);
        if (total + (hi - lo) > cap) return -1;
        int64_t k = scan(db, pc, lo, hi, words, queries + j * words, qpcs[j], t, outIdx + total,
                         outScore + total);
        // Best first, as every engine returns them.
        std::vector<std::pair<float, int64_t>> hits(k);
        for (int64_t h = 0; h < k; ++h) hits[h] = {outScore[total + h], outIdx[total + h]};
        std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (int64_t h = 0; h < k; ++h) {
            outScore[total + h] = hits[h].first;
            outIdx[total + h] = hits[h].second;
        }
        total += k;
        outStart[j + 1] = total;
        elapsedNs[j] = threadNs() - t0;
    }
    return total;
}

// Top-k over the candidate bins of threshold t: the k best hits of each query, best first, in
// outIdx/outScore[j*k ...]; outCount[j] says how many (fewer than k when fewer records reach t).
void bf_topk(const uint64_t* db, const uint32_t* pc, const int64_t* binStart, int maxBits, int words,
             const uint64_t* queries, const uint32_t* qpcs, int64_t nq, float t, int k,
             int64_t* outIdx, float* outScore, int64_t* outCount, int64_t* elapsedNs) {
    for (int64_t j = 0; j < nq; ++j) {
        const int64_t t0 = threadNs();
        int64_t lo, hi;
        candidateRange(binStart, maxBits, qpcs[j], t, &lo, &hi);
        const uint64_t* q = queries + j * words;
        if (words == 16)
            outCount[j] = topkRange<16>(db, pc, lo, hi, words, q, qpcs[j], t, k, outIdx + j * k, outScore + j * k);
        else if (words == 32)
            outCount[j] = topkRange<32>(db, pc, lo, hi, words, q, qpcs[j], t, k, outIdx + j * k, outScore + j * k);
        else
            outCount[j] = topkRange<0>(db, pc, lo, hi, words, q, qpcs[j], t, k, outIdx + j * k, outScore + j * k);
        elapsedNs[j] = threadNs() - t0;
    }
}

}  // extern "C"
