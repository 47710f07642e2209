// Appending whole chunks of "MoleculeDataTable" directly.
//
// Through the Table API every appended chunk goes through the library's deflate filter at level 6, which
// was most of the cost of an append (about 4.5 of 6.7 microseconds per molecule). A row is 1104 bytes of
// which a few dozen are text, the rest zero padding; the zero-run encoder (zero_run_deflate.h) makes a
// standard zlib stream of a 1000-row chunk in a fraction of that time, and H5Dwrite_chunk stores it as the
// chunk's deflated data. The dataset, its filter pipeline and its compound type are exactly as before, so
// h5py, the Table API and earlier builds read it like any other chunk.
//
// Only whole chunks that start on a chunk boundary are written this way, and only into a table whose layout
// is the one this code writes (chunks of chunkSize_ rows, the deflate filter alone, the 1104-byte compound
// type with our field offsets and types); anything else goes through the Table API as before.
#include <hdf5.h>

#include <vector>

#include "../utils/h5_access.h"
#include "../utils/h5_handle.h"
#include "MolDataTable.h"
#include "zero_run_deflate.h"

bool MolDataTable::tableTakesDirectChunks(hid_t dataset) {
    utils::H5Lock lock;
    utils::PropListHandle dcpl(H5Dget_create_plist(dataset));
    if (!dcpl.valid() || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return false;
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_chunk(dcpl.get(), 2, chunk) != 1 || chunk[0] != chunkSize_) return false;
    if (H5Pget_nfilters(dcpl.get()) != 1) return false;
    unsigned flags = 0;
    size_t nValues = 0;
    unsigned filterConfig = 0;
    if (H5Pget_filter2(dcpl.get(), 0, &flags, &nValues, nullptr, 0, nullptr, &filterConfig) != H5Z_FILTER_DEFLATE)
        return false;

    utils::DataTypeHandle type(H5Dget_type(dataset));
    if (!type.valid() || H5Tget_class(type.get()) != H5T_COMPOUND || H5Tget_size(type.get()) != recordSize_ ||
        H5Tget_nmembers(type.get()) != 4)
        return false;
    for (unsigned i = 0; i < 4; ++i) {
        if (H5Tget_member_offset(type.get(), i) != fieldOffsets[i]) return false;
        utils::DataTypeHandle member(H5Tget_member_type(type.get(), i));
        if (!member.valid() || H5Tequal(member.get(), _fieldTypes()[i]) <= 0) return false;
    }

    utils::DataSpaceHandle space(H5Dget_space(dataset));
    hsize_t dims[1] = {0};
    return space.valid() && H5Sget_simple_extent_ndims(space.get()) == 1 &&
           H5Sget_simple_extent_dims(space.get(), dims, nullptr) == 1 && dims[0] == numRecords_;
}

uint64_t MolDataTable::_appendWholeChunks(const TMolData* rows, uint64_t count,
                                          const std::vector<std::vector<unsigned char>>* streams) {
    utils::H5Lock lock;
    if (!tableExists_ || chunkSize_ == 0 || numRecords_ % chunkSize_ != 0 || count < chunkSize_) return 0;
    // A compact database wants the smaller chunks of the library's deflate (less than half the zero-run
    // stream's size) more than the faster append.
    if (utils::compactRecordStorage()) return 0;
    utils::DataSetHandle dataset(H5Dopen2(_groupId(), table_name, H5P_DEFAULT));
    if (!dataset.valid() || !tableTakesDirectChunks(dataset.get())) {
        H5Eclear2(H5E_DEFAULT);
        return 0;
    }
    const uint64_t chunks = count / chunkSize_;
    const hsize_t extent[1] = {(hsize_t)(numRecords_ + chunks * chunkSize_)};
    if (H5Dset_extent(dataset.get(), extent) < 0) return UINT64_MAX;
    std::vector<unsigned char> stream;
    const size_t chunkBytes = (size_t)chunkSize_ * recordSize_;
    const bool ahead = streams != nullptr && streams->size() == chunks;
    for (uint64_t k = 0; k < chunks; ++k) {
        if (!ahead)
            moltable::zeroRunDeflate(reinterpret_cast<const unsigned char*>(rows + k * chunkSize_), chunkBytes, stream);
        const std::vector<unsigned char>& out = ahead ? (*streams)[k] : stream;
        const hsize_t offset[1] = {(hsize_t)(numRecords_ + k * chunkSize_)};
        if (H5Dwrite_chunk(dataset.get(), H5P_DEFAULT, 0, offset, out.size(), out.data()) < 0) {
            // The table keeps its rows as they were before this call.
            const hsize_t before[1] = {(hsize_t)numRecords_};
            H5Dset_extent(dataset.get(), before);
            return UINT64_MAX;
        }
    }
    return chunks * chunkSize_;
}
