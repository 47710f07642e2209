// The representative table, the record preparation of the early-leaving kernels, and the portable and
// AVX-512 VPOPCNTDQ scan kernels (the popcnt and avx2 ones are in scan_popcnt.cpp and scan_avx2.cpp), and
// the upkeep of the avx2 level's bit-sliced copy.
#include "scan_table.h"

#if defined(KESTREL_X86_KERNELS)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "../utils/bitops.h"

namespace clustering {

namespace {

constexpr uint64 kNever = kNeverQualifies;

// The clustering test, exactly as the single-record form writes it.
inline bool passes(uint64 common, uint64 recordPop, uint64 repPop, float t) {
    const uint64 unionBits = recordPop + repPop - common;
    return (float)common >= (float)unionBits * t;
}

// Least c in [0, min(p, r)] that passes, or kNever. The test is monotone in c over that range (the left
// side grows, the right side shrinks; with a negative t it always passes, with a NaN t never), so a
// binary search finds the boundary.
uint64 leastPassing(uint64 p, uint64 r, float t) {
    uint64 hi = std::min(p, r);
    if (!passes(hi, p, r, t)) return kNever;
    uint64 lo = 0;
    while (lo < hi) {
        const uint64 mid = lo + (hi - lo) / 2;
        if (passes(mid, p, r, t))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Portable kernels: each row of a block is counted with the scalar popcount instruction.
inline void blockCountsPortable(const uint64* block, const uint64* f, size_t fpWords, uint64* counts) {
    for (size_t j = 0; j < ScanTable::kBlockRows; ++j) counts[j] = 0;
    for (size_t w = 0; w < fpWords; ++w) {
        const uint64 fw = f[w];
        const uint64* col = block + w * ScanTable::kBlockRows;
        for (size_t j = 0; j < ScanTable::kBlockRows; ++j) counts[j] += (uint64)__builtin_popcountll(fw & col[j]);
    }
}

long long firstPortable(const uint64* blocks, const uint64* need, size_t nBlocks, const uint64* f, size_t fpWords) {
    const size_t blockWords = fpWords * ScanTable::kBlockRows;
    for (size_t b = 0; b < nBlocks; ++b) {
        const uint64* nb = need + b * ScanTable::kBlockRows;
        const uint64* block = blocks + b * blockWords;
        for (size_t j = 0; j < ScanTable::kBlockRows; ++j) {
            if (nb[j] == kNever) continue;
            uint64 c = 0;
            for (size_t w = 0; w < fpWords; ++w)
                c += (uint64)__builtin_popcountll(f[w] & block[w * ScanTable::kBlockRows + j]);
            if (c >= nb[j]) return (long long)(b * ScanTable::kBlockRows + j);
        }
    }
    return -1;
}

#if defined(KESTREL_X86_KERNELS)
#define KESTREL_SCAN_AVX512 __attribute__((target("avx512f,avx512vpopcntdq")))

// Counts of the 8 rows of a block in the lanes of one vector: per word, the record's word broadcast,
// ANDed with the block's column of that word, counted and added. No horizontal add.
KESTREL_SCAN_AVX512 inline __m512i blockCountsAvx512(const uint64* block, const uint64* f, size_t fpWords) {
    __m512i acc = _mm512_setzero_si512();
    for (size_t w = 0; w < fpWords; ++w)
        acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(
                                        _mm512_set1_epi64((long long)f[w]),
                                        _mm512_loadu_si512((const void*)(block + 8 * w)))));
    return acc;
}

// First row whose count reaches its need. N > 0: the record's words stay broadcast in registers.
template <size_t N>
KESTREL_SCAN_AVX512 long long firstAvx512(const uint64* blocks, const uint64* need, size_t nBlocks,
                                          const uint64* f, size_t fpWords) {
    const __m512i never = _mm512_set1_epi64(-1);
    const size_t blockWords = fpWords * 8;
    __m512i fb[N ? N : 1];
    for (size_t w = 0; w < N; ++w) fb[w] = _mm512_set1_epi64((long long)f[w]);
    for (size_t b = 0; b < nBlocks; ++b) {
        const __m512i nv = _mm512_loadu_si512((const void*)(need + 8 * b));
        // A block in which no representative can qualify (they are too large for the record) costs one
        // compare.
        if (_mm512_cmpneq_epu64_mask(nv, never) == 0) continue;
        const uint64* block = blocks + b * blockWords;
        __m512i counts;
        if (N > 0) {
            counts = _mm512_setzero_si512();
            for (size_t w = 0; w < N; ++w)
                counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(_mm512_and_si512(
                                                      fb[w], _mm512_loadu_si512((const void*)(block + 8 * w)))));
        } else {
            counts = blockCountsAvx512(block, f, fpWords);
        }
        const __mmask8 hit = _mm512_cmpge_epu64_mask(counts, nv);
        if (hit != 0) return (long long)(b * 8 + (size_t)__builtin_ctz((unsigned)hit));
    }
    return -1;
}

KESTREL_SCAN_AVX512 long long firstAvx512Any(const uint64* blocks, const uint64* need, size_t nBlocks,
                                             const uint64* f, size_t fpWords) {
    switch (fpWords) {
        case 16: return firstAvx512<16>(blocks, need, nBlocks, f, fpWords);
        case 32: return firstAvx512<32>(blocks, need, nBlocks, f, fpWords);
        default: return firstAvx512<0>(blocks, need, nBlocks, f, fpWords);
    }
}

KESTREL_SCAN_AVX512 void blockCountsAvx512Any(const uint64* block, const uint64* f, size_t fpWords, uint64* counts) {
    _mm512_storeu_si512((void*)counts, blockCountsAvx512(block, f, fpWords));
}

#endif  // KESTREL_X86_KERNELS

}  // namespace

