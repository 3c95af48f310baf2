// The serve loop: accepts connections on a listener and drives each one on
// an asio event loop.
//
// Threads: Serve() runs the accept loop on the calling thread and starts one
// event loop per configured core, each on a thread of its own. An accepted
// socket is handed to the loops in turn and stays on its loop for life; every
// call into its http2::Connection (and so into the CallHandler) happens on
// that loop's thread, without locks.
//
// Serve leaves the allocator's settings alone: they are the whole process's,
// and the program chooses them (see allocator.h).
#pragma once

#include <chrono>
#include <string>

#include "lib/http2/call_handler.h"
#include "lib/http2/connection.h"
#include "lib/net/net.h"

namespace rpc::io {

struct ServeOptions {
  // Handed to every connection (the peer address is filled in per socket).
  // Without a process_budget of the caller's, the connections share the
  // process's own, of http2::DefaultProcessBudget() bytes.
  http2::ConnectionOptions connection;
  // Number of event loops; 0 means one per core this process may run on.
  unsigned loops = 0;
};

// Accepts connections on `lis` until accepting fails for good, serving each
// with an http2::Connection over `handler`.
//
// Accept failures for too many open files (EMFILE, ENFILE) or ETIMEDOUT are
// retried after a pause of 5 ms that doubles with every further consecutive
// failure up to 1 s, and starts again at 5 ms after a success. Any other
// failure closes the listener, stops the event loops (closing every
// connection still open) and is returned as net::AcceptErrorText(), e.g.
// "accept tcp [::]:50051: accept4: invalid argument". Serve never returns
// otherwise.
//
// `handler` and `options` must outlive the call.
std::string Serve(net::Listener& lis, http2::CallHandler& handler, const ServeOptions& options);

// The pause schedule for retried accept failures, apart so that it can be
// checked without a clock.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause before the next attempt after one more consecutive failure.
  std::chrono::milliseconds Failed();
  // An accept succeeded: the next failure waits kFirst again.
  void Succeeded() { next_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds next_{0};
};

// Whether an accept error (a positive errno value) is retried after a pause.
bool IsTemporaryAcceptError(int err);

}  // namespace rpc::io
