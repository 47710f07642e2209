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

thread_local int lockDepth = 0;
thread_local std::string capturedStack;

const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

herr_t collectErrorLine(unsigned n, const H5E_error2_t* err, void* data) {
    std::string& out = *static_cast<std::string*>(data);
    if (!out.empty()) out += "; ";
    if (err->func_name != nullptr) out += std::string(err->func_name) + ": ";
    out += err->desc != nullptr ? err->desc : "(no description)";
    return 0;
}

void reportUnlinkFailure(const std::string& name) {
    utils::err() << "Failed to unlink " << name << ". moving it to new random location." << std::endl;
}

// Scalar attributes are replaced: an existing one of that name is removed before the new one is made.
template <typename T>
bool writeScalarAttribute(H5::Group* object, const std::string& name, const H5::PredType& type, T value) {
    H5Lock lock;
    if (object->attrExists(name)) object->removeAttr(name);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attr = object->createAttribute(name, type, space);
    attr.write(type, &value);
    attr.close();
    space.close();
    return true;
}

// Opens the child `name` of `group` as a dataset; anything else in its place is refused by name.
H5::DataSet openDataSetChecked(H5::Group* group, const std::string& name) {
    H5O_info_t info;
    if (H5Oget_info_by_name2(group->getId(), name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_DATASET)
        throw std::runtime_error(names::inconsistentMessage(
            "\"" + objectPath(group->getId()) + "/" + name + "\"", "it is not a dataset"));
    return group->openDataSet(name);
}

// A record dataset, checked for reading or writing, whose words [start, start + count) exist.
H5::DataSet openRecordsWithin(H5::Group* group, const std::string& name, uint64 start, uint64 count,
                              bool forWriting) {
    H5::DataSet ds = openDataSetChecked(group, name);
    const uint64 length = checkedLength(ds.getId(), Elements::UInt64, forWriting);
    if (start > length || length - start < count)
        throw std::runtime_error(names::inconsistentMessage(
            "\"" + objectPath(ds.getId(), name) + "\"",
            "words " + std::to_string(start) + " to " + std::to_string(start + count) + " are outside its " +
                std::to_string(length) + " words"));
    return ds;
}

}  // namespace

std::recursive_mutex& hdf5Mutex() {
    static std::recursive_mutex m;
    return m;
}

QuietHdf5Errors::QuietHdf5Errors() {
    saved_ = H5Eget_auto2(H5E_DEFAULT, &func_, &data_) >= 0;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

QuietHdf5Errors::~QuietHdf5Errors() {
    if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, data_);
}

H5Lock::H5Lock() : lock_(hdf5Mutex()), uncaught_(std::uncaught_exceptions()) {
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
            capturedStack = takeHdf5ErrorStack();
        } else {
            H5Eclear2(H5E_DEFAULT);
        }
        quiet_.reset();
    }
}

std::string lastHdf5ErrorStack() { return capturedStack; }

std::string takeHdf5ErrorStack() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collectErrorLine, &text);
    H5Eclear2(H5E_DEFAULT);
    return text;
}

std::string describeHdf5Exception(const H5::Exception& e) {
    std::string msg = "HDF5 error";
    std::string func = e.getFuncName();
    if (!func.empty()) msg += " in " + func;
    std::string detail = e.getDetailMsg();
    if (!detail.empty()) msg += ": " + detail;
    std::string stack = capturedStack;
    if (!stack.empty()) msg += " (" + stack + ")";
    return msg;
}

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
    for (int i = 0; i < 4; ++i) {
        uint32_t word = rd();
        for (int k = 0; k < 8; ++k, word >>= 4) id += kHex[word & 15u];
    }
    return id;
}

bool linkExists(const H5::Group* parent, const std::string& name) {
    H5Lock lock;
    htri_t r = H5Lexists(parent->getId(), name.c_str(), H5P_DEFAULT);
    return r > 0;
}

std::unique_ptr<H5::Group> createOrOpenGroup(H5::Group* parent, const std::string& name) {
    H5Lock lock;
    if (linkExists(parent, name)) {
        requireGroup(parent->getId(), name);
        return std::make_unique<H5::Group>(parent->openGroup(name));
    }
    return std::make_unique<H5::Group>(parent->createGroup(name));
}

bool removeLinkIfExists(H5::Group* parent, const std::string& name) {
    H5Lock lock;
    if (!linkExists(parent, name)) return false;
    parent->unlink(name);
    return true;
}

bool attributeExists(H5::Group* object, const std::string& name) {
    H5Lock lock;
    return object->attrExists(name);
}