ScanLevel scanLevelInEffect() {
#if defined(KESTREL_X86_KERNELS)
    switch (utils::activeKernels().level) {
        case utils::KernelLevel::Avx512vpopcntdq: return ScanLevel::Avx512Popcount;
        case utils::KernelLevel::Avx512bw:
        case utils::KernelLevel::Avx2: return ScanLevel::Avx2;
        case utils::KernelLevel::Popcnt: return ScanLevel::Popcnt;
        default: break;
    }
#endif
    return ScanLevel::Portable;
}

const char* scanLevelName(ScanLevel level) {
    switch (level) {
        case ScanLevel::Avx512Popcount: return "avx512vpopcntdq";
        case ScanLevel::Avx2: return "avx2";
        case ScanLevel::Popcnt: return "popcnt";
        default: return "portable";
    }
}

void ScanQuery::prepare(const uint64* f, size_t fpWords) {
    words.clear();
    offsets.clear();
    stops.clear();
    rest.clear();
    // Most set bits first, ties by word index (so the order depends on the record alone): a counting sort
    // by set bits, with no allocation once the vectors have grown (a comparison sort of every record's
    // words cost a quarter of the scan itself).
    uint32_t bucket[65] = {0};
    for (size_t w = 0; w < fpWords; ++w)
        if (f[w] != 0) ++bucket[64 - __builtin_popcountll(f[w])];
    uint32_t at = 0;
    for (uint32_t& b : bucket) {
        const uint32_t c = b;
        b = at;
        at += c;
    }
    words.resize(at);
    offsets.resize(at);
    uint64 total = 0;
    for (size_t w = 0; w < fpWords; ++w) {
        if (f[w] == 0) continue;
        const int bits = __builtin_popcountll(f[w]);
        const uint32_t slot = bucket[64 - bits]++;
        words[slot] = f[w];
        offsets[slot] = (uint32_t)(w * ScanTable::kBlockRows);
        total += (uint64)bits;
    }
    // Checks after 6 and 12 words, then every 12. Measured on 300,000 MOSES molecules at 1024 bits, one
    // thread, with an 8-row AVX2 kernel of the same design (since replaced by the bit-sliced one):
    // clustering at 0.5 took 7.0 s CPU without early stops, 6.4 s with stops after 2, 4, 8 and 16 words,
    // 5.0 s with these (a check costs about as much as a word; at the default 0.15 rows
    // rarely fail before the last words, and all schedules were within the noise, 0.7 s).
    const size_t n = words.size();
    for (size_t s = 6; s < n; s = s < 12 ? 12 : s + 12) stops.push_back((uint32_t)s);
    stops.push_back((uint32_t)n);
    size_t k = 0;
    for (uint32_t s : stops) {
        for (; k < s; ++k) total -= (uint64)__builtin_popcountll(words[k]);
        rest.push_back(total);
    }
}

