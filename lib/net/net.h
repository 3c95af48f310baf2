// TCP listening for the server: resolving ":<port>", opening the one
// listening socket on all local addresses, accepting, the options of an
// accepted socket, and the error texts shown to the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// A listening socket. Plain data: moving or destroying it does not close
// the socket; Close() does (the serve loop owns it once serving starts).
struct Listener {
  int fd = -1;
  // The listener's own address: "[::]:50051" for the dual-stack IPv6
  // socket, "0.0.0.0:50051" for an IPv4 one, with the port actually bound.
  std::string address;

  // Closes the socket (if open) and sets fd to -1.
  void Close();
};

struct ListenResult {
  Listener listener;  // open when error is empty
  // Empty on success, otherwise the whole error text, e.g.
  //   "listen tcp :50051: bind: address already in use"
  //   "listen tcp: address 70000: invalid port"
  //   "listen tcp: address :1:2: too many colons in address"
  //   "listen tcp: lookup tcp/nosuch: unknown port"
  std::string error;

  bool ok() const { return error.empty(); }
};

// Listens on `address` (":" and a port text; the host part must be empty,
// meaning all local addresses) for the network "tcp".
//
// The port text may be decimal (optional sign, leading zeros; empty or a
// lone sign means 0, letting the system pick), or a TCP service name looked
// up without regard to ASCII case. One socket is opened: IPv6 with
// IPV6_V6ONLY off when the host supports IPv4-mapped addresses (or has no
// IPv4), else IPv4; SO_REUSEADDR on; close-on-exec; blocking; backlog from
// /proc/sys/net/core/somaxconn (128 when unreadable).
ListenResult Listen(std::string_view network, std::string_view address);

// Blocks until a connection is accepted and returns its socket, non-blocking
// and close-on-exec. Interrupted calls and connections aborted before they
// were accepted are retried here. Returns -errno on any other failure.
int Accept(const Listener& lis);

// "accept tcp <listener address>: accept4: <errno text>" for a failed
// Accept (err is the positive errno value).
std::string AcceptErrorText(const Listener& lis, int err);

// Sets the options every accepted connection carries, before the first
// byte is written on it: TCP_NODELAY; SO_KEEPALIVE with 15 s idle, 15 s
// interval and 9 probes; TCP_USER_TIMEOUT 20 s. Failures are ignored (the
// connection works without them).
void ConfigureAccepted(int fd);

// The system's text for an errno value with its first letter in lower case,
// e.g. "address already in use".
std::string ErrnoText(int err);

// ---- resolution steps, exposed for tests ----

// Outcome of reading the port part: a number, or "this is a service name".
struct ParsedPort {
  int port = 0;
  bool needs_lookup = false;
};

// Reads a decimal port text: an empty text is 0; an optional '+' or '-' is
// set aside and a lone sign reads 0; any non-digit means the whole text is
// a service name. Once the value has reached 2^30, a further digit makes the
// result out of range whatever follows. Never wraps around.
ParsedPort ParsePort(std::string_view text);

// Looks up a TCP service name: the system's service database (the name as
// given, then lower-cased), then /etc/services (case-insensitive), then a
// small built-in table of well-known names.
std::optional<int> LookupService(std::string_view name);

// Resolves ":<port>" to a port number, or to the resolver's error text
// (without the "listen tcp: " in front).
struct Resolved {
  int port = 0;
  std::string error;
};
Resolved ResolveAddress(std::string_view address);

}  // namespace net
