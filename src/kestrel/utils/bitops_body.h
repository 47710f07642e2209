// The bodies of the kernels that every level shares, written once over a "lane" type L that says how wide a
// machine word is at that level. Each kernel file (bitops.cpp, bitops_popcnt.cpp, bitops_avx2.cpp, ...)
// defines its lane type and includes this header after switching its instruction set on, so the same text
// is compiled once per level.
//
// Everything here has internal linkage and uses no library template: a function compiled for AVX-512 in one
// file must never be merged with, or stand in for, a copy compiled for another level. Include bitops.h (the
// types) before switching the instruction set on.
//
// L provides: type V (kWords 64-bit words), load(const uint64*), store(uint64*, V), zero(), ones(),
// andv/xorv/orv(V, V), any(V) (some bit set), and prefetch(const void*).
#pragma once

namespace {

inline int bitWidth(uint64 v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// Every 8 rows the kernel drops a chunk in which no record can still reach need: after k of nq rows a
// record with count c reaches at most c + nq - k. (Callers put the query's rarest bits first, which are the
// ones most records lack.)
inline bool earlyCheck(size_t k, size_t nq, uint64 need) { return (k & 7) == 0 && k < nq && need > nq - k; }

// Lanes of one 64-bit word, for the portable and the "popcnt" levels (each file compiles the kernels below
// with its own instruction set).
struct WordLanes {
    typedef uint64 V;
    static constexpr int kWords = 1;
    static V load(const uint64* p) {  // any alignment: sparse-form whole rows lie at 2-byte offsets
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(uint64* p, V v) { *p = v; }
    static V zero() { return 0; }
    static V ones() { return ~(uint64)0; }
    static V andv(V a, V b) { return a & b; }
    static V xorv(V a, V b) { return a ^ b; }
    static V orv(V a, V b) { return a | b; }
    static bool any(V a) { return a != 0; }
    static void prefetch(const void* p) { __builtin_prefetch(p); }
};

// Bit j of part v: count j (planes 0..levels-1) >= need, decided from the highest plane down; need < 2^levels.
template <class L, int P>
inline void atLeast(const typename L::V (*planes)[P], int levels, uint64 need, typename L::V* out) {
    for (int v = 0; v < P; ++v) {
        typename L::V gt = L::zero(), eq = L::ones();
        for (int l = levels - 1; l >= 0; --l) {
            if ((need >> l) & 1) eq = L::andv(eq, planes[l][v]);
            else gt = L::orv(gt, L::andv(eq, planes[l][v]));
        }
        out[v] = L::orv(gt, eq);
    }
}

// A full adder on every bit: high gets the carries, low the sums of a + b + c.
template <class L>
inline void carrySave(typename L::V& high, typename L::V& low, typename L::V a, typename L::V b, typename L::V c) {
    const typename L::V u = L::xorv(a, b);
    high = L::orv(L::andv(a, b), L::andv(u, c));
    low = L::xorv(u, c);
}

// Bit-sliced count of the query's rows over the 512 records of words [word, word + 8): plane l holds bit l
// of every record's count; the count after k rows is at most k, so it ripples into bitWidth(k) planes only.
// Plain AND / XOR / OR at the lane width, nothing else. With `planesOut`, a block in which some record
// passed also leaves its count planes there (plane l in words [8l, 8l + 8), bitWidth(nq) planes).
// The rows of a strided column index: query bit i's row of the block at `word`.
struct StridedRows {
    const uint64* base;
    size_t rowStride;
    const uint32_t* qbits;
    static constexpr bool kStrided = true;
    const uint64* row(size_t i) {
        const uint64* r = base + (size_t)qbits[i] * rowStride;
        __builtin_prefetch(r + 8);  // the same bit's row of the next block (callers go block by block)
        return r;
    }
    const void* next(size_t i) const { return base + (size_t)qbits[i] * rowStride + 8; }
};

// The rows of one block of the sparse column form (utils::SparseColumnBlock): a whole row is read in place, a
// listed row is spread into one of 8 scratch rows (the adder tree holds at most 8 rows at once), an empty row
// is a row of zeros. Reading a row prefetches the same bit's row of the next block (the caller goes block by
// block) and, once per 16 blocks, the next cache line of the bit's row starts.
inline const uint64* zeroRow() {
    alignas(64) static const uint64 zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    return zeros;
}

struct SparseRows {
    const utils::SparseColumnBlock* block;
    const uint32_t* qbits;
    alignas(64) uint64 ring[64];
    static constexpr bool kStrided = false;
    const uint64* row(size_t i) {
        const uint32_t* at = block->starts + (size_t)qbits[i] * block->stride;
        const uint32_t s = at[0], e = at[1];
        __builtin_prefetch(block->pool + e);
        __builtin_prefetch(at + 16);
        if (e - s == 32) return reinterpret_cast<const uint64*>(block->pool + s);
        if (e == s) return zeroRow();
        uint64* slot = ring + 8 * (i & 7);
        for (int k = 0; k < 8; ++k) slot[k] = 0;
        for (const uint16_t *p = block->pool + s, *end = block->pool + e; p != end; ++p)
            slot[*p >> 6] |= (uint64)1 << (*p & 63);
        return slot;
    }
    const void* next(size_t) const { return nullptr; }
};

template <class L, class Rows>
inline void columnsAtLeastRows(Rows& src, size_t nq, uint64 need, uint64* out, uint64* planesOut);

template <class L>
inline void columnsAtLeastBody(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                               uint64 need, uint64* out, uint64* planesOut = nullptr) {
    StridedRows src{rows + word, rowStride, qbits};
    columnsAtLeastRows<L>(src, nq, need, out, planesOut);
}

// columnCounts over one block of the sparse column form: the same counts as over the block's whole rows.
template <class L>
inline void sparseColumnCountsBody(const utils::SparseColumnBlock& block, const uint32_t* qbits, size_t nq,
                                   uint64 need, uint64* out, uint64* planesOut) {
    SparseRows src;
    src.block = &block;
    src.qbits = qbits;
    columnsAtLeastRows<L>(src, nq, need, out, planesOut);
}

template <class L, class Rows>
inline void columnsAtLeastRows(Rows& src, size_t nq, uint64 need, uint64* out, uint64* planesOut) {
    constexpr int P = 8 / L::kWords;
    if (need > nq) {
        for (int k = 0; k < 8; ++k) out[k] = 0;
        return;
    }
    const int levels = bitWidth(nq);
    typename L::V planes[33][P];
    for (int l = 0; l < levels; ++l)
        for (int v = 0; v < P; ++v) planes[l][v] = L::zero();
    // The next chunk's first rows (strided form): the rows of one chunk lie far apart, so each is a separate miss.
    if (Rows::kStrided)
        for (size_t i = 0; i < nq && i < 16; ++i) L::prefetch(src.next(i));
    typename L::V res[P];
    size_t i = 0;
    // Eight rows at a time: a carry-save adder tree sums them into a 4-bit count (planes of weight 1, 2, 4,
    // 8), added into the planes at once; a third of the word operations of adding them one by one.
    for (; i + 8 <= nq; i += 8) {
        const uint64* r[8];
        for (int j = 0; j < 8; ++j) r[j] = src.row(i + (size_t)j);
        const int used = bitWidth(i + 8);
        for (int v = 0; v < P; ++v) {
            typename L::V x[8];
            for (int j = 0; j < 8; ++j) x[j] = L::load(r[j] + v * L::kWords);
            typename L::V twoA, oneA, twoB, oneB, twoC, ones, fourA, twoD;
            carrySave<L>(twoA, oneA, x[0], x[1], x[2]);
            carrySave<L>(twoB, oneB, x[3], x[4], x[5]);
            carrySave<L>(twoC, ones, oneA, oneB, x[6]);
            const typename L::V twoE = L::andv(ones, x[7]);
            ones = L::xorv(ones, x[7]);
            carrySave<L>(fourA, twoD, twoA, twoB, twoC);
            const typename L::V fourB = L::andv(twoD, twoE);
            const typename L::V twos = L::xorv(twoD, twoE);
            const typename L::V eights = L::andv(fourA, fourB);
            const typename L::V fours = L::xorv(fourA, fourB);
            const typename L::V add[4] = {ones, twos, fours, eights};
            typename L::V carry = L::zero();
            for (int l = 0; l < 4; ++l) {
                const typename L::V p = planes[l][v];
                const typename L::V u = L::xorv(p, add[l]);
                planes[l][v] = L::xorv(u, carry);
                carry = L::orv(L::andv(p, add[l]), L::andv(u, carry));
            }
            for (int l = 4; l < used; ++l) {
                const typename L::V c = L::andv(planes[l][v], carry);
                planes[l][v] = L::xorv(planes[l][v], carry);
                carry = c;
            }
        }
        if (earlyCheck(i + 8, nq, need)) {
            atLeast<L, P>(planes, bitWidth(i + 8), need - (nq - i - 8), res);
            bool anyLeft = false;
            for (int v = 0; v < P; ++v) anyLeft = anyLeft || L::any(res[v]);
            if (!anyLeft) {
                for (int k = 0; k < 8; ++k) out[k] = 0;
                return;
            }
        }
    }
    for (; i < nq; ++i) {
        const uint64* row = src.row(i);
        const int used = bitWidth(i + 1);
        for (int v = 0; v < P; ++v) {
            typename L::V carry = L::load(row + v * L::kWords);
            for (int l = 0; l < used; ++l) {
                const typename L::V c = L::andv(planes[l][v], carry);
                planes[l][v] = L::xorv(planes[l][v], carry);
                carry = c;
            }
        }
        if (earlyCheck(i + 1, nq, need)) {
            atLeast<L, P>(planes, bitWidth(i + 1), need - (nq - i - 1), res);
            bool anyLeft = false;
            for (int v = 0; v < P; ++v) anyLeft = anyLeft || L::any(res[v]);
            if (!anyLeft) {
                for (int k = 0; k < 8; ++k) out[k] = 0;
                return;
            }
        }
    }
    atLeast<L, P>(planes, levels, need, res);
    for (int v = 0; v < P; ++v) L::store(out + v * L::kWords, res[v]);
    if (planesOut != nullptr)
        for (int l = 0; l < levels; ++l)
            for (int v = 0; v < P; ++v) L::store(planesOut + 8 * l + v * L::kWords, planes[l][v]);
}

}  // namespace
