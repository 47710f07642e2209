/*
 * Wraps the HDF5 C calls the stores make on files, groups, attributes and one-dimensional uint64
 * record datasets, turning each negative return into an Hdf5Error that names a wrapper operation.
 * Every public call takes H5Lock, a guard on one recursive process-wide mutex; the outermost guard
 * on a thread turns off the library's automatic error printing and, on leaving, either keeps the
 * error stack as text (when an exception is on its way out) or clears it. describeHdf5Error joins
 * an Hdf5Error with that kept text. New record datasets are chunked and extendible, and a flag set
 * by RecordStorageScope decides whether they also get shuffle and deflate. Records are read and
 * written as word ranges, unions of runs, or scattered records sorted by position.
 */
#include "output.h"
#include "h5_access.h"

#include "h5_checks.h"
#include "h5_handle.h"
#include "h5_names.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <type_traits>

namespace utils {

namespace {

// Nesting depth of H5Lock on this thread: only the step from 0 to 1 and back to 0 installs quiet
// error reporting and deals with the error stack, so nested wrapper calls leave both alone.
thread_local int lockDepth = 0;
// The error stack text kept by the outermost H5Lock of this thread when it was left by an
// exception; cleared when the next outermost scope begins, and read by lastHdf5ErrorStack and
// describeHdf5Error.
thread_local std::string capturedStack;

// 62 characters, matching the `rand() % 62` in randomString.
const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// H5Ewalk2 callback: appends one entry as "function: description", separating entries with "; ";
// returning 0 lets the walk go on to the next entry.
herr_t collectErrorLine(unsigned n, const H5E_error2_t* err, void* data) {
    std::string& out = *static_cast<std::string*>(data);
    if (!out.empty()) out += "; ";
    if (err->func_name != nullptr) out += std::string(err->func_name) + ": ";
    out += err->desc != nullptr ? err->desc : "(no description)";
    return 0;
}

// Printed before the link is moved aside instead of deleted.
void reportUnlinkFailure(const std::string& name) {
    utils::err() << "Failed to unlink " << name << ". moving it to new random location." << std::endl;
}

// The operation name a C++ wrapper gave a call on a file or group ("H5File::openGroup", "Group::openGroup").
[[noreturn]] void locationFailed(hid_t location, const char* method, const char* detail) {
    // The prefix follows the kind of id: a file id gives "H5File::", any other id "Group::".
    throw Hdf5Error(std::string(H5Iget_type(location) == H5I_FILE ? "H5File::" : "Group::") + method, detail);
}

// A negative result is the library's failure; any other is handed back unchanged, so a call can be
// wrapped inline.
template <typename R>
R checkedAt(R result, hid_t location, const char* method, const char* detail) {
    if (result < 0) locationFailed(location, method, detail);
    return result;
}

// The child `name` of `parent`: unlinked, or moved aside under a random name when the library refuses that.
void unlinkOrSetAside(hid_t parent, const std::string& name, const std::string& asidePrefix) {
    // Deleting the link frees the name; when that fails the object is renamed under the same
    // parent to name + asidePrefix + 8 random characters (e.g. "fps" becomes "fps_toBeRemove_" and
    // 8 more), and a failed move throws. Either way the name is free for a new object.
    if (H5Ldelete(parent, name.c_str(), H5P_DEFAULT) >= 0) return;
    reportUnlinkFailure(name);
    checkedAt(H5Lmove(parent, name.c_str(), H5L_SAME_LOC, (name + asidePrefix + randomString(8)).c_str(),
                      H5P_DEFAULT, H5P_DEFAULT),
              parent, "moveLink", "H5Lmove H5L_SAME_LOC failed");
}

// An attribute closed now, its failure reported (an owner ignores it).
void closeAttribute(AttributeHandle attr) { checked(H5Aclose(attr.release()), "Attribute::close", "H5Aclose failed"); }

// Scalar attributes are replaced: an existing one of that name is removed before the new one is made.
bool writeScalarAttribute(hid_t object, const std::string& name, hid_t type, const void* value) {
    // The mutex is recursive, so the nested calls below, which lock again, do not deadlock.
    H5Lock lock;
    if (attributeExists(object, name)) removeAttribute(object, name);
    // The attribute is written in the type it is stored in; the handle is closed at once so a
    // failing close throws here instead of being dropped by the handle's destructor.
    closeAttribute(createScalarAttribute(object, name, type, type, value));
    return true;
}

// Throws std::runtime_error with the attribute's name and the path of its object.
[[noreturn]] void notASingle(hid_t object, const std::string& name, const char* what) {
    throw std::runtime_error(names::inconsistentMessage(
        "attribute \"" + name + "\" of \"" + objectPath(object) + "\"", std::string("it is not a single ") + what));
}

// A record dataset, checked for reading or writing, whose words [start, start + count) exist.
DataSetHandle openRecordsWithin(hid_t group, const std::string& name, uint64 start, uint64 count, bool forWriting) {
    // openCheckedDataSet refuses an object that is not a dataset; checkedLength gives its length
    // in words.
    DataSetHandle ds = openCheckedDataSet(group, name);
    const uint64 length = checkedLength(ds.get(), Elements::UInt64, forWriting);
    // Written as `length - start < count` so that start + count cannot overflow: with length 100,
    // start 90 and count 20, 10 < 20 is refused; start 101 is refused by the first test.
    if (start > length || length - start < count)
        throw std::runtime_error(names::inconsistentMessage(
            "\"" + objectPath(ds.get(), name) + "\"",
            "words " + std::to_string(start) + " to " + std::to_string(start + count) + " are outside its " +
                std::to_string(length) + " words"));
    return ds;
}

// Words [start, start + count) of a record dataset, read or written.
void readWordRange(hid_t dataset, uint64 start, uint64 count, uint64* out) {
    // H5S_SELECT_SET replaces any earlier selection with exactly count words from start.
    DataSpaceHandle fileSpace = dataSpaceOf(dataset);
    selectWords(fileSpace.get(), H5S_SELECT_SET, start, count);
    readWords(dataset, fileSpace.get(), count, out);
}

void writeWordRange(hid_t dataset, uint64 start, uint64 count, const uint64* data) {
    DataSpaceHandle fileSpace = dataSpaceOf(dataset);
    selectWords(fileSpace.get(), H5S_SELECT_SET, start, count);
    writeWords(dataset, fileSpace.get(), count, data);
}

// A new chunked record dataset of `length` words, unlimited, in the current storage form.
DataSetHandle createRecordDataSet(hid_t group, const std::string& name, uint64 length, uint64 recordWords,
                                  bool undefinedFill) {
    PropListHandle props = newPropList(H5P_DATASET_CREATE);
    setRecordLayout(props.get(), length, recordWords);
    // A null value leaves the fill value undefined, so the library need not write fill data into
    // new chunks.
    if (undefinedFill) H5Pset_fill_value(props.get(), H5T_NATIVE_UINT64, nullptr);
    // The maximum size is unlimited so that appendFingerPrintDatasetToH5 can later grow it with
    // H5Dset_extent; an unlimited dataset needs the chunked layout set above.
    const hsize_t dims[1] = {length}, maxDims[1] = {H5S_UNLIMITED};
    DataSpaceHandle space = owned<DataSpaceHandle>(H5Screate_simple(1, dims, maxDims), "DataSpace constructor",
                                                   "H5Screate_simple failed");
    return DataSetHandle(checkedAt(H5Dcreate2(group, name.c_str(), H5T_NATIVE_UINT64, space.get(), H5P_DEFAULT,
                                              props.get(), H5P_DEFAULT),
                                   group, "createDataSet", "H5Dcreate2 failed"));
}

}  // namespace

// Recursive so that a wrapper holding the lock can call other locking wrappers on the same thread;
// one mutex serialises every HDF5 call of the process.
std::recursive_mutex& hdf5Mutex() {
    static std::recursive_mutex m;
    return m;
}

QuietHdf5Errors::QuietHdf5Errors() {
    // Keeps the current automatic error handler; saved_ is false when it cannot be read, and then
    // the destructor restores nothing.
    saved_ = H5Eget_auto2(H5E_DEFAULT, &func_, &data_) >= 0;
    // A null handler turns off the printing of the error stack on each failure.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

QuietHdf5Errors::~QuietHdf5Errors() {
    if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, data_);
}

// uncaught_ counts the exceptions already in flight, so the destructor can tell a new one from one
// that was unwinding when this guard was made.
H5Lock::H5Lock() : lock_(hdf5Mutex()), uncaught_(std::uncaught_exceptions()) {
    // Only the outermost guard of the thread starts a clean capture and silences the library.
    if (lockDepth++ == 0) {
        capturedStack.clear();
        quiet_.emplace();
    }
}

H5Lock::~H5Lock() {
    if (--lockDepth == 0) {
        // Leaving the outermost scope: an exception on its way out keeps the stack's text; either way the
        // stack is cleared so the next operation starts clean.
        if (std::uncaught_exceptions() > uncaught_) {
            // Kept for lastHdf5ErrorStack; takeHdf5ErrorStack also clears the library's stack.
            capturedStack = takeHdf5ErrorStack();
        } else {
            H5Eclear2(H5E_DEFAULT);
        }
        // Puts back the error handler saved by the outermost guard.
        quiet_.reset();
    }
}

// A copy of this thread's kept stack; empty when the last outermost scope ended without an
// exception.
std::string lastHdf5ErrorStack() { return capturedStack; }

// Every entry of the library's current stack, joined with "; ", after which the stack is cleared,
// so a second call returns an empty text.
std::string takeHdf5ErrorStack() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collectErrorLine, &text);
    H5Eclear2(H5E_DEFAULT);
    return text;
}

