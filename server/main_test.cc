// The built program, run as a child process: arguments in, exact standard
// error bytes and exit status out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/net/net.h"

namespace {

using ::testing::MatchesRegex;

constexpr char kServer[] = GREETER_SERVER_PATH;
constexpr char kPrefix[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::string Usage() {
  return std::string("Usage of ") + kServer +
         ":\n"
         "  -port string\n"
         "    \tPort to listen on (default \"50051\")\n";
}

// A running (or finished) server process with its output pipes.
class Child {
 public:
  // Starts the program with `args`. `before_exec` runs in the child.
  template <class F>
  Child(const std::vector<std::string>& args, F&& before_exec) {
    int err[2], out[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], STDERR_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      before_exec(err[0]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kServer));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kServer, argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    ::close(out[1]);
    err_fd_ = err[0];
    out_fd_ = out[0];
  }
  explicit Child(const std::vector<std::string>& args) : Child(args, [](int) {}) {}

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(err_fd_);
    ::close(out_fd_);
  }

  // Reads standard error until it holds a newline (or a generous timeout).
  std::string ReadLine() {
    while (err_.find('\n') == std::string::npos && ReadSome(err_fd_, err_, 60000)) {
    }
    return err_;
  }

  // Reads standard error until it holds `text` (or a generous timeout).
  void ReadUntil(const std::string& text) {
    while (err_.find(text) == std::string::npos && ReadSome(err_fd_, err_, 60000)) {
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for the end; collects the remaining output.
  void Wait() {
    while (ReadSome(err_fd_, err_, 120000)) {
    }
    while (ReadSome(out_fd_, out_, 120000)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }

 private:
  static bool ReadSome(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1, out_fd_ = -1;
  bool reaped_ = false;
  std::string err_, out_;
  int exit_code_ = -1, signal_ = 0;
};

struct ExitCase {
  std::vector<std::string> args;
  std::string err_regex;  // matched against all of standard error
  int exit_code;
};

TEST(ServerProgram, CommandLineAndListenFailures) {
  const std::string usage = Usage();
  auto exact = [](const std::string& s) {  // escape for the simple regex syntax
    std::string out;
    for (char c : s) {
      if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  const std::string fatal = std::string(kPrefix) + "failed to listen: ";
  const ExitCase cases[] = {
      {{"-h"}, exact(usage), 0},
      {{"--help"}, exact(usage), 0},
      {{"-help=yes"}, exact(usage), 0},
      {{"--h"}, exact(usage), 0},
      {{"-x"}, exact("flag provided but not defined: -x\n" + usage), 2},
      {{"--Port=1"}, exact("flag provided but not defined: -Port\n" + usage), 2},
      {{"-port"}, exact("flag needs an argument: -port\n" + usage), 2},
      {{"---port=1"}, exact("bad flag syntax: ---port=1\n" + usage), 2},
      {{"-=1"}, exact("bad flag syntax: -=1\n" + usage), 2},
      {{"-port=65536"}, fatal + "listen tcp: address 65536: invalid port\n", 1},
      {{"-port=-1"}, fatal + "listen tcp: address -1: invalid port\n", 1},
      {{"-port=1:2"}, fatal + "listen tcp: address :1:2: too many colons in address\n", 1},
      {{"-port=[1"}, fatal + exact("listen tcp: address :[1: unexpected '[' in address") + "\n", 1},
      {{"-port=1]"}, fatal + exact("listen tcp: address :1]: unexpected ']' in address") + "\n", 1},
      {{"-port=nosuch"}, fatal + "listen tcp: lookup tcp/nosuch: unknown port\n", 1},
      // The next argument is the value, even "-h".
      {{"-port", "-h"}, fatal + "listen tcp: lookup tcp/-h: unknown port\n", 1},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.args.size() == 1 ? c.args[0] : c.args[0] + " " + c.args[1]);
    Child child(c.args);
    child.Wait();
    EXPECT_THAT(child.err(), MatchesRegex(c.err_regex));
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.exit_code(), c.exit_code);
  }
}

TEST(ServerProgram, PortInUse) {
  net::ListenResult taken = net::Listen("tcp", ":");
  ASSERT_TRUE(taken.ok()) << taken.error;
  const std::string port = taken.listener.address.substr(taken.listener.address.rfind(':') + 1);
  Child child({"-port=" + port});
  child.Wait();
  EXPECT_THAT(child.err(), MatchesRegex(std::string(kPrefix) + "failed to listen: listen tcp :" + port +
                                        ": bind: address already in use\n"));
  EXPECT_EQ(child.exit_code(), 1);
  taken.listener.Close();
}

// A port that was free a moment ago.
std::string FreePort() {
  net::ListenResult probe = net::Listen("tcp", ":");
  const std::string port = probe.listener.address.substr(probe.listener.address.rfind(':') + 1);
  probe.listener.Close();
  return port;
}

TEST(ServerProgram, StartUpLineShowsThePortTextAsGiven) {
  const std::string port = FreePort();
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } const cases[] = {
      {{"-port=+0" + port}, ":\\+0" + port},
      {{"-port="}, ":"},
      {{"-port", ""}, ":"},
      {{"-port", "0"}, ":0"},
      {{"--port", "0", "--", "-port", "1"}, ":0"},
  };
  for (const Case& c : cases) {
    Child child(c.args);
    EXPECT_THAT(child.ReadLine(), MatchesRegex(std::string(kPrefix) + "gRPC server listening on " + c.shown + "\n"));
    child.Signal(SIGTERM);
    child.Wait();
    EXPECT_EQ(child.signal(), SIGTERM);
    EXPECT_EQ(child.out(), "");
  }
}

// At INFO severity the framework reports its server's creation, its
// listening socket and every connection whose handshake failed; the default
// severity shows none of them (see StartUpLineShowsThePortTextAsGiven).
TEST(ServerProgram, InfoSeverityLogsCreationListeningAndFailedHandshakes) {
  const std::string port = FreePort();
  Child child({"-port", port}, [](int) { ::setenv("RPC_LOG_SEVERITY", "info", 1); });
  child.ReadUntil("[core] Server listening on");
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const char http1[] = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(fd, http1, sizeof http1 - 1), static_cast<ssize_t>(sizeof http1 - 1));
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  child.ReadUntil("wrong client preface\n");
  child.Signal(SIGTERM);
  child.Wait();
  const std::string p = kPrefix;
  EXPECT_THAT(child.err(), MatchesRegex(p + "INFO: \\[core\\] Server created\n" +  //
                                        p + "gRPC server listening on :" + port + "\n" +  //
                                        p + "INFO: \\[core\\] Server listening on \\[::\\]:" + port + "\n" +  //
                                        p + "INFO: \\[core\\] Server.Serve failed to complete the HTTP/2 handshake with "
                                            "127.0.0.1:[0-9]+: wrong client preface\n"));
}

// Connects to the loopback port and closes again; true when it was accepted
// into the listen queue. Used to wait until the server serves.
bool ConnectOnce(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerProgram, Signals) {
  struct Case {
    std::vector<int> send;
    int exit_code;
    int signal;
    bool ignore_interrupt_at_start;
  } const cases[] = {
      {{SIGQUIT}, 2, 0, false},
      {{SIGABRT}, 2, 0, false},
      {{SIGTERM}, -1, SIGTERM, false},
      {{SIGHUP}, -1, SIGHUP, false},
      {{SIGINT}, -1, SIGINT, false},
      // An interrupt ignored at start stays ignored: the quit sent after it
      // is what ends the process.
      {{SIGINT, SIGQUIT}, 2, 0, true},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime takes an abort signal for a fault of
    // the thread it lands on and, sent from outside while that thread is
    // inside the runtime, sometimes crashes instead of running the handler.
    if (c.send[0] == SIGABRT) continue;
#endif
    const std::string port = FreePort();
    Child child({"-port=" + port}, [&](int) {
      if (c.ignore_interrupt_at_start) ::signal(SIGINT, SIG_IGN);
    });
    ASSERT_THAT(child.ReadLine(), ::testing::HasSubstr("gRPC server listening on :" + port + "\n"));
    // The signals reach a server that is serving, its loops running, as
    // they would in use.
    ASSERT_TRUE(ConnectOnce(port));
    for (int sig : c.send) child.Signal(sig);
    child.Wait();
    EXPECT_EQ(child.exit_code(), c.exit_code) << c.send[0] << "\n" << child.err();
    EXPECT_EQ(child.signal(), c.signal) << c.send[0];
  }
}

TEST(ServerProgram, ClosedStderrPipeEndsTheProcessAtTheStartUpLine) {
  // SIGPIPE is ignored when the program starts, and the reading end of its
  // standard error is closed.
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_IGN);
    const char* argv[] = {kServer, "-port=0", nullptr};
    ::execv(kServer, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(err[0]);
  ::close(err[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
