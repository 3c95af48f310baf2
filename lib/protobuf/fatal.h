// The runtime's one way to end the process: for faults that only a faulty
// binding can cause (a serialized descriptor that does not build, a
// registration conflict under the default policy).
#pragma once

#include <string_view>

namespace protobuf {

// Writes text, a newline and a trace of the calling thread to standard
// error, then ends the process with exit status 2 without running exit
// handlers (start-up may be half done).
[[noreturn]] void Fatal(std::string_view text);

}  // namespace protobuf
