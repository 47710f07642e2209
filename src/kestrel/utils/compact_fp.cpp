#include "compact_fp.h"

#include <time.h>

#include <cstring>
#include <stdexcept>

#include "bitops.h"

namespace utils {

namespace {

// Eight characters '0'/'1' loaded as one little-endian word: every byte is 0x30 or 0x31.
inline bool eightBinaryDigits(uint64 x) { return (x & 0xFEFEFEFEFEFEFEFEULL) == 0x3030303030303030ULL; }

// Gathers the low bit of each byte of x into 8 bits, byte 0 (the first character) becoming the most
// significant: bit i of byte i is moved to bit 63 - i by one multiplication (the partial products land on
// distinct positions, so nothing carries into the top byte).
inline uint64 gatherEight(uint64 x) { return ((x & 0x0101010101010101ULL) * 0x8040201008040201ULL) >> 56; }

[[noreturn]] void throwBadCharacter(const std::string& text, size_t pos, const std::string& what) {
    unsigned char c = (unsigned char)text[pos];
    std::string shown = (c >= 0x20 && c < 0x7f) ? std::string("'") + (char)c + "'" : "byte " + std::to_string(c);
    throw std::invalid_argument("invalid fingerprint text" + (what.empty() ? std::string() : " for " + what) +
                                ": character " + shown + " at position " + std::to_string(pos) +
                                " is not '0' or '1'");
}

// Parses characters [begin, begin + len) (len <= 64) as a base-2 number, first character most significant.
// Returns false at the first character that is not '0' or '1'.
inline bool parseChunk(const char* p, size_t len, uint64& out) {
    uint64 v = 0;
    size_t i = 0;
    if (len == 64) {
        for (; i < 64; i += 8) {
            uint64 x;
            std::memcpy(&x, p + i, 8);
            if (!eightBinaryDigits(x)) return false;
            v = (v << 8) | gatherEight(x);
        }
        out = v;
        return true;
    }
    for (; i < len; ++i) {
        unsigned char c = (unsigned char)p[i];
        if (c != '0' && c != '1') return false;
        v = (v << 1) | (uint64)(c - '0');
    }
    out = v;
    return true;
}

[[noreturn]] void throwAtFirstBad(const std::string& text, size_t from, const std::string& what) {
    for (size_t i = from; i < text.size(); ++i)
        if (text[i] != '0' && text[i] != '1') throwBadCharacter(text, i, what);
    throw std::logic_error("fingerprint chunk rejected without a bad character");
}

// Encodes all chunks of `text` into words out[0..], returns the popcount.
uint64 encodeWords(const std::string& text, uint64* out, const std::string& what) {
    uint64 count = 0;
    const size_t n = text.size();
    for (size_t k = 0, pos = 0; pos < n; ++k, pos += 64) {
        size_t len = n - pos < 64 ? n - pos : 64;
        uint64 v;
        if (!parseChunk(text.data() + pos, len, v)) throwAtFirstBad(text, pos, what);
        out[k] = v;
        count += (uint64)__builtin_popcountll(v);
    }
    return count;
}

}  // namespace

void checkFingerprintText(const std::string& fingerprint, size_t maxBits, const std::string& what) {
    if (fingerprint.size() > maxBits)
        throw std::invalid_argument((what.empty() ? std::string("fingerprint text") : what) + " has " +
                                    std::to_string(fingerprint.size()) + " characters, more than the " +
                                    std::to_string(maxBits) + " bits of a fingerprint in this database");
    for (size_t i = 0; i < fingerprint.size(); ++i)
        if (fingerprint[i] != '0' && fingerprint[i] != '1') throwBadCharacter(fingerprint, i, what);
}

void BitStrToCompactFPArray(const std::string& fingerprint, std::string molId, uint64* out, int molIdOffset,
                            int CFPSize) {
    const size_t fpWords = (size_t)(CFPSize - molIdOffset - 1);
    if (molIdOffset < 0 || CFPSize < molIdOffset + 1)
        throw std::invalid_argument("invalid record geometry: molIdOffset " + std::to_string(molIdOffset) +
                                    ", CFPSize " + std::to_string(CFPSize));
    if (fingerprint.size() > fpWords * 64)
        throw std::invalid_argument("fingerprint text of molecule '" + molId + "' has " +
                                    std::to_string(fingerprint.size()) + " characters, more than the " +
                                    std::to_string(fpWords * 64) + " bits of a fingerprint in this database");
    // The ID words must keep a terminating zero byte.
    if (molIdOffset > 0 && molId.size() > (size_t)molIdOffset * 8 - 1)
        throw std::invalid_argument("molecule ID '" + molId + "' is longer than the " +
                                    std::to_string((size_t)molIdOffset * 8 - 1) + " bytes a record holds");
    if (molIdOffset == 0 && !molId.empty() && molId != "_")
        throw std::invalid_argument("a record without ID words cannot hold molecule ID '" + molId + "'");
    std::memset(out, 0, sizeof(uint64) * (size_t)CFPSize);
    if (molIdOffset > 0) std::memcpy(out, molId.data(), molId.size());
    out[CFPSize - 1] = encodeWords(fingerprint, out + molIdOffset, "molecule '" + molId + "'");
}

std::string getMolIdFromCompactFPArray(const uint64* record, int molIdMaxLength) {
    const char* bytes = reinterpret_cast<const char*>(record);
    size_t limit = molIdMaxLength < 0 ? 0 : (size_t)molIdMaxLength + 1;
    size_t len = strnlen(bytes, limit);
    return std::string(bytes, len);
}

std::vector<uint64> getCompactFingerPrintArray(const std::string& fingerprint) {
    const size_t chunks = (fingerprint.size() + 63) / 64;
    std::vector<uint64> out(chunks + 1, 0);
    out[chunks] = encodeWords(fingerprint, out.data(), "");
    return out;
}

int bitwiseAndPopcount(const std::vector<uint64>& a, const std::vector<uint64>& b) {
    if (a.size() % 8 != 0) return -1;
    if (a.size() != b.size()) return -1;
    return (int)andPopcount(a.data(), b.data(), a.size());
}

double get_posix_clock_time() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
    return ((double)((int64_t)ts.tv_sec * 1000000000LL) + (double)ts.tv_nsec) / 1000000.0;
}

}  // namespace utils
