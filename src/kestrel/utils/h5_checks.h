// Checks on objects read from a database file, made before any value of the file sizes a buffer or steers a
// read. A file may be truncated, bit-flipped or edited by another program; whatever it holds, a check either
// passes or throws std::runtime_error naming the object, its message ending with names::rebuildFile.
//
// Call with the HDF5 lock held.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace utils {

// The element type a dataset of ours holds: "popCountArray" and "clusterIDs" are native int, the record
// datasets ("cfpData", "clusterFP", "fpArrayInCluster") native unsigned 64-bit. A dataset of another
// class, size or sign is refused: the library would convert its values silently.
enum class Elements { Int32, UInt64 };

// The full path of an open object, e.g. "/popCountBins/popCountBin_3/cfpData" (the raw name when unknown).
std::string objectPath(hid_t object, const std::string& fallback = "");

// Size in bytes of the file that holds `object`.
uint64_t fileLength(hid_t object);

// Checks an open dataset and returns its length: one-dimensional, elements of `kind`, and, for reading, an
// extent that the file holds (a contiguous dataset's bytes fit in the file; a chunked one has every chunk of
// its extent allocated). A dataset being written may not be filled yet: writing needs only the type and
// rank, and the library keeps every write inside the extent.
uint64_t checkedLength(hid_t dataset, Elements kind, bool forWriting = false);

// Throws unless the child `name` of `parent` is a group (a dataset or anything else in its place is refused).
// The child must exist.
void requireGroup(hid_t parent, const std::string& name);

// One member of a compound row type as the file must hold it.
struct FieldSpec {
    const char* name;
    H5T_class_t typeClass;  // H5T_STRING or H5T_INTEGER
    size_t size;            // bytes
};

// Checks an open table dataset ("MoleculeDataTable", "MolIdIndexTable") before the Table API reads it:
// one-dimensional, a compound of exactly `fields` (names, classes, sizes; any order), and a row count that
// the file's allocated chunks can hold. Returns the row count.
uint64_t checkedTableRows(hid_t dataset, const std::vector<FieldSpec>& fields);

// Text read from a damaged field, fit for a message: printable ASCII kept, every other byte as \xNN (a
// message must be valid UTF-8 to reach Python).
std::string printable(const std::string& bytes);

// The names of the links of an open group. A group whose links cannot be read (a damaged link table or heap)
// is refused by name, where H5Lexists would report each of its children as absent.
std::vector<std::string> readableLinks(hid_t group);

// Checks the bin group `name` of the open "popCountBins" group: a group whose links can be read, and, once
// its clustering completed (the "innerClusteringThreshold" attribute, the last thing clustering writes to a
// bin), a "clusters" group holding "clusterIDs", "clusterFP" and "fpArrayInCluster". Without them the bin's
// molecules would be missing from every search. The one clustered bin that keeps no clusters is a bin whose
// every record was vacated (popcount word 0, at `popcountWord` of each record of `recordWords` words): its
// "cfpData" is read to tell it apart, which happens only when something is missing.
void checkBinGroup(hid_t bins, const std::string& name, uint64_t recordWords, uint64_t popcountWord);

}  // namespace utils
