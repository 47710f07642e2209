// One sink for every line the module prints (progress on standard output, warnings on standard error).
//
// By default a line goes to std::cout or std::cerr with a newline and a flush, as it always did. A host may
// install a sink (the Python module does: kestrelLib.set_output_sink), which then receives every line
// without its newline. Call sites write
//     utils::out() << "PopCount: " << n << std::endl;     // or utils::err()
// and the line is handed over when the statement ends; std::endl is accepted and adds nothing.
//
// Threads: the sink is called on the thread that emits the line, outside any lock of this file; a sink that
// needs another lock (the Python one needs the interpreter lock) must not wait for it while a caller may hold
// the HDF5 lock (the Python sink queues such lines instead).
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace utils {

enum class OutStream { Out = 1, Err = 2 };

using LineSink = std::function<void(OutStream, const std::string&)>;

// An empty sink restores the default (std::cout / std::cerr).
void setLineSink(LineSink sink);
// Hands one line (without its newline) to the sink. Never throws.
void emitLine(OutStream stream, const std::string& line) noexcept;

class LineWriter {
   public:
    explicit LineWriter(OutStream stream) : stream_(stream) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    ~LineWriter() { emitLine(stream_, buf_.str()); }
    template <typename T>
    LineWriter& operator<<(const T& value) {
        buf_ << value;
        return *this;
    }
    LineWriter& operator<<(std::ostream& (*)(std::ostream&)) { return *this; }  // std::endl, std::flush

   private:
    OutStream stream_;
    std::ostringstream buf_;
};

inline LineWriter out() { return LineWriter(OutStream::Out); }
inline LineWriter err() { return LineWriter(OutStream::Err); }

}  // namespace utils
