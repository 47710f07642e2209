// The HDF5 access layer: every group, attribute and one-dimensional dataset operation of the store and
// of clustering goes through these free functions, so that the storage conventions live in one place:
//   - scalar attributes are written with the HDF5 type given (the file type is always that type);
//   - string attributes are variable-length H5T_C_S1 strings on a scalar dataspace;
//   - datasets written whole are contiguous and fixed-size, and are replaced (never resized);
//   - record datasets ("cfpData", "clusterFP", "fpArrayInCluster") are native unsigned 64-bit with an
//     unlimited maximum, and grow by appending at the end. They come in two forms, fixed when the dataset is
//     created (see RecordStorageScope):
//       default: chunks of up to 1000 records, no larger than the dataset's length at creation (at least one
//                record), so a small bin does not reserve 1000 records on disk;
//       compact: shuffle + deflate, chunks of about 64 KiB of records (fewer when the bin is small, at least
//                kCompactMinChunkRecords) - any HDF5 reader inflates them transparently.
// An object that the library refuses to unlink is moved aside under a random name (see removeAndOpenGroup
// and addDataSetToH5); nothing ever deletes set-aside objects.
//
// Absent objects are not errors for the readers: an absent attribute reads as 0 / "not-found", an absent
// dataset as false / size 0. Every other library failure throws utils::Hdf5Error (h5_handle.h), naming the
// operation that failed.
//
// Objects are passed as plain identifiers, owned by the caller (utils::H5Handle owners); what these functions
// open they return in an owner.
//
// Locking: the HDF5 library here is not built thread-safe, and searches, loading and clustering run
// without the interpreter lock. Every piece of code that calls into the library holds `H5Lock` (one
// process-wide recursive mutex). Store and engine operations take it around their whole body; nothing
// that holds it ever waits for the interpreter lock.
#pragma once

#include <hdf5.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compact_fp.h"
#include "h5_handle.h"

namespace utils {

// The process-wide lock around the HDF5 library.
std::recursive_mutex& hdf5Mutex();

// Turns off the library's printing of its error stack ("HDF5-DIAG ...") on this thread for a scope, and puts
// back whatever was set before when the scope ends. The setting is the calling thread's own (the library is
// built thread-safe), so a process-wide switch made once at import would leave every other thread printing.
// Use it around calls whose failure is expected and reported by other means.
class QuietHdf5Errors {
   public:
    QuietHdf5Errors();
    ~QuietHdf5Errors();
    QuietHdf5Errors(const QuietHdf5Errors&) = delete;
    QuietHdf5Errors& operator=(const QuietHdf5Errors&) = delete;

