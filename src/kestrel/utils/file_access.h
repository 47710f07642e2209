// The operating system's answer to opening a database file, asked before the HDF5 library opens it, so that a
// missing file, a folder or a refused permission reaches the caller as what it is (Python: FileNotFoundError,
// IsADirectoryError, PermissionError, with the path) instead of inside a library error stack.
#pragma once

#include <stdexcept>
#include <string>

namespace utils {

// A failed open(2): `code` is errno, `path` the file.
class OsError : public std::runtime_error {
   public:
    OsError(int code, const std::string& path, const std::string& message)
        : std::runtime_error(message), code(code), path(path) {}
    int code;
    std::string path;
};

// Throws std::invalid_argument for a name with a NUL character (the system would open the name cut at the
// NUL, another file), and OsError when the file cannot be opened as `mode` needs: "r" reads an existing file,
// "a" reads and writes one, "w" writes an existing file or creates one in an existing folder.
void checkOpenable(const std::string& filename, const std::string& mode);

}  // namespace utils
