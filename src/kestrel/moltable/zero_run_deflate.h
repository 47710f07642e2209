// A zlib stream (RFC 1950 around one fixed-Huffman DEFLATE block, RFC 1951) for data that is mostly runs of
// zero bytes, such as chunks of "MoleculeDataTable": a row is 1104 bytes of which the ID and SMILES texts
// fill a few dozen, the rest is the zero padding of the two fixed-length fields.
//
// Bytes are written as literals, except that a run of zero bytes after a zero byte becomes back-references
// at distance 1 (258 bytes per 13-bit code). The Adler-32 checksum of a zero run is computed in closed form.
// Encoding costs a fraction of a microsecond per row, against several for zlib's compressor at any level; the
// stream is about a third larger than zlib's at level 6. Any inflater (the HDF5 deflate filter of every
// reader) decompresses it: it is a standard stream, only chosen more simply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace moltable {

// Appends the zlib stream of data[0, n) to `out` (cleared first).
void zeroRunDeflate(const unsigned char* data, size_t n, std::vector<unsigned char>& out);

}  // namespace moltable
