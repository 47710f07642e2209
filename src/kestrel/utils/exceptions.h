// Exception types of the system's own.
#pragma once

#include <stdexcept>
#include <string>

// A database file that does not exist (raised by the search engine before any HDF5 call). The module turns
// it into kestrelLib.FileNotFoundError, a subclass of the built-in FileNotFoundError.
class FileNotFoundException : public std::runtime_error {
   public:
    explicit FileNotFoundException(const std::string& message) : std::runtime_error(message) {}
};

namespace utils {

// Raised by every store or engine operation that needs the file after close().
class ClosedError : public std::runtime_error {
   public:
    explicit ClosedError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace utils
