// The one seam between the HTTP/2 transport and the RPC layer above it.
//
// The transport knows nothing of services: for every stream whose request
// headers pass its checks it asks a CallHandler where the call goes, then
// reads the first request message and hands it over. Everything the peer sees
// (HEADERS, DATA, trailers, resets) is still written by the transport.
//
// Order of events on one stream, as the transport drives them:
//   1. request headers checked (header failures are answered by the transport);
//   2. Route(): the layer above accepts the path or returns the status that
//      ends the call at once (trailers only);
//   3. "grpc-encoding" checked;
//   4. the first request message read whole (framing, size limit, EOF);
//   5. Invoke() with that message; its result becomes headers + DATA +
//      trailers, or trailers only when the status is not OK.
// The calls run on the connection's own event-loop thread and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http2/grpc_status.h"

namespace http2 {

// Answers that quote what the peer sent ("unknown service %v", a bad
// content type, ...) quote at most this many bytes of it: a peer must not be
// able to make one answer cost more than a bounded amount, whatever it sent.
inline constexpr size_t kMaxEchoedPeerBytes = 4096;
inline std::string_view EchoedPeerText(std::string_view text) { return text.substr(0, kMaxEchoedPeerBytes); }


// What the transport knows of a call when it consults the layer above.
struct CallInfo {
  std::string_view path;             // ":path" exactly as received
  std::string_view content_subtype;  // "" or the text after "application/grpc+" or "application/grpc;"
  std::optional<std::chrono::steady_clock::time_point> deadline;  // from "grpc-timeout"
};

// An opaque reference to the method that Route() chose; the transport only
// hands it back to Invoke().
struct MethodRef {
  const void* method = nullptr;
  const void* service = nullptr;
};

class CallHandler {
 public:
  virtual ~CallHandler() = default;

  // Returns true and fills `method` when the path names a method that is
  // served; otherwise fills `reject` with the status that ends the call.
  virtual bool Route(const CallInfo& call, MethodRef& method, Status& reject) = 0;

  // Runs the method on the first request message (unframed). `reply` arrives
  // holding 5 reserved bytes (the length prefix, filled in by the transport);
  // on OK the encoded reply message is appended after them. A status other
  // than OK is sent as trailers only and `reply` is ignored.
  virtual Status Invoke(const MethodRef& method, const CallInfo& call,
                        std::span<const uint8_t> request, std::string& reply) = 0;

  // A connection from `peer` ended before its HTTP/2 handshake completed
  // (`why` says how); the connection closes. The server's log reports it.
  virtual void OnHandshakeFailed(std::string_view /*peer*/, std::string_view /*why*/) {}
};

}  // namespace http2
