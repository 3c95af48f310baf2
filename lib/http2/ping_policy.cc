#include "lib/http2/ping_policy.h"

namespace http2 {

bool PingPolicy::OnPing(Clock::time_point now, bool calls_active) {
  const std::optional<Clock::time_point> previous = last_ping_;
  last_ping_ = now;
  // A response since the previous PING shows the peer is doing real work;
  // its PINGs are then welcome whatever their pace.
  if (response_sent_) {
    response_sent_ = false;
    strikes_ = 0;
    return false;
  }
  if (!previous) return false;
  const Clock::duration min_interval =
      calls_active ? options_.min_interval_active : options_.min_interval_idle;
  if (now - *previous < min_interval) ++strikes_;
  return strikes_ > options_.max_strikes;
}

Clock::time_point Keepalive::NextDeadline() const {
  if (ping_sent_at_) return *ping_sent_at_ + options_.timeout;
  return last_received_ + options_.time;
}

Keepalive::Action Keepalive::OnTimer(Clock::time_point now) {
  if (now < NextDeadline()) return Action::kNone;
  if (ping_sent_at_) return Action::kClose;
  ping_sent_at_ = now;
  return Action::kSendPing;
}

}  // namespace http2
