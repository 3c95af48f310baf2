#include "lib/rpc/context.h"

namespace rpc {

Error Context::Err() const {
  State state = state_.load(std::memory_order_acquire);
  if (state == State::kLive && deadline_ && Clock::now() >= *deadline_) {
    // The first to see the deadline pass records it, unless Cancel() won.
    state_.compare_exchange_strong(state, State::kDeadlineExceeded, std::memory_order_acq_rel);
    state = state_.load(std::memory_order_acquire);
  }
  switch (state) {
    case State::kLive: return Error();
    case State::kCanceled: return ErrCanceled();
    case State::kDeadlineExceeded: return ErrDeadlineExceeded();
  }
  return Error();
}

void Context::Cancel() {
  // A deadline that has already passed ended the context first, even if no
  // one has asked yet.
  const bool expired = deadline_ && Clock::now() >= *deadline_;
  State expected = State::kLive;
  state_.compare_exchange_strong(expected, expired ? State::kDeadlineExceeded : State::kCanceled,
                                 std::memory_order_acq_rel);
}

}  // namespace rpc
