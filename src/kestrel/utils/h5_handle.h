// Owners of HDF5 library identifiers: one type per kind of identifier. An owner closes its identifier exactly
// once, when it is destroyed or reset, and never throws while doing so (a destructor may run while an
// exception passes). Moving hands the identifier on and leaves the source empty; owners are not copied.
//
// Call the library with the HDF5 lock held (utils::H5Lock), also when an owner is destroyed.
//
// A library call that fails is reported by throwing Hdf5Error: the operation that failed and what failed, e.g.
// ("DataSet::read", "H5Dread failed"); the Python module adds the library's error stack to that text.
#pragma once

#include <hdf5.h>

#include <string>
#include <utility>

namespace utils {

template <herr_t (*Close)(hid_t)>
class H5Handle {
   public:
    H5Handle() = default;
    // Takes ownership of `id`; a negative id (a failed library call) makes an empty owner.
    explicit H5Handle(hid_t id) : id_(id < 0 ? -1 : id) {}
    ~H5Handle() { reset(); }
    H5Handle(H5Handle&& other) noexcept : id_(other.id_) { other.id_ = -1; }
    H5Handle& operator=(H5Handle&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = other.id_;
            other.id_ = -1;
        }
        return *this;
    }
    H5Handle(const H5Handle&) = delete;
    H5Handle& operator=(const H5Handle&) = delete;

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Closes the identifier now (a failure to close is ignored: there is nothing left to do with it).
    void reset(hid_t id = -1) {
        if (id_ >= 0) Close(id_);
        id_ = id < 0 ? -1 : id;
    }
    // Hands the identifier to the caller, who closes it.
    hid_t release() { return std::exchange(id_, -1); }

   private:
    hid_t id_ = -1;
};

using FileHandle = H5Handle<H5Fclose>;
using GroupHandle = H5Handle<H5Gclose>;
using DataSetHandle = H5Handle<H5Dclose>;
using DataSpaceHandle = H5Handle<H5Sclose>;
using DataTypeHandle = H5Handle<H5Tclose>;
using AttributeHandle = H5Handle<H5Aclose>;
using PropListHandle = H5Handle<H5Pclose>;

// A failed library call. Not a std::exception, on purpose: the handlers of our own errors (bad input, a
// damaged file) do not take it; it reaches the Python module, or a handler that names it.
class Hdf5Error {
   public:
    Hdf5Error(std::string operation, std::string detail)
        : operation_(std::move(operation)), detail_(std::move(detail)) {}
    const std::string& operation() const { return operation_; }
    const std::string& detail() const { return detail_; }

   private:
    std::string operation_, detail_;
};

// `result` of a library call, or Hdf5Error(operation, detail) when it is negative (the call failed).
template <typename R>
R checked(R result, const char* operation, const char* detail) {
    if (result < 0) throw Hdf5Error(operation, detail);
    return result;
}

// An owner of the identifier a library call returned, or Hdf5Error(operation, detail) when the call failed.
template <typename Handle>
Handle owned(hid_t id, const char* operation, const char* detail) {
    return Handle(checked(id, operation, detail));
}

}  // namespace utils