namespace {

// Builds "HDF5 error in operation: detail (stack)", leaving out each part that is empty; with all
// three empty the text is just "HDF5 error".
std::string describe(const std::string& operation, const std::string& detail, const std::string& stack) {
    std::string msg = "HDF5 error";
    if (!operation.empty()) msg += " in " + operation;
    if (!detail.empty()) msg += ": " + detail;
    if (!stack.empty()) msg += " (" + stack + ")";
    return msg;
}

}  // namespace

std::string describeHdf5Error(const Hdf5Error& e, const std::string& stack) {
    return describe(e.operation(), e.detail(), stack);
}

// Uses the stack kept on the calling thread.
std::string describeHdf5Error(const Hdf5Error& e) { return describe(e.operation(), e.detail(), capturedStack); }

// Uses rand() as it stands, with no seeding here, so the sequence depends on whatever seeded
// rand() in the process.
std::string randomString(size_t length) {
    std::string s;
    s.reserve(length);
    for (size_t i = 0; i < length; ++i) s += kAlphabet[rand() % 62];
    return s;
}

std::string newStoreId() {
    // From the system's entropy source, not rand(): two stores created by one process, or by two processes
    // that never seed rand(), must not share an identity.
    std::random_device rd;
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    // Four 32-bit draws, each written as 8 hex digits lowest nibble first, give a 32-character id
    // of 128 bits.
    for (int i = 0; i < 4; ++i) {
        uint32_t word = rd();
        for (int k = 0; k < 8; ++k, word >>= 4) id += kHex[word & 15u];
    }
    return id;
}

