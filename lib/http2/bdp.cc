#include "lib/http2/bdp.h"

#include <algorithm>

namespace http2 {
namespace {

// The first round trips are averaged evenly; after that the newest sample
// weighs this much, so the estimate follows a changing path.
constexpr uint64_t kBootstrapSamples = 10;
constexpr double kRttWeight = 0.9;

// On a saturated link the bytes counted during one round trip are at most
// 1.5 times the real bandwidth-delay product (the PING sits behind up to half
// a window of DATA in each direction), so bandwidth is sample / (1.5 * RTT).
constexpr double kSampleOverBdp = 1.5;

}  // namespace

std::optional<std::array<uint8_t, 8>> BdpEstimator::OnData(size_t n, Clock::time_point now) {
  if (window_ >= kMaxWindow) return std::nullopt;
  if (ping_outstanding_) {
    sample_ += n;
    return std::nullopt;
  }
  ping_outstanding_ = true;
  sample_ = n;
  sent_at_ = now;
  ++sample_count_;
  return kBdpPingPayload;
}

bool BdpEstimator::IsBdpPingAck(std::span<const uint8_t> payload) {
  return std::equal(payload.begin(), payload.end(), kBdpPingPayload.begin(), kBdpPingPayload.end());
}

std::optional<uint32_t> BdpEstimator::OnPingAck(Clock::time_point now) {
  if (!ping_outstanding_) return std::nullopt;
  ping_outstanding_ = false;

  const double rtt_sample = std::chrono::duration<double>(now - sent_at_).count();
  const double weight = sample_count_ < kBootstrapSamples ? 1.0 / static_cast<double>(sample_count_) : kRttWeight;
  rtt_seconds_ += (rtt_sample - rtt_seconds_) * weight;

  // An ACK in the same instant as its PING measures nothing useful.
  if (rtt_seconds_ <= 0) return std::nullopt;
  const double bandwidth = static_cast<double>(sample_) / (rtt_seconds_ * kSampleOverBdp);
  if (bandwidth < max_bandwidth_) return std::nullopt;
  max_bandwidth_ = bandwidth;

  // Grow only when the window was the bottleneck: the peer sent at least
  // two thirds of it within one round trip.
  if (window_ >= kMaxWindow || sample_ * 3 < uint64_t{window_} * 2) return std::nullopt;
  const uint64_t grown = std::min<uint64_t>(sample_ * 2, kMaxWindow);
  if (grown <= window_) return std::nullopt;
  window_ = static_cast<uint32_t>(grown);
  return window_;
}

}  // namespace http2
