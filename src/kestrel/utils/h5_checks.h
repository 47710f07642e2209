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

}  // namespace utils