FileHandle openFile(const std::string& name, unsigned flags, hid_t fapl) {
    H5Lock lock;
    // A negative list is replaced by H5P_DEFAULT.
    if (fapl < 0) fapl = H5P_DEFAULT;  // no list could be made: the library's default one
    // TRUNC or EXCL means a new file (H5Fcreate with the default creation list); any other flags
    // open an existing one.
    const bool create = (flags & (H5F_ACC_TRUNC | H5F_ACC_EXCL)) != 0;
    const hid_t id = create ? H5Fcreate(name.c_str(), flags, H5P_DEFAULT, fapl) : H5Fopen(name.c_str(), flags, fapl);
    return owned<FileHandle>(id, "H5File constructor", create ? "H5Fcreate failed" : "H5Fopen failed");
}

bool linkExists(hid_t parent, const std::string& name) {
    H5Lock lock;
    // A negative answer (an error) counts as absent, the same as 0.
    return H5Lexists(parent, name.c_str(), H5P_DEFAULT) > 0;
}

GroupHandle openGroup(hid_t parent, const std::string& name) {
    H5Lock lock;
    return GroupHandle(checkedAt(H5Gopen2(parent, name.c_str(), H5P_DEFAULT), parent, "openGroup", "H5Gopen2 failed"));
}

namespace {

GroupHandle createGroup(hid_t parent, const std::string& name) {
    return GroupHandle(checkedAt(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), parent,
                                 "createGroup", "H5Gcreate2 failed"));
}

}  // namespace

GroupHandle createOrOpenGroup(hid_t parent, const std::string& name) {
    H5Lock lock;
    // An existing link must name a group, checked before it is opened.
    if (linkExists(parent, name)) {
        requireGroup(parent, name);
        return openGroup(parent, name);
    }
    return createGroup(parent, name);
}

bool removeLinkIfExists(hid_t parent, const std::string& name) {
    H5Lock lock;
    if (!linkExists(parent, name)) return false;
    checkedAt(H5Ldelete(parent, name.c_str(), H5P_DEFAULT), parent, "unlink", "H5Ldelete failed");
    return true;
}

