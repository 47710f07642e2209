#include "prefix_inflate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace moltable {

namespace {

const unsigned kMaxBits = 15;
// Codes of up to kFastBits bits are found with one look-up in a table small enough to stay in the first-level
// cache (the fixed codes have at most 9); longer ones are decoded bit by bit from the canonical counts.
const unsigned kFastBits = 10;
const size_t kFastSize = (size_t)1 << kFastBits;

// A Huffman code: fast[next kFastBits stream bits] = (code length << 9) | symbol, 0 where the code is longer
// (or no code starts with those bits); count and symbols (by length, then symbol) for the longer codes.
struct Code {
    uint16_t fast[kFastSize];
    uint16_t count[kMaxBits + 1];
    uint16_t symbols[288];
};

unsigned reverseBits(unsigned code, unsigned length) {
    unsigned r = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1) r = (r << 1) | (code & 1u);
    return r;
}

// Builds the canonical code of lengths[0, n) (n <= 288); false for an over-subscribed set of lengths. An
// incomplete code is allowed: a stream that uses one of its missing codes is reported by the decoder.
bool build(Code& code, const uint8_t* lengths, unsigned n) {
    std::memset(code.count, 0, sizeof(code.count));
    for (unsigned s = 0; s < n; ++s) ++code.count[lengths[s]];
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= (int)code.count[len];
        if (left < 0) return false;
    }
    unsigned offs[kMaxBits + 2] = {0};
    for (unsigned len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + code.count[len];
    for (unsigned s = 0; s < n; ++s)
        if (lengths[s] != 0) code.symbols[offs[lengths[s]]++] = (uint16_t)s;
    // The first code of each length (RFC 1951, 3.2.2).
    unsigned first[kMaxBits + 1] = {0};
    unsigned c = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        c = (c + (len == 1 ? 0u : code.count[len - 1])) << 1;
        first[len] = c;
    }
    std::memset(code.fast, 0, sizeof(code.fast));
    for (unsigned s = 0; s < n; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        const unsigned value = first[len]++;
        if (len > kFastBits) continue;
        const unsigned rev = reverseBits(value, len);
        const uint16_t entry = (uint16_t)((len << 9) | s);
        for (size_t i = rev; i < kFastSize; i += (size_t)1 << len) code.fast[i] = entry;
    }
    return true;
}

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct FixedCodes {
    Code lit, dist;
};

const FixedCodes& fixedCodes() {
    static FixedCodes* codes = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        codes = new FixedCodes();
        uint8_t lengths[288];
        for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        build(codes->lit, lengths, 288);
        uint8_t dl[30];
        std::memset(dl, 5, sizeof(dl));
        build(codes->dist, dl, 30);
    });
    return *codes;
}

class Bits {
   public:
    Bits(const unsigned char* p, size_t n) : p_(p), end_(p + n) {}
    // The next `n` (<= 32) bits, not consumed; bits past the end of the stream read as zero.
    __attribute__((always_inline)) uint32_t peek(unsigned n) {
        refill();
        return (uint32_t)(buf_ & (((uint64_t)1 << n) - 1));
    }
    // Consumes n bits; false when the stream has fewer.
    bool drop(unsigned n) {
        if (n > count_) return false;
        buf_ >>= n;
        count_ -= n;
        return true;
    }
    bool get(unsigned n, uint32_t& v) {
        v = peek(n);
        return drop(n);
    }
    // Drops the bits up to the next byte boundary and hands back the unread whole bytes still buffered.
    const unsigned char* alignedPosition() {
        drop(count_ % 8);
        const unsigned char* at = p_ - count_ / 8;
        buf_ = 0;
        count_ = 0;
        return at;
    }
    void restart(const unsigned char* at) { p_ = at; }
    const unsigned char* end() const { return end_; }

