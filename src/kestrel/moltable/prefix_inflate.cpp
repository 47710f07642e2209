#include "prefix_inflate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace moltable {

namespace {

const unsigned kMaxBits = 15;
const size_t kTableSize = (size_t)1 << kMaxBits;

// A Huffman code as a full lookup table on the next 15 stream bits: entry = (code length << 9) | symbol,
// 0 where no code of the table starts with those bits.
struct Code {
    std::vector<uint16_t> table = std::vector<uint16_t>(kTableSize);
};

unsigned reverseBits(unsigned code, unsigned length) {
    unsigned r = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1) r = (r << 1) | (code & 1u);
    return r;
}

// Builds the canonical code of lengths[0, n); false for an over-subscribed set of lengths. An incomplete code
// leaves entries at 0, which the decoder reports when the stream uses them.
bool build(Code& code, const uint8_t* lengths, unsigned n) {
    unsigned count[kMaxBits + 1] = {0};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= (int)count[len];
        if (left < 0) return false;
    }
    // The first code of each length (RFC 1951, 3.2.2).
    count[0] = 0;
    unsigned first[kMaxBits + 1] = {0};
    unsigned c = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        c = (c + count[len - 1]) << 1;
        first[len] = c;
    }
    std::fill(code.table.begin(), code.table.end(), (uint16_t)0);
    for (unsigned s = 0; s < n; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        const unsigned rev = reverseBits(first[len]++, len);
        const uint16_t entry = (uint16_t)((len << 9) | s);
        for (size_t i = rev; i < kTableSize; i += (size_t)1 << len) code.table[i] = entry;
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
    uint32_t peek(unsigned n) {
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
    void refill() {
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

// One symbol of `code`; -1 on an unused code or a stream that ends inside the symbol.
inline int decode(Bits& bits, const Code& code) {
    const uint16_t entry = code.table[bits.peek(kMaxBits)];
    if (entry == 0 || !bits.drop(entry >> 9)) return -1;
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

}  // namespace

bool inflatePrefix(const unsigned char* src, size_t n, unsigned char* out, size_t want) {
    if (want == 0) return true;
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
            const size_t take = len < want - pos ? len : want - pos;
            std::memcpy(out + pos, at, take);
            pos += take;
            if (pos == want) return true;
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
            for (;;) {
                const int sym = decode(bits, *lit);
                if (sym < 0) return false;
                if (sym < 256) {
                    out[pos++] = (unsigned char)sym;
                    if (pos == want) return true;
                    continue;
                }
                if (sym == 256) break;
                if (sym > 285) return false;
                uint32_t extra;
                if (!bits.get(kLengthExtra[sym - 257], extra)) return false;
                size_t len = kLengthBase[sym - 257] + extra;
                const int dsym = decode(bits, *dist);
                if (dsym < 0 || dsym > 29) return false;
                if (!bits.get(kDistExtra[dsym], extra)) return false;
                const size_t d = kDistBase[dsym] + extra;
                if (d > pos) return false;
                if (len > want - pos) len = want - pos;
                unsigned char* to = out + pos;
                const unsigned char* from = to - d;
                if (d == 1) {
                    std::memset(to, *from, len);
                } else if (d >= len) {
                    std::memcpy(to, from, len);
                } else {
                    for (size_t k = 0; k < len; ++k) to[k] = from[k];
                }
                pos += len;
                if (pos == want) return true;
            }
        } else {
            return false;
        }
        if (final) return false;  // the stream ended before `want` bytes
    }
}

}  // namespace moltable
