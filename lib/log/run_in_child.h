// Test helper: runs a function in a forked child with its standard error
// (and standard output) captured, and reports how the child ended. Lets
// tests exercise code that writes to fd 2 or ends the process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace logging::testing {

struct ChildResult {
  std::string err;   // everything written to standard error
  std::string out;   // everything written to standard output
  int exit_code = -1;  // exit status, or -1 when a signal ended the child
  int signal = 0;      // the ending signal, or 0
};

namespace internal {
inline void ReadAll(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}
}  // namespace internal

// Forks; the child runs `body()` and then _exit(0) unless the body ended the
// process itself. The parent collects both outputs until the child exits.
template <class F>
ChildResult RunInChild(F&& body) {
  int err_pipe[2], out_pipe[2];
  ChildResult result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    body();
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  // Outputs are small in these tests; read stderr then stdout.
  internal::ReadAll(err_pipe[0], result.err);
  internal::ReadAll(out_pipe[0], result.out);
  ::close(err_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace logging::testing
