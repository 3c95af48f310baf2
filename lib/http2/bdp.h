// Growth of our receive windows by bandwidth-delay-product estimation.
//
// The default windows (65535 bytes) cap a single stream at one window per
// round trip, far below what a fast long link carries. So the connection
// measures: when DATA arrives and no estimation PING is outstanding, it sends
// one (payload kBdpPingPayload) and counts the DATA bytes that arrive until
// that PING's ACK. Those bytes are the sample; the time from the PING to its
// ACK is a round-trip sample. When the sample is at least 2/3 of the current
// window and the bandwidth it shows is the highest seen so far, the window
// becomes twice the sample, capped at kMaxWindow. Once the cap is reached the
// estimator stops sending PINGs.
//
// Sequence as the connection drives it:
//   DATA (n bytes)  -> OnData(n, now) returns the payload: queue PING with it
//   DATA ...        -> OnData(...) returns nothing (bytes are counted)
//   PING ACK        -> IsBdpPingAck(payload) is true -> OnPingAck(now)
//                      returns the new window, if it grew: send SETTINGS
//                      INITIAL_WINDOW_SIZE = window (RFC 9113 §6.9.2 applies
//                      the change to every open stream) and a connection
//                      WINDOW_UPDATE of (window - previous connection window).
//
// The estimation PING is ours: its ACK is no client PING and never counts
// as a ping strike.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/http2/clock.h"

namespace http2 {

class BdpEstimator {
 public:
  static constexpr uint32_t kInitialWindow = 65535;
  static constexpr uint32_t kMaxWindow = 16777216;
  // Fixed, and distinct from the keepalive PING's eight zero bytes.
  static constexpr std::array<uint8_t, 8> kBdpPingPayload = {2, 4, 16, 16, 9, 14, 7, 7};

  // `initial_window`: the window the estimate starts from (our advertised
  // stream and connection windows).
  explicit BdpEstimator(uint32_t initial_window = kInitialWindow) : window_(initial_window) {}

  // A DATA frame with `n` payload bytes (padding included, as flow control
  // counts them) arrived at `now`. Returns the payload of a PING to send now
  // when no estimation PING is outstanding (and the window is below the cap).
  std::optional<std::array<uint8_t, 8>> OnData(size_t n, Clock::time_point now);

  // True when a PING ACK carries our estimation payload.
  static bool IsBdpPingAck(std::span<const uint8_t> payload);

  // The ACK of our estimation PING arrived at `now`. Returns the new window
  // when the estimate grew it (always above the previous one, at most
  // kMaxWindow). An ACK with no estimation PING outstanding returns nothing.
  std::optional<uint32_t> OnPingAck(Clock::time_point now);

  uint32_t window() const { return window_; }

 private:
  uint32_t window_;
  bool ping_outstanding_ = false;
  Clock::time_point sent_at_{};
  uint64_t sample_ = 0;         // DATA bytes since the PING was sent (incl. the one that sent it)
  uint64_t sample_count_ = 0;   // round trips measured so far
  double rtt_seconds_ = 0;      // smoothed round-trip time
  double max_bandwidth_ = 0;    // bytes per second, highest seen
};

}  // namespace http2
