/*
 * Writes the text and a backtrace of up to 64 frames to standard error, then exits with status 2.
 */
#include "lib/protobuf/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include "lib/log/exit.h"
#include "lib/log/logger.h"

namespace protobuf {

void Fatal(std::string_view text) {
  logging::WriteRaw(text);
  logging::WriteRaw("\n\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  logging::ExitNow(2);
}

}  // namespace protobuf
