/*
 * Tests the resolution steps with tables of input texts and expected results. It then opens real
 * listeners on a system-chosen port to check socket flags and options, accepting over both IPv4
 * and IPv6 loopback, and the error texts. ListenFixture opens one listener per test with ":" and
 * closes it in TearDown. Connect, PortOf and GetInt are small helpers around the socket calls.
 */
#include "lib/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace net {
namespace {

TEST(ParsePort, DigitsSignsAndLimits) {
  struct Case {
    std::string_view text;
    int port;
    bool needs_lookup;
  } const cases[] = {
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {"50051", 50051, false},
      {"+050051", 50051, false},
      {"-0", 0, false},
      {"-1", -1, false},
      {"0000000000000000000000065535", 65535, false},
      {"1073741823", 1073741823, false},
      // Reaching 2^30 clamps; a further digit ends the reading at once.
      {"1073741824", 1073741823, false},
      {"10737418240x", 1073741823, false},
      {"99999999999999999999", 1073741823, false},
      {"-1073741824", -1073741824, false},
      {"-99999999999999999999", -1073741824, false},
      // A non-digit before the limit makes the whole text a name.
      {"1073741824x", 0, true},
      {"ssh", 0, true},
      {"80x", 0, true},
      {" 80", 0, true},
      {"+-1", 0, true},
  };
  // The port is compared only for numeric cases, since a name leaves it meaningless.
  for (const auto& c : cases) {
    const ParsedPort p = ParsePort(c.text);
    EXPECT_EQ(p.needs_lookup, c.needs_lookup) << '"' << c.text << '"';
    if (!c.needs_lookup) {
      EXPECT_EQ(p.port, c.port) << '"' << c.text << '"';
    }
  }
}

// The cases show the order of checks: clamped numbers fail the range check, while texts with a
// sign or a non-digit before the limit go to lookup with the full text.
TEST(ResolveAddress, PortsNamesAndErrors) {
  struct Case {
    std::string_view address;
    int port;
    std::string error;
  } const cases[] = {
      {":50051", 50051, ""},
      {":", 0, ""},
      {":+", 0, ""},
      {":+050051", 50051, ""},
      {":65535", 65535, ""},
      {":65536", 0, "address 65536: invalid port"},
      {":70000", 0, "address 70000: invalid port"},
      {":-1", 0, "address -1: invalid port"},
      {":10737418240x", 0, "address 10737418240x: invalid port"},
      {":1:2", 0, "address :1:2: too many colons in address"},
      {"::", 0, "address ::: too many colons in address"},
      {":[1", 0, "address :[1: unexpected '[' in address"},
      {":1]", 0, "address :1]: unexpected ']' in address"},
      {":[1]", 0, "address :[1]: unexpected '[' in address"},
      {":ssh", 22, ""},
      {":SSH", 22, ""},
      {":hTTps", 443, ""},
      {":nosuch", 0, "lookup tcp/nosuch: unknown port"},
      {":-ssh", 0, "lookup tcp/-ssh: unknown port"},
      {":1073741824x", 0, "lookup tcp/1073741824x: unknown port"},
      {":-h", 0, "lookup tcp/-h: unknown port"},
  };
  for (const auto& c : cases) {
    const Resolved r = ResolveAddress(c.address);
    EXPECT_EQ(r.error, c.error) << c.address;
    if (c.error.empty()) {
      EXPECT_EQ(r.port, c.port) << c.address;
    }
  }
}

TEST(LookupService, BuiltinNamesWithoutRegardToCase) {
  // Every name of the built-in table resolves, whatever the system knows.
  struct Case {
    std::string_view name;
    int port;
  } const cases[] = {{"ftp", 21},       {"FTPS", 990},   {"gopher", 70},  {"http", 80},
                     {"https", 443},    {"imap2", 143},  {"imap3", 220},  {"imaps", 993},
                     {"pop3", 110},     {"pop3s", 995},  {"smtp", 25},    {"Submissions", 465},
                     {"ssh", 22},       {"telnet", 23}};
  for (const auto& c : cases) {
    EXPECT_EQ(LookupService(c.name), c.port) << c.name;
  }
  // Unknown and empty names fall through every source to nullopt.
  EXPECT_EQ(LookupService("nosuch"), std::nullopt);
  EXPECT_EQ(LookupService(""), std::nullopt);
}

// Returns a connected socket, or closes it and returns -1 when connect fails; the port is given in
// host order and converted here.
int Connect(int family, const char* ip, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa->sin_addr);
    len = sizeof *sa;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(const Listener& lis) {
  // The port follows the last colon, which in "[::]:50051" comes after the bracket.
  return std::stoi(lis.address.substr(lis.address.rfind(':') + 1));
}

int GetInt(int fd, int level, int name) {
  // Starting at -1 makes a failed getsockopt show as -1 rather than a plausible value.
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

class ListenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty port lets the system pick a free one, so tests do not collide on a fixed port.
    ListenResult r = Listen("tcp", ":");
    ASSERT_TRUE(r.ok()) << r.error;
    // Copying the Listener closes nothing; TearDown closes the one socket through lis_.
    lis_ = r.listener;
    port_ = PortOf(lis_);
  }
  void TearDown() override { lis_.Close(); }

