/*
 * Checks that objects of an HDF5 store have the shape the code expects, and turns each mismatch
 * into a std::runtime_error from names::inconsistentMessage that quotes the object's path and says
 * what is wrong. Integer datasets are checked for class, width, sign and rank one, and compound
 * tables field by field. Both are then checked for an extent that the file's storage can actually
 * hold. Groups are checked by object type, and link listings are checked against look-ups by name.
 * checkBinGroup combines these: a bin that carries the clustering-threshold attribute must have
 * its clusters group and three datasets, but their absence is refused only while the bin's records
 * include one with a non-zero popcount word.
 */
#include "h5_checks.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "h5_handle.h"
#include "h5_names.h"

namespace utils {

namespace {

// Never returns; the quoted path in the message says which dataset or group is inconsistent.
[[noreturn]] void refuse(hid_t object, const std::string& detail) {
    throw std::runtime_error(names::inconsistentMessage("\"" + objectPath(object) + "\"", detail));
}

// Rank 1 and its length; anything else is refused.
uint64_t oneDimensionalLength(hid_t dataset) {
    DataSpaceHandle space(H5Dget_space(dataset));
    if (!space) refuse(dataset, "its dataspace cannot be read");
    // A scalar dataspace has rank 0 and a failed query is negative, so both are refused here along
    // with ranks above one.
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank != 1) refuse(dataset, "it has " + std::to_string(rank) + " dimensions, not 1");
    hsize_t length = 0;
    // Only the current size is asked for; the maximum is not, so an unlimited maximum is accepted.
    if (H5Sget_simple_extent_dims(space.get(), &length, nullptr) < 0) refuse(dataset, "its extent cannot be read");
    return (uint64_t)length;
}

// The extent must be one the file holds. Contiguous data occupies its bytes in the file. Chunked data lives in
// allocated chunks, each holding at most one chunk's elements; a dataset written by us has every chunk of its
// extent allocated, while an extent enlarged by another program (or a flipped dataspace byte) has not, and
// would read as fill values.
void checkExtentAgainstFile(hid_t dataset, uint64_t length, size_t elementSize) {
    // An empty extent needs no storage, and returning here also keeps (length - 1) below from
    // wrapping around.
    if (length == 0) return;
    PropListHandle create(H5Dget_create_plist(dataset));
    if (!create) refuse(dataset, "its creation properties cannot be read");
    if (H5Pget_layout(create.get()) == H5D_CHUNKED) {
        hsize_t chunk = 0, chunks = 0;
        // Rank one is already established, so one chunk dimension is enough; a zero chunk would
        // divide by zero below.
        if (H5Pget_chunk(create.get(), 1, &chunk) != 1 || chunk == 0) refuse(dataset, "its chunk size cannot be read");
        // The whole extent's dataspace (this library version refuses H5S_ALL here).
        DataSpaceHandle all(H5Dget_space(dataset));
        if (!all || H5Dget_num_chunks(dataset, all.get(), &chunks) < 0)
            refuse(dataset, "its chunk index cannot be read");
        // The chunks needed are length / chunk rounded up: 2500 elements in chunks of 1000 need
        // 2499 / 1000 + 1 = 3, so 2 allocated chunks are refused.
        if (chunks < (length - 1) / chunk + 1)
            refuse(dataset, "it claims " + std::to_string(length) + " elements but the file holds " +
                                std::to_string(chunks) + " of its chunks of " + std::to_string(chunk));
        return;
    }
    // Any layout other than chunked: the claimed bytes must fit within the whole file's size,
    // which bounds the extent only coarsely.
    const uint64_t bytes = length * elementSize;
    const uint64_t fileBytes = fileLength(dataset);
    // The division catches a product that overflowed 64 bits; fileLength gives 0 when the size
    // cannot be read, which refuses any non-empty extent.
    if (bytes / elementSize != length || bytes > fileBytes)
        refuse(dataset, "it claims " + std::to_string(length) + " elements of " + std::to_string(elementSize) +
                            " bytes, more than the file's " + std::to_string(fileBytes) + " bytes");
}

}  // namespace

std::string objectPath(hid_t object, const std::string& fallback) {
    // A call with no buffer returns only the name's length; zero or negative means no name or a
    // failure, and the fallback is returned.
    const ssize_t n = H5Iget_name(object, nullptr, 0);
    if (n <= 0) return fallback;
    // One extra byte for the terminating null the library writes, dropped again by the resize.
    std::string path((size_t)n + 1, '\0');
    H5Iget_name(object, &path[0], path.size());
    path.resize((size_t)n);
    return path;
}