std::unique_ptr<H5::Group> removeAndOpenGroup(H5::Group* parent, const std::string& name) {
    H5Lock lock;
    if (linkExists(parent, name)) {
        try {
            parent->unlink(name);
        } catch (const H5::GroupIException&) {
            reportUnlinkFailure(name);
            parent->move(name, name + "_toBeRemove_" + randomString(8));
        }
    }
    return std::make_unique<H5::Group>(parent->createGroup(name));
}

bool set_scaler_attribute(H5::Group* object, const std::string& name, int32_t value) {
    return writeScalarAttribute(object, name, H5::PredType::NATIVE_INT, value);
}
bool set_scaler_attribute(H5::Group* object, const std::string& name, float value) {
    return writeScalarAttribute(object, name, H5::PredType::NATIVE_FLOAT, value);
}

template <typename T>
T get_scaler_attribute(H5::Group* object, const std::string& name) {
    H5Lock lock;
    if (!object->attrExists(name)) return T(0);
    H5::Attribute attr = object->openAttribute(name);
    // One number of the class we write (integer, or float for T = float); the library converts between
    // sizes. Anything else (a string, an array, a float where an integer is expected) is refused.
    {
        const H5T_class_t want = std::is_same<T, float>::value ? H5T_FLOAT : H5T_INTEGER;
        H5::DataType stored = attr.getDataType();
        H5::DataSpace space = attr.getSpace();
        if (stored.getClass() != want || space.getSimpleExtentNpoints() != 1)
            throw std::runtime_error(names::inconsistentMessage(
                "attribute \"" + name + "\" of \"" + objectPath(object->getId()) + "\"",
                std::string("it is not a single ") + (want == H5T_FLOAT ? "floating-point number" : "integer")));
    }
    T value = T(0);
    if (std::is_same<T, float>::value)
        attr.read(H5::PredType::NATIVE_FLOAT, &value);
    else if (std::is_same<T, int>::value)
        attr.read(H5::PredType::NATIVE_INT, &value);
    else
        attr.read(H5::PredType::NATIVE_ULLONG, &value);
    attr.close();
    return value;
}
template int get_scaler_attribute<int>(H5::Group*, const std::string&);
template float get_scaler_attribute<float>(H5::Group*, const std::string&);
template unsigned long long get_scaler_attribute<unsigned long long>(H5::Group*, const std::string&);

bool set_string_attribute(H5::Group* object, std::string name, std::string value) {
    H5Lock lock;
    if (object->attrExists(name)) object->removeAttr(name);
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attr = object->createAttribute(name, type, space);
    attr.write(type, value);
    attr.close();
    type.close();
    space.close();
    return true;
}

std::string get_string_attribute(H5::Group* object, std::string name) {
    H5Lock lock;
    if (!object->attrExists(name)) return "not-found";
    H5::Attribute attr = object->openAttribute(name);
    if (attr.getDataType().getClass() != H5T_STRING || attr.getSpace().getSimpleExtentNpoints() != 1)
        throw std::runtime_error(names::inconsistentMessage(
            "attribute \"" + name + "\" of \"" + objectPath(object->getId()) + "\"", "it is not a single string"));
    H5::StrType type = attr.getStrType();
    std::string value;
    if (type.isVariableStr()) {
        // Read here rather than by the C++ wrapper, which takes the library's pointer as a C string even when
        // a damaged attribute yields none.
        char* text = nullptr;
        if (H5Aread(attr.getId(), type.getId(), &text) < 0 || text == nullptr)
            throw std::runtime_error(names::inconsistentMessage(
                "attribute \"" + name + "\" of \"" + objectPath(object->getId()) + "\"", "its text cannot be read"));
        value = text;
        H5free_memory(text);
    } else {
        attr.read(type, value);
    }
    type.close();
    attr.close();
    return value;
}

void addDataSetToH5(H5::Group* group, std::string name, const H5::PredType& type, const void* data,
                    std::vector<unsigned long> dims) {
    H5Lock lock;
    if (linkExists(group, name)) {
        try {
            group->unlink(name);
        } catch (const H5::GroupIException&) {
            reportUnlinkFailure(name);
            group->move(name, name + "_toBeRemove_-" + randomString(8));
        }
    }
    hsize_t dim[1] = {dims.empty() ? 0 : (hsize_t)dims[0]};
    H5::DataSpace space(1, dim);
    H5::DataSet ds = group->createDataSet(name, type, space);
    if (dim[0] > 0) ds.write(data, type);
    space.close();
    ds.close();
}

