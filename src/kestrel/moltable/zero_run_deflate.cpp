// The encoder of zero_run_deflate.h.
#include "zero_run_deflate.h"

#include <cstring>

namespace moltable {

namespace {

constexpr uint32_t kAdlerMod = 65521;

// Fixed Huffman codes (RFC 1951, 3.2.6), stored bit-reversed so that they can be added to an LSB-first bit
// buffer as they are.
struct FixedCodes {
    uint16_t code[288];
    uint8_t bits[288];
    // length 3..258 -> (symbol, extra bits, extra value)
    uint16_t lenSymbol[259];
    uint8_t lenExtraBits[259];
    uint8_t lenExtra[259];

    static uint16_t reverse(uint32_t v, int n) {
        uint32_t r = 0;
        for (int i = 0; i < n; ++i) r |= ((v >> i) & 1u) << (n - 1 - i);
        return (uint16_t)r;
    }

    FixedCodes() {
        for (int s = 0; s < 288; ++s) {
            uint32_t c;
            int n;
            if (s < 144) c = 0x30 + s, n = 8;
            else if (s < 256) c = 0x190 + (s - 144), n = 9;
            else if (s < 280) c = (uint32_t)(s - 256), n = 7;
            else c = 0xC0 + (s - 280), n = 8;
            code[s] = reverse(c, n);
            bits[s] = (uint8_t)n;
        }
        static const uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int k = 0; k < 29; ++k) {
            const int last = k == 28 ? 258 : base[k] + (1 << extra[k]) - 1;
            for (int L = base[k]; L <= last && L <= 258; ++L) {
                lenSymbol[L] = (uint16_t)(257 + k);
                lenExtraBits[L] = extra[k];
                lenExtra[L] = (uint8_t)(L - base[k]);
            }
        }
        // 258 has its own symbol (285, no extra bits), not 284 with extra 31.
        lenSymbol[258] = 285;
        lenExtraBits[258] = 0;
        lenExtra[258] = 0;
    }
};

const FixedCodes& codes() {
    static const FixedCodes c;
    return c;
}

class BitWriter {
   public:
    explicit BitWriter(std::vector<unsigned char>& out) : out_(out) {}
    void put(uint32_t value, int n) {
        acc_ |= (uint64_t)value << count_;
        count_ += n;
        while (count_ >= 8) {
            out_.push_back((unsigned char)acc_);
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    void flushToByte() {
        if (count_ > 0) out_.push_back((unsigned char)acc_);
        acc_ = 0;
        count_ = 0;
    }

   private:
    std::vector<unsigned char>& out_;
    uint64_t acc_ = 0;
    int count_ = 0;
};

}  // namespace

void zeroRunDeflate(const unsigned char* data, size_t n, std::vector<unsigned char>& out) {
    const FixedCodes& c = codes();
    out.clear();
    out.reserve(n / 8 + 64);
    out.push_back(0x78);  // deflate, 32 KB window
    out.push_back(0x01);  // no dictionary, fastest; (0x78 * 256 + 0x01) % 31 == 0
    BitWriter bw(out);
    bw.put(1, 1);  // BFINAL
    bw.put(1, 2);  // BTYPE 01: fixed Huffman codes

    uint32_t a = 1, b = 0;
    size_t i = 0;
    while (i < n) {
        const unsigned char byte = data[i];
        bw.put(c.code[byte], c.bits[byte]);
        a += byte;
        if (a >= kAdlerMod) a -= kAdlerMod;
        b += a;
        if (b >= kAdlerMod) b -= kAdlerMod;
        ++i;
        if (byte != 0) continue;
        // The zero just written is the source of a run of distance-1 copies.
        size_t j = i;
        for (uint64_t w; j + 8 <= n; j += 8) {  // whole zero words first
            std::memcpy(&w, data + j, 8);
            if (w != 0) break;
        }
        while (j < n && data[j] == 0) ++j;
        size_t run = j - i;
        if (run < 3) continue;  // emitted as literals by the loop
        // Adler-32 over `run` zeros: a is unchanged, b grows by run * a.
        b = (uint32_t)((b + (uint64_t)(run % kAdlerMod) * a) % kAdlerMod);
        i = j;
        while (run >= 3) {
            size_t len = run > 258 ? 258 : run;
            // Leave no tail of 1 or 2 bytes that would need literals after a full copy, when avoidable.
            if (run > 258 && run - 258 < 3) len = run - 3;
            bw.put(c.code[c.lenSymbol[len]], c.bits[c.lenSymbol[len]]);
            if (c.lenExtraBits[len] != 0) bw.put(c.lenExtra[len], c.lenExtraBits[len]);
            bw.put(0, 5);  // distance code 0: distance 1 (five zero bits, no extra bits)
            run -= len;
        }
        for (; run > 0; --run) bw.put(c.code[0], c.bits[0]);  // 1 or 2 zeros left (already in b)
    }
    bw.put(c.code[256], c.bits[256]);  // end of block
    bw.flushToByte();
    const uint32_t adler = (b << 16) | a;
    out.push_back((unsigned char)(adler >> 24));
    out.push_back((unsigned char)(adler >> 16));
    out.push_back((unsigned char)(adler >> 8));
    out.push_back((unsigned char)adler);
}

}  // namespace moltable