uint64_t fileLength(hid_t object) {
    FileHandle file(H5Iget_file_id(object));
    hsize_t size = 0;
    if (!file || H5Fget_filesize(file.get(), &size) < 0) return 0;
    return (uint64_t)size;
}

// Int32 requires signed 4-byte integers and UInt64 unsigned 8-byte ones; byte order is not
// compared. With forWriting set, only type and rank are checked, not the extent against the file.
uint64_t checkedLength(hid_t dataset, Elements kind, bool forWriting) {
    DataTypeHandle type(H5Dget_type(dataset));
    if (!type) refuse(dataset, "its type cannot be read");
    const size_t wantSize = kind == Elements::Int32 ? 4 : 8;
    const H5T_sign_t wantSign = kind == Elements::Int32 ? H5T_SGN_2 : H5T_SGN_NONE;
    const H5T_class_t cls = H5Tget_class(type.get());
    const size_t size = H5Tget_size(type.get());
    if (cls != H5T_INTEGER || size != wantSize || H5Tget_sign(type.get()) != wantSign)
        refuse(dataset, std::string("it does not hold ") +
                            (kind == Elements::Int32 ? "32-bit signed integers" : "64-bit unsigned integers") +
                            " (type class " + std::to_string((int)cls) + ", " + std::to_string(size) + " bytes)");
    const uint64_t length = oneDimensionalLength(dataset);
    if (!forWriting) checkExtentAgainstFile(dataset, length, size);
    return length;
}

