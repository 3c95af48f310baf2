/*
 * Turns a ":<port>" text into one listening TCP socket and accepts connections on it. Listen
 * checks the network, then has ResolveAddress split the address and read the port with ParsePort,
 * falling back to LookupService for names. It opens an IPv6 or IPv4 socket, chosen once per
 * process by UseDualStack, binds it to all local addresses and listens with the system's backlog.
 * Every failure becomes one error text built from the failing call and ErrnoText. Accept and
 * ConfigureAccepted then handle the connections that arrive.
 */
#include "lib/net/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace net {
namespace {

constexpr int kDefaultBacklog = 128;

struct Service {
  std::string_view name;
  int port;
};
// Used when neither the system nor /etc/services knows a name.
constexpr Service kBuiltinServices[] = {
    {"ftp", 21},     {"ftps", 990},    {"gopher", 70},       {"http", 80},
    {"https", 443},  {"imap2", 143},   {"imap3", 220},       {"imaps", 993},
    {"pop3", 110},   {"pop3s", 995},   {"smtp", 25},         {"submissions", 465},
    {"ssh", 22},     {"telnet", 23},
};

// Lower-cases ASCII letters only; every other byte is kept.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<int> SystemService(const std::string& name) {
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[4096];
  // The reentrant call fills entry using buf as storage. A zero return with a null result still
  // means the name is unknown.
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// Scans /etc/services; a later line for the same name wins. Names and
// aliases are matched against the lower-cased query as they are written.
std::optional<int> ServicesFile(const std::string& lower_name) {
  std::ifstream file("/etc/services");
  std::optional<int> result;
  std::string line;
  while (std::getline(file, line)) {
    // Text after '#' is a comment, and lines with fewer than two fields are skipped.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, port_proto;
    if (!(fields >> name >> port_proto)) continue;
    const size_t slash = port_proto.find('/');
    // Only tcp entries with a non-empty port before the slash count.
    if (slash == 0 || slash == std::string::npos || port_proto.substr(slash + 1) != "tcp") continue;
    long port = 0;
    bool digits = true;
    for (size_t i = 0; i < slash && digits; ++i) {
      digits = port_proto[i] >= '0' && port_proto[i] <= '9';
      port = port * 10 + (port_proto[i] - '0');
      // This stops very long digit runs. A port above 65535 that passes here is later rejected by
      // the range check in ResolveAddress.
      if (port > 0xFFFFFF) digits = false;
    }
    if (!digits || port <= 0) continue;
    bool match = name == lower_name;
    for (std::string alias; !match && fields >> alias;) match = alias == lower_name;
    if (match) result = static_cast<int>(port);
  }
  return result;
}

bool HasIpv4() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Only a missing address family or protocol means no IPv4. Any other failure, such as a full
  // descriptor table, still counts as IPv4 present.
  if (fd < 0) return errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT;
  ::close(fd);
  return true;
}

// Whether an IPv6 socket with IPV6_V6ONLY off can bind an IPv4-mapped
// address, i.e. one socket can take connections of both families.
bool SupportsIpv4Mapped() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  const int off = 0;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
  const bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                  ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool UseDualStack() {
  // This is computed on first use and cached for the process. A host with no IPv4 at all also uses
  // the IPv6 socket.
  static const bool dual = SupportsIpv4Mapped() || !HasIpv4();
  return dual;
}

int Backlog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (!(file >> n) || n <= 0) return kDefaultBacklog;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

std::string SocketError(int port, const char* call, int err) {
  // Shows the resolved port, so ":+050051" appears as ":50051".
  return "listen tcp :" + std::to_string(port) + ": " + call + ": " + ErrnoText(err);
}

std::string BoundAddress(int fd, bool ipv6) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int port = 0;
  // After binding port 0, getsockname gives the port the system chose; if getsockname fails, 0 is
  // shown.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return (ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
}

void SetInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

void Listener::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Only an ASCII capital first letter is lowered, so "Address already in use" becomes "address
  // already in use".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

