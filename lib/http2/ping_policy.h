// What the connection does about PINGs beyond answering them: counting the
// client's PINGs that come too often (strikes), and keeping an idle peer
// honest with PINGs of our own (keepalive).
//
// Both objects are pure: the connection tells them what happened and when,
// and acts on their answers. Neither reads a clock.
#pragma once

#include <chrono>
#include <optional>

#include "lib/http2/clock.h"

namespace http2 {

// Counts the client's PINGs (frames without the ACK flag; our own PINGs'
// ACKs, keepalive or bandwidth estimation, never come here).
//
// A PING that comes sooner than `min_interval_active` after the previous one
// while calls are active (sooner than `min_interval_idle` while none are) is a
// strike, except when the server has sent a response since the previous PING:
// then the strike count goes back to zero and this PING is no strike. The
// first PING of a connection never counts. One strike more than `max_strikes`
// ends the connection: GOAWAY ENHANCE_YOUR_CALM with debug data
// `kTooManyPingsDebugData`.
class PingPolicy {
 public:
  struct Options {
    Clock::duration min_interval_active = std::chrono::minutes(5);
    Clock::duration min_interval_idle = std::chrono::hours(2);
    int max_strikes = 2;
  };

  static constexpr char kTooManyPingsDebugData[] = "too_many_pings";

  PingPolicy() : PingPolicy(Options{}) {}
  explicit PingPolicy(const Options& options) : options_(options) {}

  // A client PING arrived at `now`; `calls_active` tells whether any call
  // (open stream) is in progress. Returns true when this PING is one strike
  // too many: the caller sends GOAWAY ENHANCE_YOUR_CALM and closes.
  [[nodiscard]] bool OnPing(Clock::time_point now, bool calls_active);

  // The server queued response headers, trailers or DATA of a call. Call it
  // for those only: the single HEADERS frame that refuses a request (a header
  // failure) and RST_STREAM do not count.
  void OnResponseSent() { response_sent_ = true; }

  int strikes() const { return strikes_; }

 private:
  Options options_;
  std::optional<Clock::time_point> last_ping_;
  bool response_sent_ = false;
  int strikes_ = 0;
};

// Keepalive: when no frame has been received for `time`, send a PING (payload
// `kPingPayload`); when still nothing has been received `timeout` after that,
// close the connection without GOAWAY.
//
// Typical sequence, with the defaults:
//   t=0      Keepalive(options, t)       NextDeadline() = 2h
//   t=2h     OnTimer() -> kSendPing      NextDeadline() = 2h + 20s
//   t=2h+1s  OnFrameReceived()           NextDeadline() = 2h + 1s + 2h
// or, when the peer stays silent,
//   t=2h+20s OnTimer() -> kClose
class Keepalive {
 public:
  struct Options {
    Clock::duration time = std::chrono::hours(2);
    Clock::duration timeout = std::chrono::seconds(20);
  };

  enum class Action {
    kNone,      // nothing due yet
    kSendPing,  // queue PING (no ACK flag) with kPingPayload
    kClose,     // our PING went unanswered: close at once, no GOAWAY
  };

  // Eight zero bytes.
  static constexpr unsigned char kPingPayload[8] = {};

  // `start`: the moment the connection became ready (the idle time counts
  // from here).
  Keepalive(const Options& options, Clock::time_point start)
      : options_(options), last_received_(start) {}

  // Any frame at all arrived from the peer (a PING ACK included). Cheap:
  // meant to be called for every frame.
  void OnFrameReceived(Clock::time_point now) {
    last_received_ = now;
    ping_sent_at_.reset();
  }

  // When OnTimer() has something to do next.
  Clock::time_point NextDeadline() const;

  // Call at or after NextDeadline() (earlier calls do nothing).
  Action OnTimer(Clock::time_point now);

 private:
  Options options_;
  Clock::time_point last_received_;
  std::optional<Clock::time_point> ping_sent_at_;
};

}  // namespace http2
