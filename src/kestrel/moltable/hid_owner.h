// Closes one HDF5 library identifier on every path (call with the HDF5 lock held).
#pragma once

#include <hdf5.h>

namespace moltable {

class Hid {
   public:
    Hid(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
    ~Hid() {
        if (id_ >= 0) closer_(id_);
    }
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

   private:
    hid_t id_;
    herr_t (*closer_)(hid_t);
};

}  // namespace moltable