  Listener lis_;
  int port_ = 0;
};

TEST_F(ListenFixture, AllLocalAddressesOnOneSocket) {
  EXPECT_EQ(lis_.address, "[::]:" + std::to_string(port_));  // this host maps IPv4
  EXPECT_GT(port_, 0);
  EXPECT_NE(::fcntl(lis_.fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(GetInt(lis_.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(lis_.fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);

  // The same socket accepts both families, which IPV6_V6ONLY = 0 allows.
  for (const auto& [family, ip] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    const int client = Connect(family, ip, port_);
    ASSERT_GE(client, 0) << ip;
    // The client connected before Accept, so the queued connection is returned at once.
    const int fd = Accept(lis_);
    ASSERT_GE(fd, 0) << ip;
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    ::close(client);
  }
}

TEST_F(ListenFixture, AcceptedSocketOptions) {
  // Connecting over IPv4 loopback to the dual-stack listener exercises the mapped path.
  const int client = Connect(AF_INET, "127.0.0.1", port_);
  ASSERT_GE(client, 0);
  const int fd = Accept(lis_);
  ASSERT_GE(fd, 0);
  // The options are read back from the accepted socket, while the client side keeps its defaults.
  ConfigureAccepted(fd);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
  ::close(fd);
  ::close(client);
}

TEST_F(ListenFixture, PortInUseNamesTheResolvedAddress) {
  const std::string port = std::to_string(port_);
  // The fixture's socket still listens on this port, so a second bind fails with EADDRINUSE.
  EXPECT_EQ(Listen("tcp", ":" + port).error, "listen tcp :" + port + ": bind: address already in use");
  // The resolved port is shown, not the text that was asked for.
  EXPECT_EQ(Listen("tcp", ":+0" + port).error, "listen tcp :" + port + ": bind: address already in use");
}

TEST_F(ListenFixture, AcceptFailureText) {
  // shutdown makes the listener refuse further accepts with EINVAL.
  ::shutdown(lis_.fd, SHUT_RDWR);
  // Accept returns the negative errno, and AcceptErrorText takes it as a positive value.
  const int r = Accept(lis_);
  ASSERT_LT(r, 0);
  // The address shows the listener's "[::]" form with the fixture's port.
  EXPECT_EQ(AcceptErrorText(lis_, -r), "accept tcp [::]:" + std::to_string(port_) + ": accept4: invalid argument");
}

TEST(Listen, ResolveErrorsArePrefixed) {
  struct Case {
    std::string_view address;
    std::string error;
  } const cases[] = {
      {":70000", "listen tcp: address 70000: invalid port"},
      {":1:2", "listen tcp: address :1:2: too many colons in address"},
      {":nosuch", "listen tcp: lookup tcp/nosuch: unknown port"},
  };
  for (const auto& c : cases) {
    const ListenResult r = Listen("tcp", c.address);
    EXPECT_EQ(r.error, c.error);
    // A resolution failure never opens a socket, so the listener keeps fd -1.
    EXPECT_EQ(r.listener.fd, -1);
  }
}

TEST(ErrnoText, LowerCasedSystemText) {
  // The system's text comes back with its first letter lower-cased.
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
}

}  // namespace
}  // namespace net
