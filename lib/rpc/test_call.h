// Test helper: drives one call through a CallHandler the way the transport
// does (Route, then Invoke with the 5 reserved reply bytes), without a
// network.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http2/call_handler.h"

namespace rpc::testing {

struct CallResult {
  http2::Status status;
  std::string reply;  // the encoded reply message, after the reserved bytes; empty unless OK
};

inline CallResult CallUnary(http2::CallHandler& handler, std::string_view path, std::string_view request,
                            std::string_view content_subtype = "",
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  const http2::CallInfo call{path, content_subtype, deadline};
  CallResult result;
  http2::MethodRef method;
  if (!handler.Route(call, method, result.status)) return result;
  std::string reply(5, '\0');
  const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
  result.status = handler.Invoke(method, call, std::span<const uint8_t>(bytes, request.size()), reply);
  if (result.status.ok()) result.reply = reply.substr(5);
  return result;
}

}  // namespace rpc::testing