template <typename T>
bool readDataSetFromH5(H5::Group* group, std::string name, const H5::PredType& type, std::vector<T>& out) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    H5::DataSet ds = openDataSetChecked(group, name);
    const hsize_t n = checkedLength(ds.getId(), std::is_same<T, int>::value ? Elements::Int32 : Elements::UInt64);
    out.assign((size_t)n, T(0));
    if (n > 0)
        ds.read(out.data(), std::is_same<T, int>::value ? H5::PredType::NATIVE_INT : H5::PredType::NATIVE_ULLONG);
    return true;
}
template bool readDataSetFromH5<int>(H5::Group*, std::string, const H5::PredType&, std::vector<int>&);
template bool readDataSetFromH5<unsigned long long>(H5::Group*, std::string, const H5::PredType&,
                                                    std::vector<unsigned long long>&);

namespace {

// The storage form of record datasets created from now on; read and written only under the HDF5 lock.
bool compactRecordsNow = false;

}  // namespace

RecordStorageScope::RecordStorageScope(bool compact) : previous_(compactRecordsNow) { compactRecordsNow = compact; }

RecordStorageScope::~RecordStorageScope() { compactRecordsNow = previous_; }

bool compactRecordStorage() {
    H5Lock lock;
    return compactRecordsNow;
}

uint64 recordChunkRecords(uint64 length, uint64 recordWords, bool compact) {
    const uint64 records = recordWords == 0 ? 1 : (length + recordWords - 1) / recordWords;
    if (!compact) return std::max<uint64>(1, std::min(kRecordsPerChunk, records));
    // Deflate sees 32 KiB at a time, so a chunk much larger than that compresses no better and only makes every
    // partial read inflate more; the zeros past a small bin's end compress to almost nothing.
    const uint64 cap = std::max<uint64>(1, kCompactChunkBytes / (recordWords * sizeof(uint64)));
    return std::max<uint64>(1, std::min(cap, std::max(records, kCompactMinChunkRecords)));
}

void setRecordLayout(H5::DSetCreatPropList& props, uint64 length, uint64 recordWords) {
    const bool compact = compactRecordsNow;
    hsize_t chunk[1] = {recordChunkRecords(length, recordWords, compact) * std::max<uint64>(1, recordWords)};
    props.setChunk(1, chunk);
    if (compact) {
        if (kCompactShuffle && H5Pset_shuffle(props.getId()) < 0)
            throw std::runtime_error("cannot set the shuffle filter of a compact record dataset");
        props.setDeflate(kCompactDeflateLevel);
    }
}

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

void appendFingerPrintDatasetToH5(H5::Group* group, std::string name, const uint64* data, uint64 count,
                                  uint64 recordWords) {
    H5Lock lock;
    if (linkExists(group, name)) {
        H5::DataSet ds = openDataSetChecked(group, name);
        const hsize_t cur = checkedLength(ds.getId(), Elements::UInt64, /*forWriting=*/true);
        hsize_t newSize[1] = {cur + count};
        ds.extend(newSize);
        if (count > 0) {
            H5::DataSpace extended = ds.getSpace();
            hsize_t start[1] = {cur}, cnt[1] = {count};
            extended.selectHyperslab(H5S_SELECT_SET, cnt, start);
            H5::DataSpace mem(1, cnt);
            ds.write(data, H5::PredType::NATIVE_UINT64, mem, extended);
        }
        return;
    }
    H5::DSetCreatPropList props;
    setRecordLayout(props, count, recordWords);
    hsize_t dims[1] = {count}, maxDims[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, dims, maxDims);
    H5::DataSet ds = group->createDataSet(name, H5::PredType::NATIVE_UINT64, space, props);
    if (count > 0) ds.write(data, H5::PredType::NATIVE_UINT64);
}

void createEmptyFpDataset(H5::Group* group, std::string name, uint64 length, uint64 recordWords) {
    H5Lock lock;
    if (linkExists(group, name)) return;
    H5::DSetCreatPropList props;
    setRecordLayout(props, length, recordWords);
    H5Pset_fill_value(props.getId(), H5T_NATIVE_UINT64, nullptr);  // fill value undefined
    hsize_t dims[1] = {length}, maxDims[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, dims, maxDims);
    H5::DataSet ds = group->createDataSet(name, H5::PredType::NATIVE_UINT64, space, props);
}

uint64 sizeOfFingerPrintDatasetInH5(H5::Group* group, std::string name) {
    H5Lock lock;
    if (!linkExists(group, name)) return 0;
    H5::DataSet ds = openDataSetChecked(group, name);
    return checkedLength(ds.getId(), Elements::UInt64);
}

bool getFingerprintFromIndex(H5::Group* group, std::string name, uint64 start, uint64 count, uint64* out) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (count == 0) return true;
    H5::DataSet ds = openRecordsWithin(group, name, start, count, /*forWriting=*/false);
    H5::DataSpace fileSpace = ds.getSpace();
    hsize_t st[1] = {start}, cnt[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, cnt, st);
    H5::DataSpace mem(1, cnt);
    ds.read(out, H5::PredType::NATIVE_UINT64, mem, fileSpace);
    return true;
}