void requireGroup(hid_t parent, const std::string& name) {
    H5O_info_t info;
    if (H5Oget_info_by_name2(parent, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
        throw std::runtime_error(names::inconsistentMessage(
            "\"" + objectPath(parent) + "/" + name + "\"", "the object cannot be read"));
    if (info.type != H5O_TYPE_GROUP)
        throw std::runtime_error(names::inconsistentMessage("\"" + objectPath(parent, "") + "/" + name + "\"",
                                                            "it is not a group"));
}

// Fields are looked up by name, so their order in the row is not checked, but their count must
// match exactly.
uint64_t checkedTableRows(hid_t dataset, const std::vector<FieldSpec>& fields) {
    DataTypeHandle type(H5Dget_type(dataset));
    if (!type) refuse(dataset, "its type cannot be read");
    if (H5Tget_class(type.get()) != H5T_COMPOUND) refuse(dataset, "its rows are not compound");
    const int members = H5Tget_nmembers(type.get());
    if (members != (int)fields.size())
        refuse(dataset, "its rows have " + std::to_string(members) + " fields, not " + std::to_string(fields.size()));
    for (const FieldSpec& f : fields) {
        const int index = H5Tget_member_index(type.get(), f.name);
        if (index < 0) refuse(dataset, std::string("its rows have no field \"") + f.name + "\"");
        DataTypeHandle member(H5Tget_member_type(type.get(), (unsigned)index));
        if (!member || H5Tget_class(member.get()) != f.typeClass || H5Tget_size(member.get()) != f.size)
            refuse(dataset, std::string("field \"") + f.name + "\" does not have its " + std::to_string(f.size) +
                                "-byte " + (f.typeClass == H5T_STRING ? "string" : "integer") + " type");
    }
    const uint64_t rows = oneDimensionalLength(dataset);
    // The extent is checked with the whole compound row's size as the element size.
    checkExtentAgainstFile(dataset, rows, H5Tget_size(type.get()));
    return rows;
}

// Bytes outside printable ASCII, and the backslash itself, become \x and two lowercase hex digits,
// so byte 0x0a reads as \x0a and an escape cannot be confused with a literal character.
std::string printable(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<std::string> readableLinks(hid_t group) {
    std::vector<std::string> children;
    // A lambda without captures converts to the library's callback pointer; returning 0 lets the
    // iteration continue.
    auto collect = [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
        static_cast<std::vector<std::string>*>(out)->push_back(name);
        return 0;
    };
    hsize_t next = 0;
    // H5_ITER_NATIVE visits links in whatever order the library finds fastest, so the list is not
    // sorted.
    if (H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, &next, collect, &children) < 0)
        refuse(group, "its links cannot be read");
    // Look-ups by name go through the link index's keys, which the listing does not use: a damaged key hides
    // a link from every look-up while the listing still shows it.
    for (const std::string& name : children)
        if (H5Lexists(group, name.c_str(), H5P_DEFAULT) <= 0)
            refuse(group, "its link \"" + printable(name) + "\" is listed but cannot be looked up");
    return children;
}

namespace {

bool contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// True when some record of the open record dataset has a non-zero popcount word.
bool holdsLiveRecord(hid_t records, uint64_t recordWords, uint64_t popcountWord) {
    // Without forWriting this also checks that the extent is held in the file.
    const uint64_t words = checkedLength(records, Elements::UInt64);
    // A zero record size or a popcount position outside the record would make the stepping below
    // meaningless, so both are refused with the length.
    if (recordWords == 0 || popcountWord >= recordWords || words % recordWords != 0)
        refuse(records, "its length " + std::to_string(words) + " is not a whole number of records of " +
                            std::to_string(recordWords) + " words");
    // Reads at most 1000 records at a time, and the buffer is no larger than the whole dataset.
    const uint64_t sliceWords = 1000 * recordWords;
    std::vector<uint64_t> buffer((size_t)std::min(words, sliceWords));
    DataSpaceHandle fileSpace(H5Dget_space(records));
    for (uint64_t position = 0; position < words; position += sliceWords) {
        const hsize_t start[1] = {position}, count[1] = {std::min(words - position, sliceWords)};
        DataSpaceHandle memSpace(H5Screate_simple(1, count, nullptr));
        if (!fileSpace || !memSpace ||
            H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dread(records, H5T_NATIVE_UINT64, memSpace.get(), fileSpace.get(), H5P_DEFAULT, buffer.data()) < 0)
            refuse(records, "words " + std::to_string(position) + " on cannot be read");
        // Each slice starts on a record boundary because sliceWords is a multiple of recordWords;
        // with recordWords 4 and popcountWord 2 this tests words 2, 6, 10 and so on.
        for (uint64_t w = popcountWord; w < count[0]; w += recordWords)
            if (buffer[(size_t)w] != 0) return true;
    }
    return false;
}

}  // namespace

void checkBinGroup(hid_t bins, const std::string& name, uint64_t recordWords, uint64_t popcountWord) {
    // Checked before opening, so a non-group in the bin's place is refused with a message of its
    // own.
    requireGroup(bins, name);
    GroupHandle bin(H5Gopen2(bins, name.c_str(), H5P_DEFAULT));
    if (!bin)
        throw std::runtime_error(names::inconsistentMessage("\"" + objectPath(bins) + "/" + name + "\"",
                                                            "the group cannot be opened"));
    const std::vector<std::string> children = readableLinks(bin.get());
    // A bin without the threshold attribute has no clustering requirements.
    const htri_t clustered = H5Aexists(bin.get(), names::innerClusteringThreshold);
    if (clustered < 0) refuse(bin.get(), "its attributes cannot be read");
    if (clustered == 0) return;  // not clustered yet: its records are searched without clusters

    std::string missing;
    if (!contains(children, names::clusters)) {
        missing = names::clusters;
    } else {
        requireGroup(bin.get(), names::clusters);
        GroupHandle clusters(H5Gopen2(bin.get(), names::clusters, H5P_DEFAULT));
        if (!clusters)
            throw std::runtime_error(names::inconsistentMessage(
                "\"" + objectPath(bin.get()) + "/" + names::clusters + "\"", "the group cannot be opened"));
        const std::vector<std::string> datasets = readableLinks(clusters.get());
        // Only the first absent dataset, in this order, is named in the message.
        for (const char* d : {names::clusterIDs, names::clusterFP, names::fpArrayInCluster})
            if (missing.empty() && !contains(datasets, d)) missing = d;
    }
    // Missing clustering data is also tolerated when the bin has no record dataset or, as checked
    // next, none of its records has a non-zero popcount word.
    if (missing.empty() || !contains(children, names::cfpData)) return;
    DataSetHandle records(H5Dopen2(bin.get(), names::cfpData, H5P_DEFAULT));
    if (!records)
        throw std::runtime_error(names::inconsistentMessage(
            "\"" + objectPath(bin.get()) + "/" + names::cfpData + "\"", "it cannot be opened"));
    // The message names the bin by its name as given, not by its full path.
    if (holdsLiveRecord(records.get(), recordWords, popcountWord))
        throw std::runtime_error(names::inconsistentMessage(
            name, "its clustering completed (it has \"" + std::string(names::innerClusteringThreshold) +
                      "\") but \"" + missing + "\" is missing"));
}

}  // namespace utils
