#include "output.h"

#include <iostream>
#include <memory>
#include <mutex>

namespace utils {

namespace {
std::mutex sinkMutex;
// Shared so that a line being delivered keeps its sink alive while another thread replaces it.
std::shared_ptr<LineSink> currentSink;
}  // namespace

void setLineSink(LineSink sink) {
    std::shared_ptr<LineSink> next = sink ? std::make_shared<LineSink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> guard(sinkMutex);
    currentSink.swap(next);
}

void emitLine(OutStream stream, const std::string& line) noexcept {
    std::shared_ptr<LineSink> sink;
    {
        std::lock_guard<std::mutex> guard(sinkMutex);
        sink = currentSink;
    }
    try {
        if (sink) {
            (*sink)(stream, line);
            return;
        }
        std::ostream& os = stream == OutStream::Err ? std::cerr : std::cout;
        os << line << std::endl;
    } catch (...) {
        // A line that cannot be delivered must not turn into a failure of the work that reported it.
    }
}

}  // namespace utils
