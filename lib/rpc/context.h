// The call context: the deadline and cancellation of one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "lib/http2/clock.h"
#include "lib/rpc/error.h"

namespace rpc {

class Context {
 public:
  using Clock = http2::Clock;

  // A context that ends at `deadline` when there is one, or on Cancel().
  explicit Context(std::optional<Clock::time_point> deadline = std::nullopt) : deadline_(deadline) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // No error while the call is live; afterwards ErrCanceled() or
  // ErrDeadlineExceeded(), whichever ended it first, for good.
  Error Err() const;

  // Ends the context with ErrCanceled() unless it has already ended.
  // Safe from any thread.
  void Cancel();

 private:
  enum class State : uint8_t { kLive, kCanceled, kDeadlineExceeded };

  std::optional<Clock::time_point> deadline_;
  mutable std::atomic<State> state_{State::kLive};
};

}  // namespace rpc