namespace {

// Transposes a 64 x 64 bit matrix in place: bit j of a[i] goes to bit i of a[j] (off-diagonal halves
// swapped, then quarters, ... down to single bits).
inline void transpose64(uint64* a) {
    uint64 m = 0x00000000FFFFFFFFULL;
    for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j)
        for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64 t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
}

// Bits needed to write n (at least 4: the adders always produce four planes).
size_t planesFor(uint64 n) { return std::max<size_t>(4, n == 0 ? 0 : (size_t)(64 - __builtin_clzll(n))); }

}  // namespace

void SlicedQuery::prepare(const uint64* f, size_t fpWords) {
    size_t n = 0;
    for (size_t w = 0; w < fpWords; ++w) n += (size_t)__builtin_popcountll(f[w]);
    const size_t padded = (n + 15) / 16 * 16;
    if (columns.size() < padded) columns.resize(padded);
    uint32_t* out = columns.data();
    for (size_t w = 0; w < fpWords; ++w)
        for (uint64 x = f[w]; x != 0; x &= x - 1) *out++ = (uint32_t)(4 * (64 * w + (size_t)__builtin_ctzll(x)));
    const uint32_t zero = (uint32_t)(4 * 64 * fpWords);
    for (size_t k = n; k < padded; ++k) *out++ = zero;
    count = padded;
    bits = n;
    planes = planesFor(n);
}

ScanTable::ScanTable(const RecordGeometry& g, float threshold, ScanLevel level)
    : g_(g), t_(threshold), level_(level) {
#if defined(KESTREL_X86_KERNELS)
    needPlanes_ = planesFor(64 * g.fpWords);
    groupWords_ = 4 * (64 * g.fpWords + 1);
    sliced_ = level == ScanLevel::Avx2;
    // Fingerprints of 2^26 bits or more (column offsets past 32 bits) go to the popcnt kernel.
    if (sliced_ && needPlanes_ > 26) {
        sliced_ = false;
        level_ = ScanLevel::Popcnt;
    }
#endif
}

uint64 ScanTable::needFor(uint64 r) const {
    if (recordPop_ == 0) return kNever;  // no record seen yet: computed when the first one comes
    if (r < needByPop_.size()) return needByPop_[(size_t)r];
    return leastPassing(recordPop_, r, t_);
}

void ScanTable::setRow(size_t row, const uint64* R, const uint64* bits) {
    if (sliced_) {
        uint64* group = groups_.data() + row / kSliceRows * groupWords_;
        const size_t lane = row % kSliceRows / 64;
        const uint64 bit = (uint64)1 << (row % 64);
        if (bits == prepared_) {  // the record of the last find: its columns are at hand
            for (size_t k = 0; k < sliced_query_.bits; ++k) group[sliced_query_.columns[k] + lane] |= bit;
        } else {
            for (uint64 w = 0; w < g_.fpWords; ++w)
                for (uint64 x = bits[g_.fpOffset + w]; x != 0; x &= x - 1)
                    group[4 * (64 * w + (uint64)__builtin_ctzll(x)) + lane] |= bit;
        }
    } else {
        const size_t b = row / kBlockRows, j = row % kBlockRows;
        uint64* block = blocks_.data() + b * g_.fpWords * kBlockRows;
        for (uint64 w = 0; w < g_.fpWords; ++w) block[w * kBlockRows + j] = R[g_.fpOffset + w];
    }
    pops_[row] = R[g_.popIndex];
    setNeed(row, needFor(R[g_.popIndex]));
}