GroupHandle removeAndOpenGroup(hid_t parent, const std::string& name) {
    H5Lock lock;
    // Whatever has this name is removed or set aside first, so the group returned is always new
    // and empty.
    if (linkExists(parent, name)) unlinkOrSetAside(parent, name, "_toBeRemove_");
    return createGroup(parent, name);
}

bool attributeExists(hid_t object, const std::string& name) {
    H5Lock lock;
    // checked throws on a negative result, so only a clean 0 or positive answer reaches the
    // comparison.
    return checked(H5Aexists(object, name.c_str()), "Group::attrExists", "H5Aexists failed") > 0;
}

void removeAttribute(hid_t object, const std::string& name) {
    H5Lock lock;
    checked(H5Adelete(object, name.c_str()), "Group::removeAttr", "H5Adelete failed");
}

AttributeHandle createScalarAttribute(hid_t object, const std::string& name, hid_t fileType, hid_t memType,
                                      const void* value) {
    H5Lock lock;
    DataSpaceHandle space = owned<DataSpaceHandle>(H5Screate(H5S_SCALAR), "DataSpace constructor", "H5Screate failed");
    AttributeHandle attr = owned<AttributeHandle>(
        H5Acreate2(object, name.c_str(), fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT), "Group::createAttribute",
        "H5Acreate2 failed");
    // The value is read from memory as memType and stored converted to fileType.
    checked(H5Awrite(attr.get(), memType, value), "Attribute::write", "H5Awrite failed");
    return attr;
}

AttributeHandle openAttribute(hid_t object, const std::string& name) {
    H5Lock lock;
    return owned<AttributeHandle>(H5Aopen(object, name.c_str(), H5P_DEFAULT), "Group::openAttribute",
                                  "H5Aopen failed");
}

namespace {

H5T_class_t typeClass(hid_t type) {
    const H5T_class_t c = H5Tget_class(type);
    // H5T_NO_CLASS is the library's failure value here.
    if (c == H5T_NO_CLASS) throw Hdf5Error("DataType::getClass", "H5Tget_class returns H5T_NO_CLASS");
    return c;
}

DataTypeHandle attributeType(hid_t attribute) {
    return owned<DataTypeHandle>(H5Aget_type(attribute), "Attribute::getDataType", "H5Aget_type failed");
}

hssize_t attributePoints(hid_t attribute) {
    DataSpaceHandle space =
        owned<DataSpaceHandle>(H5Aget_space(attribute), "Attribute::getSpace", "H5Aget_space failed");
    // The number of elements of the attribute's space: 1 for a scalar.
    return checked(H5Sget_simple_extent_npoints(space.get()), "DataSpace::getSimpleExtentNpoints",
                   "H5Sget_simple_extent_npoints returns negative value for the number of elements in the "
                   "dataspace");
}

}  // namespace

AttributeShape attributeShape(hid_t attribute) {
    H5Lock lock;
    DataTypeHandle type = attributeType(attribute);
    const hssize_t points = attributePoints(attribute);
    const H5T_class_t typeClassOf = typeClass(type.get());
    const size_t size = H5Tget_size(type.get());
    // H5Tget_size returns 0 on failure.
    if (size == 0) throw Hdf5Error("DataType::getSize", "H5Tget_size failed");
    return AttributeShape{typeClassOf, size, points};
}

// Both overloads replace any existing attribute of this name, of whatever type.
bool set_scaler_attribute(hid_t object, const std::string& name, int32_t value) {
    return writeScalarAttribute(object, name, H5T_NATIVE_INT, &value);
}
bool set_scaler_attribute(hid_t object, const std::string& name, float value) {
    return writeScalarAttribute(object, name, H5T_NATIVE_FLOAT, &value);
}

template <typename T>
T get_scaler_attribute(hid_t object, const std::string& name) {
    H5Lock lock;
    // A missing attribute reads as 0, the same as a stored 0.
    if (!attributeExists(object, name)) return T(0);
    AttributeHandle attr = openAttribute(object, name);
    // One number of the class we write (integer, or float for T = float); the library converts between
    // sizes. Anything else (a string, an array, a float where an integer is expected) is refused.
    const bool isFloat = std::is_same<T, float>::value;
    const AttributeShape shape = attributeShape(attr.get());
    if (shape.typeClass != (isFloat ? H5T_FLOAT : H5T_INTEGER) || shape.points != 1)
        notASingle(object, name, isFloat ? "floating-point number" : "integer");
    T value = T(0);
    // Of the three instantiations below, T = float reads as float, T = int as int, and unsigned
    // long long as unsigned long long.
    const hid_t memType =
        isFloat ? H5T_NATIVE_FLOAT : (std::is_same<T, int>::value ? H5T_NATIVE_INT : H5T_NATIVE_ULLONG);
    checked(H5Aread(attr.get(), memType, &value), "Attribute::read", "H5Aread failed");
    // Closed explicitly so that a failing close throws instead of passing unnoticed.
    closeAttribute(std::move(attr));
    return value;
}
template int get_scaler_attribute<int>(hid_t, const std::string&);
template float get_scaler_attribute<float>(hid_t, const std::string&);
template unsigned long long get_scaler_attribute<unsigned long long>(hid_t, const std::string&);

