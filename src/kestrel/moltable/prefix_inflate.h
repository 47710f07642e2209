// Inflating only the head of a zlib stream (RFC 1950 around DEFLATE, RFC 1951), for reading a few rows of a
// compressed chunk of "MoleculeDataTable": decoding stops as soon as the last wanted row is out, and a run
// copied from one byte back (the zero padding of the fixed-length text fields) is a memset, so a row costs
// about its few dozen symbols instead of its 1104 bytes.
//
// Any stream the deflate filter can hold is read (stored, fixed and dynamic blocks); a malformed one (a bad
// header or code, a distance before the start, a stream that ends early) gives false, never a read or a
// write outside the given buffers. inflatePrefix does not verify the checksum (decoding stops before it);
// inflateWhole does.
#pragma once

#include <cstddef>

namespace moltable {

// Writes the first `want` bytes the stream src[0, n) inflates to into out[0, want). False when the stream
// is malformed or inflates to fewer than `want` bytes.
bool inflatePrefix(const unsigned char* src, size_t n, unsigned char* out, size_t want);

// Inflates the whole stream src[0, n) into out[0, size): false unless it inflates to exactly `size` bytes and
// its Adler-32 checksum matches them (as the library's own read checks).
bool inflateWhole(const unsigned char* src, size_t n, unsigned char* out, size_t size);

}  // namespace moltable
