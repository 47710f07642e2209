// Compact fingerprint records and the bit operations on them.
//
// A compact fingerprint record is CFPSize unsigned 64-bit words:
//
//   words [0, molIdOffset)                  ID words: the molecule ID's bytes in order, a zero byte after
//                                           them, zero bytes to the end. Byte b of word w is ID byte 8w + b
//                                           (bits 8b..8b+7 of the word, i.e. the text laid into memory on a
//                                           little-endian machine).
//   words [molIdOffset, molIdOffset+fpSize) fingerprint words: word k holds characters 64k..64k+63 of the
//                                           fingerprint text; character 64k is bit 63, character 64k+63 is
//                                           bit 0; '1' is a set bit.
//   word  CFPSize-1 (CFPPopCountIndex)      the number of set bits of the fingerprint words.
//
// A text shorter than 64*fpSize leaves the words it does not reach at zero; a final chunk of L < 64
// characters fills bits L-1..0 of its word (the chunk read as a base-2 number).
//
// In a cluster representative word 0 is overwritten with the end of the cluster's member run; member and
// stored records keep their ID there.
//
// Degenerate cases, decided once: two all-zero fingerprints score 0.0 (the reciprocal table holds 0 at
// index 0); an empty text encodes to an all-zero record; `bitwiseAndPopcount` of two empty vectors is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef unsigned long long uint64;

namespace utils {

// Encodes `fingerprint` into `out` (CFPSize words supplied by the caller).
// Throws std::invalid_argument naming the position of the first character that is not '0' or '1'.
// Callers check lengths (ID and text) before calling; this function copies at most
// molIdOffset*8 - 1 ID bytes and at most 64*(CFPSize - molIdOffset - 1) fingerprint characters
// are representable, longer texts are rejected with std::invalid_argument as well.
void BitStrToCompactFPArray(const std::string& fingerprint, std::string molId, uint64* out, int molIdOffset,
                            int CFPSize);

// The molecule ID of a record: the characters before the first zero byte among its first
// molIdMaxLength + 1 bytes.
std::string getMolIdFromCompactFPArray(const uint64* record, int molIdMaxLength);

// Query-side form without ID words: ceil(len/64) fingerprint words followed by the popcount.
// The empty text gives [0]. Throws std::invalid_argument on a character other than '0'/'1'.
std::vector<uint64> getCompactFingerPrintArray(const std::string& fingerprint);

// Common set bits of a and b; -1 when a's length is not a multiple of 8 or the lengths differ.
int bitwiseAndPopcount(const std::vector<uint64>& a, const std::vector<uint64>& b);

// Milliseconds of CLOCK_MONOTONIC with a fractional part; 0.0 if the clock cannot be read.
double get_posix_clock_time();

// Checks a fingerprint text without encoding it: throws std::invalid_argument when a character is not
// '0' or '1' ("... position N ...") or when the text is longer than maxBits characters.
// `what` names the argument in the message (e.g. "fingerprint of molecule 'm1'" or "query 3").
void checkFingerprintText(const std::string& fingerprint, size_t maxBits, const std::string& what);

}  // namespace utils