bool set_string_attribute(hid_t object, const std::string& name, const std::string& value) {
    H5Lock lock;
    if (attributeExists(object, name)) removeAttribute(object, name);
    // A copy of the C string type set to variable length, so text of any length fits; the
    // attribute receives a pointer to value's characters.
    DataTypeHandle type = owned<DataTypeHandle>(H5Tcopy(H5T_C_S1), "DataType::copy", "H5Tcopy failed");
    checked(H5Tset_size(type.get(), H5T_VARIABLE), "DataType::setSize", "H5Tset_size failed");
    const char* text = value.c_str();
    closeAttribute(createScalarAttribute(object, name, type.get(), type.get(), &text));
    return true;
}

std::string get_string_attribute(hid_t object, const std::string& name) {
    H5Lock lock;
    // A missing attribute reads as the text "not-found".
    if (!attributeExists(object, name)) return "not-found";
    AttributeHandle attr = openAttribute(object, name);
    DataTypeHandle type = attributeType(attr.get());
    if (typeClass(type.get()) != H5T_STRING || attributePoints(attr.get()) != 1) notASingle(object, name, "string");
    const htri_t variable = checked(H5Tis_variable_str(type.get()), "DataType::isVariableStr",
                                    "H5Tis_variable_str returns negative value");
    // Stays empty when a fixed-length string type reports size 0.
    std::string value;
    if (variable > 0) {
        // A damaged attribute may yield no text at all: refused, never taken as a C string.
        char* text = nullptr;
        // A failed read or a null pointer is reported as inconsistent data.
        if (H5Aread(attr.get(), type.get(), &text) < 0 || text == nullptr)
            throw std::runtime_error(names::inconsistentMessage(
                "attribute \"" + name + "\" of \"" + objectPath(object) + "\"", "its text cannot be read"));
        value = text;
        // The text was allocated by the library and is freed by it once copied into value.
        H5free_memory(text);
    } else if (const size_t size = H5Tget_size(type.get())) {
        // Fixed length: the text up to its first NUL.
        std::vector<char> text(size + 1, '\0');
        // The buffer has size + 1 zero bytes, so a terminator remains even when the stored text
        // fills all size bytes; value stops at the first NUL.
        checked(H5Aread(attr.get(), type.get(), text.data()), "read", "H5Aread failed");
        value = text.data();
    }
    closeAttribute(std::move(attr));
    return value;
}

DataSetHandle openDataSet(hid_t group, const std::string& name, hid_t dapl) {
    H5Lock lock;
    return DataSetHandle(checkedAt(H5Dopen2(group, name.c_str(), dapl), group, "openDataSet", "H5Dopen2 failed"));
}

