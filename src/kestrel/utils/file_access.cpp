#include "file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {

namespace {

[[noreturn]] void fail(int code, const std::string& path) { throw OsError(code, path, std::strerror(code)); }

}  // namespace

void checkOpenable(const std::string& filename, const std::string& mode) {
    if (filename.find('\0') != std::string::npos)
        throw std::invalid_argument("filename contains a NUL character");
    if (filename.empty()) fail(ENOENT, filename);
    struct stat st;
    const bool exists = ::stat(filename.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) fail(errno, filename);
    if (!exists && mode != "w") fail(ENOENT, filename);
    if (exists && S_ISDIR(st.st_mode)) fail(EISDIR, filename);
    // A FIFO, socket or device is refused before anything opens it: opening a FIFO waits for a writer for
    // ever, and it would wait holding the process-wide HDF5 lock, stopping every other store and search.
    if (exists && !S_ISREG(st.st_mode)) throw OsError(EINVAL, filename, "not a regular file");
    if (exists) {
        const int fd = ::open(filename.c_str(), (mode == "r" ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0) fail(errno, filename);
        ::close(fd);
        return;
    }
    // A new file: its folder must exist and take a new entry.
    const size_t slash = filename.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
    struct stat fst;
    if (::stat(folder.c_str(), &fst) != 0) fail(errno, filename);
    if (!S_ISDIR(fst.st_mode)) fail(ENOTDIR, filename);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) fail(errno, filename);
}

}  // namespace utils