void ScanTable::setNeed(size_t row, uint64 need) {
    if (need_[row] == need) return;  // the sliced planes already hold it
    need_[row] = need;
    if (!sliced_) return;
    uint64* planes = needs_.data() + row / kSliceRows * 4 * (needPlanes_ + 1) + row % kSliceRows / 64;
    const uint64 bit = (uint64)1 << (row % 64);
    // A row that cannot qualify leaves the live mask; its need planes are then never looked at.
    if (need == kNever) {
        planes[0] &= ~bit;
        return;
    }
    planes[0] |= bit;
    for (size_t k = 0; k < needPlanes_; ++k) {
        if ((need >> k) & 1)
            planes[4 * (k + 1)] |= bit;
        else
            planes[4 * (k + 1)] &= ~bit;
    }
}

void ScanTable::append(const uint64* R) {
    if (rows_ % kBlockRows == 0) {
        if (!sliced_) blocks_.resize(blocks_.size() + g_.fpWords * kBlockRows, 0);
        pops_.resize(pops_.size() + kBlockRows, 0);
        need_.resize(need_.size() + kBlockRows, kNever);
    }
    if (sliced_ && rows_ % kSliceRows == 0) {
        groups_.resize(groups_.size() + groupWords_, 0);
        needs_.resize(needs_.size() + 4 * (needPlanes_ + 1), 0);
    }
    setRow(rows_++, R, R);
}

void ScanTable::update(size_t row, const uint64* R, const uint64* F) {
    setRow(row, R, F);
    prepared_ = nullptr;
}

void ScanTable::rebuild(const std::vector<utils::dt_inner_clusters_fingerprints>& list) {
    if (sliced_) {
        rebuildSliced(list);
        return;
    }
    rows_ = 0;
    blocks_.clear();
    pops_.clear();
    need_.clear();
    const size_t padded = (list.size() + kBlockRows - 1) / kBlockRows * kBlockRows;
    blocks_.reserve(padded * g_.fpWords);
    pops_.reserve(padded);
    need_.reserve(padded);
    for (const auto& c : list) append(c.clusterFP);
}

// The sliced table rewritten whole: 64 rows' word w transposed at once gives the 64 rows' lane of the
// word's 64 columns, about 6 operations per 64 bits where setting the rows' bits one by one costs several
// per set bit (representatives gather hundreds).
void ScanTable::rebuildSliced(const std::vector<utils::dt_inner_clusters_fingerprints>& list) {
    const size_t n = list.size();
    const size_t nGroups = (n + kSliceRows - 1) / kSliceRows;
    groups_.assign(nGroups * groupWords_, 0);
    needs_.assign(nGroups * 4 * (needPlanes_ + 1), 0);
    const size_t padded = nGroups * kSliceRows;
    pops_.assign(padded, 0);
    need_.assign(padded, kNever);
    uint64 matrix[64];
    for (size_t first = 0; first < n; first += 64) {
        const size_t rows = std::min<size_t>(64, n - first);
        uint64* group = groups_.data() + first / kSliceRows * groupWords_;
        const size_t lane = first % kSliceRows / 64;
        for (uint64 w = 0; w < g_.fpWords; ++w) {
            for (size_t j = 0; j < 64; ++j) matrix[j] = j < rows ? list[first + j].clusterFP[g_.fpOffset + w] : 0;
            transpose64(matrix);
            for (size_t b = 0; b < 64; ++b) group[4 * (64 * w + b) + lane] = matrix[b];
        }
    }
    rows_ = n;
    for (size_t row = 0; row < n; ++row) {
        pops_[row] = list[row].clusterFP[g_.popIndex];
        setNeed(row, needFor(pops_[row]));
    }
}