DataSetHandle openCheckedDataSet(hid_t group, const std::string& name) {
    H5Lock lock;
    H5O_info_t info;
    // A missing link makes H5Oget_info_by_name2 fail, so it is reported with the same "not a
    // dataset" message.
    if (H5Oget_info_by_name2(group, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_DATASET)
        throw std::runtime_error(names::inconsistentMessage("\"" + objectPath(group) + "/" + name + "\"",
                                                            "it is not a dataset"));
    return openDataSet(group, name);
}

PropListHandle newPropList(hid_t listClass) {
    H5Lock lock;
    return owned<PropListHandle>(H5Pcreate(listClass), "PropList constructor", "H5Pcreate failed");
}

DataSpaceHandle dataSpaceOf(hid_t dataset) {
    return owned<DataSpaceHandle>(H5Dget_space(dataset), "DataSet::getSpace", "H5Dget_space failed");
}

DataSpaceHandle simpleSpace(hsize_t length) {
    const hsize_t dims[1] = {length};
    // A null maximum makes the maximum equal to length, a fixed one-dimensional space.
    return owned<DataSpaceHandle>(H5Screate_simple(1, dims, nullptr), "DataSpace constructor",
                                  "H5Screate_simple failed");
}

hsize_t spaceLength(hid_t space) {
    hsize_t dims[H5S_MAX_RANK] = {0};
    checked(H5Sget_simple_extent_dims(space, dims, nullptr), "DataSpace::getSimpleExtentDims",
            "H5Sget_simple_extent_dims returns negative number of dimensions");
    // Only the first dimension is returned; record datasets are one-dimensional.
    return dims[0];
}

void selectWords(hid_t space, H5S_seloper_t op, hsize_t start, hsize_t count) {
    const hsize_t first[1] = {start}, n[1] = {count};
    checked(H5Sselect_hyperslab(space, op, first, nullptr, n, nullptr), "DataSpace::selectHyperslab",
            "H5Sselect_hyperslab failed");
}

void readWords(hid_t dataset, hid_t fileSpace, hsize_t words, uint64* out) {
    // The memory side is `words` contiguous elements, which must equal the number selected in
    // fileSpace.
    DataSpaceHandle mem = simpleSpace(words);
    checked(H5Dread(dataset, H5T_NATIVE_UINT64, mem.get(), fileSpace, H5P_DEFAULT, out), "DataSet::read",
            "H5Dread failed");
}

void writeWords(hid_t dataset, hid_t fileSpace, hsize_t words, const uint64* data) {
    DataSpaceHandle mem = simpleSpace(words);
    checked(H5Dwrite(dataset, H5T_NATIVE_UINT64, mem.get(), fileSpace, H5P_DEFAULT, data), "DataSet::write",
            "H5Dwrite failed");
}

void addDataSetToH5(hid_t group, const std::string& name, hid_t type, const void* data,
                    std::vector<unsigned long> dims) {
    H5Lock lock;
    // An existing object of this name is removed or set aside before the new one is made.
    if (linkExists(group, name)) unlinkOrSetAside(group, name, "_toBeRemove_-");
    // Only dims[0] is used; no dims gives a zero-length dataset.
    DataSpaceHandle space = simpleSpace(dims.empty() ? 0 : (hsize_t)dims[0]);
    DataSetHandle ds(checkedAt(H5Dcreate2(group, name.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT,
                                          H5P_DEFAULT),
                               group, "createDataSet", "H5Dcreate2 failed"));
    // A zero-length dataset is created but never written.
    if (!dims.empty() && dims[0] > 0)
        checked(H5Dwrite(ds.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "DataSet::write", "H5Dwrite failed");
}

template <typename T>
bool readDataSetFromH5(hid_t group, const std::string& name, std::vector<T>& out) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    // T = int reads 32-bit integers; the other instantiation reads unsigned 64-bit words.
    const bool ints = std::is_same<T, int>::value;
    DataSetHandle ds = openCheckedDataSet(group, name);
    const hsize_t n = checkedLength(ds.get(), ints ? Elements::Int32 : Elements::UInt64);
    // out is resized to the dataset's length and zeroed before the read fills it.
    out.assign((size_t)n, T(0));
    if (n > 0)
        checked(H5Dread(ds.get(), ints ? H5T_NATIVE_INT : H5T_NATIVE_ULLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                        out.data()),
                "DataSet::read", "H5Dread failed");
    return true;
}
template bool readDataSetFromH5<int>(hid_t, const std::string&, std::vector<int>&);
template bool readDataSetFromH5<unsigned long long>(hid_t, const std::string&, std::vector<unsigned long long>&);

namespace {

// The storage form of record datasets created from now on; read and written only under the HDF5 lock.
bool compactRecordsNow = false;

}  // namespace

// The previous flag is kept and restored by the destructor, so nested scopes unwind to the outer
// choice.
RecordStorageScope::RecordStorageScope(bool compact) : previous_(compactRecordsNow) { compactRecordsNow = compact; }

RecordStorageScope::~RecordStorageScope() { compactRecordsNow = previous_; }

bool compactRecordStorage() {
    H5Lock lock;
    return compactRecordsNow;
}

uint64 recordChunkRecords(uint64 length, uint64 recordWords, bool compact) {
    const uint64 records = recordWords == 0 ? 1 : (length + recordWords - 1) / recordWords;
    // Not compact: one chunk holds all records up to kRecordsPerChunk, never fewer than 1. With
    // length 10 and recordWords 4, records is (10 + 3) / 4 = 3, so the chunk is
    // min(kRecordsPerChunk, 3) records.
    if (!compact) return std::max<uint64>(1, std::min(kRecordsPerChunk, records));
    // Deflate sees 32 KiB at a time, so a chunk much larger than that compresses no better and only makes every
    // partial read inflate more; the zeros past a small bin's end compress to almost nothing.
    const uint64 cap = std::max<uint64>(1, kCompactChunkBytes / (recordWords * sizeof(uint64)));
    // Compact: at least kCompactMinChunkRecords records, at most the records that fit in
    // kCompactChunkBytes, and never below 1.
    return std::max<uint64>(1, std::min(cap, std::max(records, kCompactMinChunkRecords)));
}

void setRecordLayout(hid_t props, uint64 length, uint64 recordWords) {
    const bool compact = compactRecordsNow;
    // The chunk is given in words: records per chunk times the record length, with a record length
    // of 0 treated as 1.
    const hsize_t chunk[1] = {recordChunkRecords(length, recordWords, compact) * std::max<uint64>(1, recordWords)};
    checked(H5Pset_chunk(props, 1, chunk), "DSetCreatPropList::setChunk", "H5Pset_chunk failed");
    if (compact) {
        // Shuffle is added before deflate, so bytes are regrouped before they are compressed.
        if (kCompactShuffle && H5Pset_shuffle(props) < 0)
            throw std::runtime_error("cannot set the shuffle filter of a compact record dataset");
        checked(H5Pset_deflate(props, kCompactDeflateLevel), "DSetCreatPropList::setDeflate", "H5Pset_deflate failed");
    }
}

// Compact datasets are recognised by the deflate filter in their creation list; a list that cannot
// be obtained counts as not compact.
bool isCompactRecordDataset(hid_t dataset) {
    H5Lock lock;
    PropListHandle create(H5Dget_create_plist(dataset));
    if (!create) return false;
    const int filters = H5Pget_nfilters(create.get());
    for (int i = 0; i < filters; ++i) {
        unsigned flags = 0;
        size_t values = 0;
        if (H5Pget_filter2(create.get(), (unsigned)i, &flags, &values, nullptr, 0, nullptr, nullptr) ==
            H5Z_FILTER_DEFLATE)
            return true;
    }
    return false;
}

void appendFingerPrintDatasetToH5(hid_t group, const std::string& name, const uint64* data, uint64 count,
                                  uint64 recordWords) {
    H5Lock lock;
    // An existing dataset grows by count words and the data goes to its old end; recordWords is
    // used only when the dataset is created.
    if (linkExists(group, name)) {
        DataSetHandle ds = openCheckedDataSet(group, name);
        const hsize_t cur = checkedLength(ds.get(), Elements::UInt64, /*forWriting=*/true);
        const hsize_t newSize[1] = {cur + count};
        checked(H5Dset_extent(ds.get(), newSize), "DataSet::extend", "H5Dset_extent failed");
        if (count > 0) writeWordRange(ds.get(), cur, count, data);
        return;
    }
    // A new dataset gets exactly count words, laid out by the current storage form.
    DataSetHandle ds = createRecordDataSet(group, name, count, recordWords, /*undefinedFill=*/false);
    if (count > 0)
        checked(H5Dwrite(ds.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "DataSet::write",
                "H5Dwrite failed");
}

void createEmptyFpDataset(hid_t group, const std::string& name, uint64 length, uint64 recordWords) {
    H5Lock lock;
    // An existing dataset is left as it is, whatever its length.
    if (linkExists(group, name)) return;
    createRecordDataSet(group, name, length, recordWords, /*undefinedFill=*/true);
}

uint64 sizeOfFingerPrintDatasetInH5(hid_t group, const std::string& name) {
    H5Lock lock;
    // A missing dataset has size 0, the same as an empty one.
    if (!linkExists(group, name)) return 0;
    DataSetHandle ds = openCheckedDataSet(group, name);
    return checkedLength(ds.get(), Elements::UInt64);
}

bool getFingerprintFromIndex(hid_t group, const std::string& name, uint64 start, uint64 count, uint64* out) {
    H5Lock lock;
    // Absent gives false with out untouched; a count of 0 succeeds without opening the dataset.
    if (!linkExists(group, name)) return false;
    if (count == 0) return true;
    DataSetHandle ds = openRecordsWithin(group, name, start, count, /*forWriting=*/false);
    readWordRange(ds.get(), start, count, out);
    return true;
}

bool updateFingerprintAtIndex(hid_t group, const std::string& name, uint64 start, uint64 count,
                              const uint64* data) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (count == 0) return true;
    // Checked for writing and for words [start, start + count) before anything is written.
    DataSetHandle ds = openRecordsWithin(group, name, start, count, /*forWriting=*/true);
    writeWordRange(ds.get(), start, count, data);
    return true;
}

bool updateFingerprintRuns(hid_t group, const std::string& name,
                           const std::vector<std::pair<uint64, uint64>>& runs, const uint64* data) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (runs.empty()) return true;
    // Start and count of 0 only check that the object is a record dataset fit for writing.
    DataSetHandle ds = openRecordsWithin(group, name, 0, 0, /*forWriting=*/true);
    DataSpaceHandle fileSpace = dataSpaceOf(ds.get());
    hsize_t total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        // The first run replaces the selection and each later one is OR-ed into it; data holds
        // total words, taken in ascending position order of the selected words, not in the order
        // of runs.
        selectWords(fileSpace.get(), i == 0 ? H5S_SELECT_SET : H5S_SELECT_OR, runs[i].first, runs[i].second);
        total += runs[i].second;
    }
    writeWords(ds.get(), fileSpace.get(), total, data);
    return true;
}