bool updateFingerprintAtIndex(H5::Group* group, std::string name, uint64 start, uint64 count,
                              const uint64* data) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (count == 0) return true;
    H5::DataSet ds = openRecordsWithin(group, name, start, count, /*forWriting=*/true);
    H5::DataSpace fileSpace = ds.getSpace();
    hsize_t st[1] = {start}, cnt[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, cnt, st);
    H5::DataSpace mem(1, cnt);
    ds.write(data, H5::PredType::NATIVE_UINT64, mem, fileSpace);
    return true;
}

bool updateFingerprintRuns(H5::Group* group, std::string name,
                           const std::vector<std::pair<uint64, uint64>>& runs, const uint64* data) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (runs.empty()) return true;
    H5::DataSet ds = openRecordsWithin(group, name, 0, 0, /*forWriting=*/true);
    H5::DataSpace fileSpace = ds.getSpace();
    hsize_t total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        hsize_t st[1] = {runs[i].first}, cnt[1] = {runs[i].second};
        fileSpace.selectHyperslab(i == 0 ? H5S_SELECT_SET : H5S_SELECT_OR, cnt, st);
        total += runs[i].second;
    }
    hsize_t memCount[1] = {total};
    H5::DataSpace mem(1, memCount);
    ds.write(data, H5::PredType::NATIVE_UINT64, mem, fileSpace);
    return true;
}


namespace {

// A point selection of the records' words in ascending position order (the library then visits each chunk
// once); order[j] is the caller's index of the j-th record selected.
void selectRecords(H5::DataSpace& fileSpace, const std::vector<uint64>& positions, uint64 recordWords,
                   std::vector<size_t>& order) {
    order.resize(positions.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return positions[a] < positions[b]; });
    std::vector<hsize_t> coords;
    coords.reserve(positions.size() * recordWords);
    for (size_t i : order)
        for (uint64 w = 0; w < recordWords; ++w) coords.push_back(positions[i] + w);
    fileSpace.selectElements(H5S_SELECT_SET, coords.size(), coords.data());
}

}  // namespace

bool readRecordsAtPositions(H5::Group* group, std::string name, const std::vector<uint64>& positions,
                            uint64 recordWords, uint64* out) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (positions.empty() || recordWords == 0) return true;
    const uint64 last = *std::max_element(positions.begin(), positions.end());
    H5::DataSet ds = openRecordsWithin(group, name, last, recordWords, /*forWriting=*/false);
    H5::DataSpace fileSpace = ds.getSpace();
    std::vector<size_t> order;
    selectRecords(fileSpace, positions, recordWords, order);
    std::vector<uint64> buffer(positions.size() * recordWords);
    hsize_t count[1] = {buffer.size()};
    H5::DataSpace mem(1, count);
    ds.read(buffer.data(), H5::PredType::NATIVE_UINT64, mem, fileSpace);
    for (size_t j = 0; j < order.size(); ++j)
        std::copy(buffer.begin() + j * recordWords, buffer.begin() + (j + 1) * recordWords,
                  out + order[j] * recordWords);
    return true;
}

bool writeRecordsAtPositions(H5::Group* group, std::string name, const std::vector<uint64>& positions,
                             uint64 recordWords, const uint64* data) {
    H5Lock lock;
    if (!linkExists(group, name)) return false;
    if (positions.empty() || recordWords == 0) return true;
    const uint64 last = *std::max_element(positions.begin(), positions.end());
    H5::DataSet ds = openRecordsWithin(group, name, last, recordWords, /*forWriting=*/true);
    H5::DataSpace fileSpace = ds.getSpace();
    std::vector<size_t> order;
    selectRecords(fileSpace, positions, recordWords, order);
    std::vector<uint64> buffer;
    buffer.reserve(positions.size() * recordWords);
    for (size_t j = 0; j < order.size(); ++j) {
        if (j > 0 && positions[order[j]] < positions[order[j - 1]] + recordWords)
            throw std::invalid_argument("writeRecordsAtPositions: records at word positions " +
                                        std::to_string(positions[order[j - 1]]) + " and " +
                                        std::to_string(positions[order[j]]) + " of \"" + name + "\" overlap");
        buffer.insert(buffer.end(), data + order[j] * recordWords, data + (order[j] + 1) * recordWords);
    }
    hsize_t count[1] = {buffer.size()};
    H5::DataSpace mem(1, count);
    ds.write(buffer.data(), H5::PredType::NATIVE_UINT64, mem, fileSpace);
    return true;
}

}  // namespace utils