ParsedPort ParsePort(std::string_view text) {
  if (text.empty()) return {};
  constexpr uint32_t kMax = UINT32_MAX;
  // 2^30 is both the point where reading stops and the clamp, which keeps every result within int.
  constexpr uint32_t kCutoff = uint32_t{1} << 30;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, true};
    // A digit read after the value reached 2^30 sets n to the maximum and stops, so any later
    // non-digit is never seen. Thus "10737418240x" reads as a number, while "1073741824x" is a
    // name because its 'x' is met first.
    if (n >= kCutoff) {
      n = kMax;
      break;
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');  // < 2^30 * 10 + 9: no wrap
  }
  int port;
  // For example, "1073741824" gives n = 2^30 and port 1073741823, while "-99999999999999999999"
  // ends as -1073741824. ResolveAddress rejects both as out of range.
  if (!negative && n >= kCutoff) {
    port = static_cast<int>(kCutoff - 1);
  } else if (negative && n > kCutoff) {
    port = static_cast<int>(kCutoff);
  } else {
    port = static_cast<int>(n);
  }
  return {negative ? -port : port, false};
}

std::optional<int> LookupService(std::string_view name) {
  const std::string given(name);
  const std::string lower = Lower(name);
  // The given spelling is tried first and the lower-cased one only if it differs, so the system
  // database is asked at most twice.
  if (auto port = SystemService(given)) return port;
  if (lower != given) {
    if (auto port = SystemService(lower)) return port;
  }
  if (auto port = ServicesFile(lower)) return port;
  for (const Service& s : kBuiltinServices) {
    if (s.name == lower) return s.port;
  }
  return std::nullopt;
}

Resolved ResolveAddress(std::string_view address) {
  const auto invalid = [address](std::string_view reason) {
    return Resolved{0, "address " + std::string(address) + ": " + std::string(reason)};
  };
  // Splitting at the last colon makes everything before it the host, so "::" has host ":" and
  // fails the next check.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port in address");
  const std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return invalid("too many colons in address");
  // Colons are checked before brackets and '[' before ']', so ":[1]" reports the '['.
  if (address.find('[') != std::string_view::npos) return invalid("unexpected '[' in address");
  if (address.find(']') != std::string_view::npos) return invalid("unexpected ']' in address");
  if (!host.empty()) return invalid("only all local addresses can be listened on");

  ParsedPort parsed = ParsePort(port_text);
  if (parsed.needs_lookup) {
    // The whole port text is looked up, sign included, so ":-ssh" looks for "-ssh" and fails.
    const std::optional<int> port = LookupService(port_text);
    if (!port) return {0, "lookup tcp/" + std::string(port_text) + ": unknown port"};
    parsed.port = *port;
  }
  // This check applies to looked-up ports as well as parsed ones; ":-1" and ":70000" both fail
  // here.
  if (parsed.port < 0 || parsed.port > 65535) {
    return {0, "address " + std::string(port_text) + ": invalid port"};
  }
  return {parsed.port, ""};
}

ListenResult Listen(std::string_view network, std::string_view address) {
  ListenResult result;
  if (network != "tcp") {
    result.error = "listen " + std::string(network) + ": unknown network " + std::string(network);
    return result;
  }
  const Resolved resolved = ResolveAddress(address);
  if (!resolved.error.empty()) {
    result.error = "listen tcp: " + resolved.error;
    return result;
  }
  const int port = resolved.port;
  const bool ipv6 = UseDualStack();
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    result.error = SocketError(port, "socket", errno);
    return result;
  }
  // errno is saved before close, which may overwrite it. Every failure after the socket opens
  // closes it.
  const auto fail = [&](const char* call) {
    const int err = errno;
    ::close(fd);
    result.error = SocketError(port, call, err);
    return result;
  };
  const int off = 0, on = 1;
  // IPV6_V6ONLY must be off before bind for the one socket to take IPv4 connections too.
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail("setsockopt");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  // The fd goes into the result only after listen succeeds, so any error result keeps fd -1.
  if (::listen(fd, Backlog()) != 0) return fail("listen");
  result.listener.fd = fd;
  result.listener.address = BoundAddress(fd, ipv6);
  return result;
}

int Accept(const Listener& lis) {
  for (;;) {
    const int fd = ::accept4(lis.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // A signal or a connection aborted before it was accepted just retries; any other error
    // returns as a negative errno.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return -errno;
  }
}

std::string AcceptErrorText(const Listener& lis, int err) {
  return "accept tcp " + lis.address + ": accept4: " + ErrnoText(err);
}

void ConfigureAccepted(int fd) {
  // The keepalive values are in seconds and TCP_USER_TIMEOUT is in milliseconds.
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
  SetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 20000);
}

}  // namespace net