namespace {

// A point selection of the records' words in ascending position order (the library then visits each chunk
// once); order[j] is the caller's index of the j-th record selected.
void selectRecords(hid_t fileSpace, const std::vector<uint64>& positions, uint64 recordWords,
                   std::vector<size_t>& order) {
    // order starts as 0, 1, 2, … and is sorted by position.
    order.resize(positions.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return positions[a] < positions[b]; });
    std::vector<hsize_t> coords;
    coords.reserve(positions.size() * recordWords);
    for (size_t i : order)
        for (uint64 w = 0; w < recordWords; ++w) coords.push_back(positions[i] + w);
    // With a point selection, the words are transferred in the order the coordinates are listed.
    checked(H5Sselect_elements(fileSpace, H5S_SELECT_SET, coords.size(), coords.data()),
            "DataSpace::selectElements", "H5Sselect_elements failed");
}

}  // namespace

bool readRecordsAtPositions(hid_t group, const std::string& name, const std::vector<uint64>& positions,
                            uint64 recordWords, uint64* out) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (positions.empty() || recordWords == 0) return true;
    // Only the record at the largest position is checked against the dataset's length; every other
    // record lies before it.
    const uint64 last = *std::max_element(positions.begin(), positions.end());
    DataSetHandle ds = openRecordsWithin(group, name, last, recordWords, /*forWriting=*/false);
    DataSpaceHandle fileSpace = dataSpaceOf(ds.get());
    std::vector<size_t> order;
    selectRecords(fileSpace.get(), positions, recordWords, order);
    std::vector<uint64> buffer(positions.size() * recordWords);
    readWords(ds.get(), fileSpace.get(), buffer.size(), buffer.data());
    // Buffer slot j goes back to caller slot order[j]: in the example, buffer words 0..3 (position
    // 8) go to out words 4..7.
    for (size_t j = 0; j < order.size(); ++j)
        std::copy(buffer.begin() + j * recordWords, buffer.begin() + (j + 1) * recordWords,
                  out + order[j] * recordWords);
    return true;
}

