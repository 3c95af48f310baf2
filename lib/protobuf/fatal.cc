#include "lib/protobuf/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

namespace protobuf {

namespace {
void WriteAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void Fatal(std::string_view text) {
  WriteAll(text);
  WriteAll("\n\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::_Exit(2);
}

}  // namespace protobuf
