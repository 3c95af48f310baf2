// A leaky bucket that tells a peer's ordinary pace from abuse: each event
// adds one, the level drains at a fixed rate, and the bucket overflows only
// when events come faster than that rate for longer than the burst allows.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/http2/clock.h"

namespace http2 {

class RateBudget {
 public:
  constexpr RateBudget(uint32_t per_second, uint32_t burst) : per_second_(per_second), burst_(burst) {}

  // Counts one event at `now`; true once the level passes the burst.
  bool Overflows(Clock::time_point now) {
    if (now > last_) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
      // Drained events, in millionths: elapsed ns * rate / 1000.
      const uint64_t drained = static_cast<uint64_t>(elapsed) / 1000 * per_second_;
      level_ = drained >= level_ ? 0 : level_ - drained;
      last_ = now;
    }
    level_ += kOne;
    return level_ > uint64_t{burst_} * kOne;
  }

 private:
  static constexpr uint64_t kOne = 1000000;
  uint32_t per_second_;
  uint32_t burst_;
  uint64_t level_ = 0;  // in millionths of an event
  Clock::time_point last_{};
};

}  // namespace http2