   private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
    bool saved_ = false;
};

// Holds the HDF5 lock for a scope. When the outermost guard is left by an exception, the library's error
// stack is read into a thread-local text (lastHdf5ErrorStack) and cleared, so the Python translator can
// report what failed without touching the library again. Because that text is how a failure is reported,
// the outermost guard also keeps the library from printing the stack (QuietHdf5Errors) while it is held.
class H5Lock {
   public:
    H5Lock();
    ~H5Lock();
    H5Lock(const H5Lock&) = delete;
    H5Lock& operator=(const H5Lock&) = delete;

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    int uncaught_;
    std::optional<QuietHdf5Errors> quiet_;  // outermost guard only; restored before the mutex is released
};

// The error-stack text captured when the last H5Lock scope on this thread ended by an exception
// ("" when none). Each line: "<function>: <description>".
std::string lastHdf5ErrorStack();

// A one-line description of a failed library call: the failing operation, its detail text and the library's
// error stack (`stack`), e.g. "HDF5 error in H5File constructor: H5Fopen failed (H5Fopen: unable to open
// file; ...)".
std::string describeHdf5Error(const Hdf5Error& e, const std::string& stack);
// The same with the stack captured by H5Lock (lastHdf5ErrorStack), for a failure that left the lock.
std::string describeHdf5Error(const Hdf5Error& e);

// Reads and clears the library's current error stack (call with the lock held).
std::string takeHdf5ErrorStack();

std::string randomString(size_t length);
// A new store identity: 32 lowercase hex digits from the system's entropy source.
std::string newStoreId();

// ---- files, groups and links
// Opens (or creates: H5F_ACC_TRUNC) the file `name` with the file-access list `fapl` (negative: the default).
FileHandle openFile(const std::string& name, unsigned flags, hid_t fapl);
// True when `parent` (a file or a group) has a link named `name`, which may be a path.
bool linkExists(hid_t parent, const std::string& name);
// Opens the group `name` (a name or a path) of `parent`.
GroupHandle openGroup(hid_t parent, const std::string& name);
// Opens the child group `name`, refusing anything else in its place (requireGroup), or creates it.
GroupHandle createOrOpenGroup(hid_t parent, const std::string& name);
// Unlinks the child `name` of `parent` when it exists; returns whether it existed.
bool removeLinkIfExists(hid_t parent, const std::string& name);
// Unlinks the child `name` (or moves it aside) and creates an empty group in its place.
GroupHandle removeAndOpenGroup(hid_t parent, const std::string& name);

// ---- attributes
// True when `object` carries an attribute named `name`.
bool attributeExists(hid_t object, const std::string& name);
void removeAttribute(hid_t object, const std::string& name);
// Creates the scalar attribute `name` of file type `fileType` and writes `value` (memory type `memType`).
AttributeHandle createScalarAttribute(hid_t object, const std::string& name, hid_t fileType, hid_t memType,
                                      const void* value);
AttributeHandle openAttribute(hid_t object, const std::string& name);
// What an attribute holds: its type class, element size in bytes and number of elements.
struct AttributeShape {
    H5T_class_t typeClass;
    size_t size;
    hssize_t points;
};
AttributeShape attributeShape(hid_t attribute);

// Scalar attributes: the stored type follows from the value's C++ type (native int or native float), so a
// value cannot be written with the bytes of another type.
bool set_scaler_attribute(hid_t object, const std::string& name, int32_t value);
bool set_scaler_attribute(hid_t object, const std::string& name, float value);

template <typename T>
T get_scaler_attribute(hid_t object, const std::string& name);  // T: int, float, unsigned long long

bool set_string_attribute(hid_t object, const std::string& name, const std::string& value);
std::string get_string_attribute(hid_t object, const std::string& name);

// ---- one-dimensional datasets (dataSpaceOf ... writeWords: call with the lock held)
// Opens the dataset `name` of `group` (access list `dapl`).
DataSetHandle openDataSet(hid_t group, const std::string& name, hid_t dapl = H5P_DEFAULT);
// The same for a child of ours: anything but a dataset in its place is refused by name.
DataSetHandle openCheckedDataSet(hid_t group, const std::string& name);
// A new property list of `listClass` (H5P_DATASET_ACCESS, ...).
PropListHandle newPropList(hid_t listClass);
// The dataset's dataspace; a dataspace of `length` elements; the length of a dataspace's first dimension.
DataSpaceHandle dataSpaceOf(hid_t dataset);
DataSpaceHandle simpleSpace(hsize_t length);
hsize_t spaceLength(hid_t space);
// Adds words [start, start + count) of `space` to its selection (op H5S_SELECT_SET replaces it).
void selectWords(hid_t space, H5S_seloper_t op, hsize_t start, hsize_t count);
// Reads or writes the selection `fileSpace` of `dataset` as native unsigned 64-bit words, packed in
// memory (`words` of them).
void readWords(hid_t dataset, hid_t fileSpace, hsize_t words, uint64* out);
void writeWords(hid_t dataset, hid_t fileSpace, hsize_t words, const uint64* data);

void addDataSetToH5(hid_t group, const std::string& name, hid_t type, const void* data,
                    std::vector<unsigned long> dims);

template <typename T>
bool readDataSetFromH5(hid_t group, const std::string& name, std::vector<T>& out);  // T: int, unsigned long long

// Storage form of the record datasets.
constexpr uint64 kRecordsPerChunk = 1000;         // default form: records per chunk at most
constexpr uint64 kCompactChunkBytes = 64 * 1024;  // compact form: uncompressed bytes per chunk at most
constexpr uint64 kCompactMinChunkRecords = 64;    // compact form: records per chunk at least (if they fit)
constexpr int kCompactDeflateLevel = 5;  // 6 is 1.5 % smaller on Morgan records and twice as slow
constexpr bool kCompactShuffle = true;

// Chooses the form of the record datasets created while it lives (appendFingerPrintDatasetToH5 and
// createEmptyFpDataset), on any thread: it holds the HDF5 lock for its whole life, and restores the form before
// it when it ends. A store runs each of its write operations inside one, with the form of its file.
class RecordStorageScope {
   public:
    explicit RecordStorageScope(bool compact);
    ~RecordStorageScope();
    RecordStorageScope(const RecordStorageScope&) = delete;
    RecordStorageScope& operator=(const RecordStorageScope&) = delete;

   private:
    H5Lock lock_;
    bool previous_;
};
// The form new record datasets take now (false: the default form).
bool compactRecordStorage();
// Records per chunk of a record dataset created with `length` words of `recordWords`-word records.
uint64 recordChunkRecords(uint64 length, uint64 recordWords, bool compact);
// Sets the chunk (and, compact, the filters) of a new record dataset in the current form (lock held).
void setRecordLayout(hid_t props, uint64 length, uint64 recordWords);
// True when the dataset is stored deflated (the compact form).
bool isCompactRecordDataset(hid_t dataset);

void appendFingerPrintDatasetToH5(hid_t group, const std::string& name, const uint64* data, uint64 count,
                                  uint64 recordWords);
void createEmptyFpDataset(hid_t group, const std::string& name, uint64 length, uint64 recordWords);
uint64 sizeOfFingerPrintDatasetInH5(hid_t group, const std::string& name);
bool getFingerprintFromIndex(hid_t group, const std::string& name, uint64 start, uint64 count, uint64* out);
bool updateFingerprintAtIndex(hid_t group, const std::string& name, uint64 start, uint64 count,
                              const uint64* data);
// Overwrites several ranges of `name` in one library call: runs[i] = (start, count) in words, ascending and
// not overlapping; `data` holds the runs' words back to back. False when `name` does not exist.
bool updateFingerprintRuns(hid_t group, const std::string& name,
                           const std::vector<std::pair<uint64, uint64>>& runs, const uint64* data);
// Reads (or overwrites) records of `recordWords` words starting at the given word positions, in any order,
// with one library call per dataset: record i is at data + i * recordWords. One call visits every chunk once,
// where a call per record reads, and for a write writes back, its whole chunk each time. A write's
// records must not overlap. False when `name` does not exist.
bool readRecordsAtPositions(hid_t group, const std::string& name, const std::vector<uint64>& positions,
                            uint64 recordWords, uint64* out);
bool writeRecordsAtPositions(hid_t group, const std::string& name, const std::vector<uint64>& positions,
                             uint64 recordWords, const uint64* data);

}  // namespace utils