bool writeRecordsAtPositions(hid_t group, const std::string& name, const std::vector<uint64>& positions,
                             uint64 recordWords, const uint64* data) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (positions.empty() || recordWords == 0) return true;
    const uint64 last = *std::max_element(positions.begin(), positions.end());
    DataSetHandle ds = openRecordsWithin(group, name, last, recordWords, /*forWriting=*/true);
    DataSpaceHandle fileSpace = dataSpaceOf(ds.get());
    std::vector<size_t> order;
    selectRecords(fileSpace.get(), positions, recordWords, order);
    std::vector<uint64> buffer;
    buffer.reserve(positions.size() * recordWords);
    for (size_t j = 0; j < order.size(); ++j) {
        // After sorting, neighbours must be at least recordWords apart: positions 8 and 10 with
        // recordWords 4 overlap and are refused, as is the same position given twice.
        if (j > 0 && positions[order[j]] < positions[order[j - 1]] + recordWords)
            throw std::invalid_argument("writeRecordsAtPositions: records at word positions " +
                                        std::to_string(positions[order[j - 1]]) + " and " +
                                        std::to_string(positions[order[j]]) + " of \"" + name + "\" overlap");
        // The caller's records are gathered into ascending position order to match the coordinate
        // list.
        buffer.insert(buffer.end(), data + order[j] * recordWords, data + (order[j] + 1) * recordWords);
    }
    writeWords(ds.get(), fileSpace.get(), buffer.size(), buffer.data());
    return true;
}

}  // namespace utils