   private:
    __attribute__((always_inline)) void refill() {
        if (count_ > 56) return;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (end_ - p_ >= 8) {
            // Eight bytes at once; only the whole bytes that fit are counted as read. The bits of the next byte
            // that land above count_ are that byte's own bits at their own places, so reading it again later
            // ORs the same values there.
            uint64_t v;
            std::memcpy(&v, p_, 8);
            buf_ |= v << count_;
            const unsigned bytes = (63 - count_) >> 3;
            p_ += bytes;
            count_ += bytes * 8;
            return;
        }
#endif
        while (count_ <= 56 && p_ < end_) {
            buf_ |= (uint64_t)*p_++ << count_;
            count_ += 8;
        }
    }
    const unsigned char* p_;
    const unsigned char* end_;
    uint64_t buf_ = 0;
    unsigned count_ = 0;
};

// A code longer than kFastBits, one bit at a time (the canonical decoding of RFC 1951's zlib reference).
int decodeSlow(Bits& bits, const Code& code) {
    const uint32_t window = bits.peek(kMaxBits);
    int value = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        value |= (int)((window >> (len - 1)) & 1u);
        const int count = code.count[len];
        if (value - count < first) return bits.drop(len) ? code.symbols[index + (value - first)] : -1;
        index += count;
        first += count;
        first <<= 1;
        value <<= 1;
    }
    return -1;
}

// One symbol of `code`; -1 on an unused code or a stream that ends inside the symbol.
inline __attribute__((always_inline)) int decode(Bits& bits, const Code& code) {
    const uint16_t entry = code.fast[bits.peek(kFastBits)];
    if (entry == 0) return decodeSlow(bits, code);
    if (!bits.drop(entry >> 9)) return -1;
    return entry & 0x1ff;
}