void ScanTable::recomputeNeeds() {
    needByPop_.assign((size_t)(64 * g_.fpWords + 1), kNever);
    for (size_t r = 0; r < needByPop_.size(); ++r) needByPop_[r] = leastPassing(recordPop_, (uint64)r, t_);
    for (size_t row = 0; row < rows_; ++row) setNeed(row, needFor(pops_[row]));
}

long long ScanTable::find(const uint64* F) {
    const uint64 p = F[g_.popIndex];
    const uint64* f = F + g_.fpOffset;
    const size_t nBlocks = (rows_ + kBlockRows - 1) / kBlockRows;
    if (!exact_) {
        if (utils::popcountWords(f, g_.fpWords) != p) {
            exact_ = true;
        } else if (p != recordPop_) {
            recordPop_ = p;
            recomputeNeeds();
        }
    }
    if (!exact_) {
        if (nBlocks == 0) return -1;
#if defined(KESTREL_X86_KERNELS)
        if (sliced_) {
            sliced_query_.prepare(f, g_.fpWords);
            prepared_ = F;
            return firstQualifyingSlicedAvx2(groups_.data(), groupWords_, needs_.data(), 4 * (needPlanes_ + 1),
                                             (rows_ + kSliceRows - 1) / kSliceRows, sliced_query_);
        }
        const size_t blockWords = g_.fpWords * kBlockRows;
        switch (level_) {
            case ScanLevel::Avx512Popcount: return firstAvx512Any(blocks_.data(), need_.data(), nBlocks, f, g_.fpWords);
            case ScanLevel::Popcnt:
                query_.prepare(f, g_.fpWords);
                return firstQualifyingPopcnt(blocks_.data(), need_.data(), nBlocks, blockWords, query_);
            default: break;
        }
#endif
        return firstPortable(blocks_.data(), need_.data(), nBlocks, f, g_.fpWords);
    }
    return findExact(F, p, nBlocks);
}

// Damaged popcount words: count every row and apply the test to the words as stored.
long long ScanTable::findExact(const uint64* F, uint64 p, size_t nBlocks) {
    const uint64* f = F + g_.fpOffset;
#if defined(KESTREL_X86_KERNELS)
    if (sliced_) {
        sliced_query_.prepare(f, g_.fpWords);
        prepared_ = F;
        std::vector<uint64> planes(4 * sliced_query_.planes);
        for (size_t gi = 0; gi * kSliceRows < rows_; ++gi) {
            slicedCountsAvx2(groups_.data() + gi * groupWords_, sliced_query_, planes.data());
            for (size_t j = 0; j < kSliceRows && gi * kSliceRows + j < rows_; ++j) {
                uint64 count = 0;
                for (size_t k = 0; k < sliced_query_.planes; ++k)
                    count |= ((planes[4 * k + j / 64] >> (j % 64)) & 1) << k;
                const size_t row = gi * kSliceRows + j;
                if (passes(count, p, pops_[row], t_)) return (long long)row;
            }
        }
        return -1;
    }
#endif
    uint64 counts[kBlockRows];
    const size_t blockWords = g_.fpWords * kBlockRows;
    for (size_t b = 0; b < nBlocks; ++b) {
#if defined(KESTREL_X86_KERNELS)
        if (level_ == ScanLevel::Avx512Popcount)
            blockCountsAvx512Any(blocks_.data() + b * blockWords, f, g_.fpWords, counts);
        else
#endif
            blockCountsPortable(blocks_.data() + b * blockWords, f, g_.fpWords, counts);
        for (size_t j = 0; j < kBlockRows && b * kBlockRows + j < rows_; ++j)
            if (passes(counts[j], p, pops_[b * kBlockRows + j], t_)) return (long long)(b * kBlockRows + j);
    }
    return -1;
}

}  // namespace clustering
