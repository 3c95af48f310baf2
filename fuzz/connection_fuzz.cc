// Feeds arbitrary client bytes to a server connection (after a valid preface
// and SETTINGS, so that the frame handlers are reached at once) and checks
// what must hold for any input:
//   - no crash, leak or undefined behaviour;
//   - what the connection sends, and whether it closes, does not depend on
//     how the bytes are cut into reads;
//   - the output is whole frames.
//
// Input layout: octet 0 seeds the cuts, the rest is what the client sends.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "lib/http2/connection.h"
#include "lib/http2/frame.h"

namespace {

class EchoHandler : public http2::CallHandler {
 public:
  bool Route(const http2::CallInfo& call, http2::MethodRef& method, http2::Status& reject) override {
    if (call.path.substr(0, 20) != "/helloworld.Greeter/") {
      reject = {http2::StatusCode::Unimplemented, "unknown service"};
      return false;
    }
    method.method = this;
    return true;
  }
  http2::Status Invoke(const http2::MethodRef&, const http2::CallInfo&, std::span<const uint8_t> request,
                       std::string& reply) override {
    if (!request.empty() && request[0] == 0xff) return {http2::StatusCode::Internal, "refused \xff\x01"};
    reply.append(reinterpret_cast<const char*>(request.data()), request.size());
    return {};
  }
};

struct Outcome {
  std::string output;
  http2::Connection::CloseMode close;
  bool operator==(const Outcome&) const = default;
};

Outcome Run(std::span<const uint8_t> client, uint8_t seed, bool cut) {
  using namespace std::chrono_literals;
  EchoHandler handler;
  http2::ConnectionOptions options;
  // The run's time stands still, checks that read the clock included.
  options.clock = [] { return http2::Clock::time_point{} + 1000h; };
  http2::Connection conn(handler, options);
  const auto t0 = options.clock();
  conn.Start(t0);
  std::string prefix(http2::kClientPreface);
  http2::AppendFrameHeader(prefix, 0, http2::FrameType::kSettings, 0, 0);
  conn.Receive({reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()}, t0);
  Outcome o;
  const auto drain = [&] {
    const auto out = conn.Output();
    o.output.append(reinterpret_cast<const char*>(out.data()), out.size());
    conn.ConsumeOutput(out.size());
  };
  uint32_t state = seed * 2654435761u + 1;
  size_t at = 0;
  while (at < client.size()) {
    size_t n = client.size() - at;
    if (cut) {
      state = state * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state >> 16) % 64);
    }
    conn.Receive(client.subspan(at, n), t0);
    while (conn.InputPending()) conn.ResumeInput(t0);
    at += n;
    drain();
  }
  conn.OnTimer(t0 + 3h);
  drain();
  o.close = conn.ShouldClose();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> client(data + 1, size - 1);
  const Outcome whole = Run(client, data[0], false);
  const Outcome pieces = Run(client, data[0], true);
  if (!(whole == pieces)) std::abort();
  // Whole frames only.
  size_t pos = 0;
  while (pos < whole.output.size()) {
    if (whole.output.size() - pos < http2::kFrameHeaderSize) std::abort();
    const auto h = http2::ParseFrameHeader(reinterpret_cast<const uint8_t*>(whole.output.data()) + pos);
    pos += http2::kFrameHeaderSize + h.length;
  }
  if (pos != whole.output.size()) std::abort();
  return 0;
}
