// For tests of the serve loop: a blocking loopback client and a fixture that
// runs Serve() on a loopback listener in a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/rpc/io/serve.h"

namespace rpc::io::testing {

using namespace std::chrono_literals;

// A blocking loopback client of raw bytes; every wait is bounded.
class Client {
 public:
  // A nonzero `receive_buffer` shrinks the socket's receive buffer, so that
  // the server's writes back up early.
  explicit Client(uint16_t port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer != 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads exactly `n` bytes into `out`; false on EOF or when nothing arrives
  // for `timeout`.
  bool ReadExactly(size_t n, std::string& out, std::chrono::milliseconds timeout = 20s) {
    out.clear();
    while (out.size() < n) {
      if (!Readable(timeout)) return false;
      char buf[65536];
      const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // True when the server closes the connection within `timeout`, whatever it
  // sends first.
  bool ClosedByServer(std::chrono::milliseconds timeout = 20s) {
    char buf[4096];
    for (;;) {
      if (!Readable(timeout)) return false;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// The server's own end of `c`'s connection: the test runs in the server's
// process, so the accepted socket is one of its descriptors.
inline int ServerSocketOf(const Client& c) {
  sockaddr_storage mine{}, peer{};
  socklen_t len = sizeof mine;
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd == c.fd()) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (memcmp(&peer, &mine, sizeof(sockaddr_in)) == 0) return fd;
  }
  return -1;
}

// Runs Serve() on a loopback listener in a thread of its own, with the
// handler the test names.
class ServingTest : public ::testing::Test {
 protected:
  virtual http2::CallHandler& Handler() = 0;

  void StartServing(ServeOptions options = {}) {
    if (options.loops == 0) options.loops = 3;
    options_ = options;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 128), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    listener_.fd = fd;
    listener_.address = "127.0.0.1:" + std::to_string(port_);
    listener_fd_ = fd;
    result_ = std::async(std::launch::async, [this] { return Serve(listener_, Handler(), options_); });
  }

  // Ends the serve loop the way a broken listener does: accept4 on a
  // listening socket that was shut down fails with EINVAL.
  std::string BreakListener() {
    shutdown(listener_fd_, SHUT_RDWR);
    if (result_.wait_for(30s) != std::future_status::ready) return "serve loop did not return";
    return result_.get();
  }

  // What BreakListener() returns.
  std::string BrokenListenerText() const {
    return "accept tcp 127.0.0.1:" + std::to_string(port_) + ": accept4: invalid argument";
  }

  void TearDown() override {
    if (result_.valid()) BreakListener();
  }

  bool StillServing() { return result_.wait_for(0s) == std::future_status::timeout; }

  ServeOptions options_;
  net::Listener listener_;
  int listener_fd_ = -1;
  uint16_t port_ = 0;
  std::future<std::string> result_;
};

// The resident set of this process, in bytes.
inline size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace rpc::io::testing