bool readDynamic(Bits& bits, Code& lit, Code& dist) {
    uint32_t hlit, hdist, hclen;
    if (!bits.get(5, hlit) || !bits.get(5, hdist) || !bits.get(4, hclen)) return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    if (hlit > 286 || hdist > 30) return false;
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t clen[19] = {0};
    for (unsigned i = 0; i < hclen; ++i) {
        uint32_t v;
        if (!bits.get(3, v)) return false;
        clen[order[i]] = (uint8_t)v;
    }
    Code lenCode;
    if (!build(lenCode, clen, 19)) return false;
    uint8_t lengths[286 + 30] = {0};
    unsigned i = 0;
    while (i < hlit + hdist) {
        const int sym = decode(bits, lenCode);
        if (sym < 0) return false;
        if (sym < 16) {
            lengths[i++] = (uint8_t)sym;
            continue;
        }
        uint32_t rep;
        uint8_t value = 0;
        if (sym == 16) {
            if (i == 0 || !bits.get(2, rep)) return false;
            value = lengths[i - 1];
            rep += 3;
        } else if (sym == 17) {
            if (!bits.get(3, rep)) return false;
            rep += 3;
        } else {
            if (!bits.get(7, rep)) return false;
            rep += 11;
        }
        if (i + rep > hlit + hdist) return false;
        while (rep--) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;  // a block must be able to end
    return build(lit, lengths, hlit) && build(dist, lengths + hlit, hdist);
}

// Whole = false: stops once `want` bytes are out. Whole = true: the stream must inflate to exactly `want`
// bytes, end there, and carry their Adler-32, which is summed as the bytes come out (a run of one byte in
// closed form, as the encoder does).
template <bool Whole>
bool inflateImpl(const unsigned char* src, size_t n, unsigned char* outBuffer, size_t want) {
    // Nothing else is written through it: the bit reader's state can stay in registers.
    unsigned char* __restrict out = outBuffer;
    const uint64_t kMod = 65521;
    uint64_t sumA = 1, sumB = 0;  // Adler-32 halves, reduced at every copy and at the end
    if (!Whole && want == 0) return true;
    if (n < 2) return false;
    const unsigned cmf = src[0], flg = src[1];
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) return false;
    Bits bits(src + 2, n - 2);
    size_t pos = 0;
    Code dynLit, dynDist;
    for (;;) {
        uint32_t final, type;
        if (!bits.get(1, final) || !bits.get(2, type)) return false;
        if (type == 0) {
            const unsigned char* at = bits.alignedPosition();
            if (bits.end() - at < 4) return false;
            const unsigned len = at[0] | (unsigned)at[1] << 8, nlen = at[2] | (unsigned)at[3] << 8;
            if ((len ^ 0xffffu) != nlen) return false;
            at += 4;
            if ((size_t)(bits.end() - at) < len) return false;
            if (Whole && len > want - pos) return false;
            const size_t take = len < want - pos ? len : want - pos;
            std::memcpy(out + pos, at, take);
            if (Whole) {
                for (size_t k = 0; k < take; ++k) {
                    sumA += at[k];
                    sumB += sumA;
                }
                sumA %= kMod;
                sumB %= kMod;
            }
            pos += take;
            if (!Whole && pos == want) return true;
            bits.restart(at + len);
        } else if (type == 1 || type == 2) {
            const Code* lit;
            const Code* dist;
            if (type == 1) {
                lit = &fixedCodes().lit;
                dist = &fixedCodes().dist;
            } else {
                if (!readDynamic(bits, dynLit, dynDist)) return false;
                lit = &dynLit;
                dist = &dynDist;
            }
            Bits b = bits;  // a local copy the compiler keeps in registers
            for (;;) {
                const int sym = decode(b, *lit);
                if (sym < 0) return false;
                if (sym < 256) {
                    if (Whole) {
                        if (pos == want) return false;
                        sumA += (unsigned)sym;  // unreduced between copies: a chunk of megabytes cannot overflow
                        sumB += sumA;
                    }
                    out[pos++] = (unsigned char)sym;
                    if (!Whole && pos == want) return true;
                    continue;
                }
                if (sym == 256) {
                    bits = b;
                    break;
                }
                if (sym > 285) return false;
                uint32_t extra;
                if (!b.get(kLengthExtra[sym - 257], extra)) return false;
                size_t len = kLengthBase[sym - 257] + extra;
                const int dsym = decode(b, *dist);
                if (dsym < 0 || dsym > 29) return false;
                if (!b.get(kDistExtra[dsym], extra)) return false;
                const size_t d = kDistBase[dsym] + extra;
                if (d > pos) return false;
                if (len > want - pos) {
                    if (Whole) return false;
                    len = want - pos;
                }
                unsigned char* to = out + pos;
                const unsigned char* from = to - d;
                if (d == 1) {
                    const unsigned char c = *from;
                    std::memset(to, c, len);
                    if (Whole) {
                        sumA %= kMod;
                        sumB = (sumB + len * sumA + (uint64_t)c * (len * (len + 1) / 2)) % kMod;
                        sumA = (sumA + len * c) % kMod;
                    }
                } else {
                    if (d >= len) {
                        std::memcpy(to, from, len);
                    } else {
                        for (size_t k = 0; k < len; ++k) to[k] = from[k];
                    }
                    if (Whole) {
                        for (size_t k = 0; k < len; ++k) {
                            sumA += to[k];
                            sumB += sumA;
                        }
                        sumA %= kMod;
                        sumB %= kMod;
                    }
                }
                pos += len;
                if (!Whole && pos == want) return true;
            }
        } else {
            return false;
        }
        if (final) break;
    }
    if (!Whole || pos != want) return false;  // the stream ended before `want` bytes
    const unsigned char* at = bits.alignedPosition();
    if (bits.end() - at < 4) return false;
    const uint32_t stored = (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
    return stored == (uint32_t)((sumB % kMod) << 16 | (sumA % kMod));
}

}  // namespace

bool inflatePrefix(const unsigned char* src, size_t n, unsigned char* out, size_t want) {
    return inflateImpl<false>(src, n, out, want);
}

bool inflateWhole(const unsigned char* src, size_t n, unsigned char* out, size_t size) {
    return inflateImpl<true>(src, n, out, size);
}

}  // namespace moltable
