// The sans-I/O HTTP/2 server connection.
//
// A Connection turns the bytes a client sends into calls on a CallHandler and
// queues the frames the client must receive; it owns no socket and reads no
// clock. The I/O driver that owns the socket calls, all from the one thread
// that runs the connection's event loop:
//
//   Start(now)                 once, before anything else;
//   Receive(bytes, now)        for every read, split anywhere;
//   ReceiveEof(now)            when the peer closed its side or reading failed;
//   OnTimer(now)               at or after NextTimer();
//
// and after each of them writes Output() (reporting what it wrote with
// ConsumeOutput(n)), stops reading while WantRead() is false, and closes the
// socket when ShouldClose() says so.
//
// CallHandler::Route and CallHandler::Invoke run synchronously inside
// Receive() (or OnTimer() never: only Receive() completes requests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/http2/call_handler.h"
#include "lib/http2/clock.h"
#include "lib/http2/memory_budget.h"

namespace http2 {

struct ConnectionOptions {
  // The client preface and its first SETTINGS must arrive within this time
  // of Start(); otherwise the connection closes with nothing more sent.
  Clock::duration handshake_timeout = std::chrono::seconds(120);
  // With no frame received for this long we send a keepalive PING ...
  Clock::duration keepalive_time = std::chrono::hours(2);
  // ... and close without GOAWAY if nothing arrives within this time after it.
  Clock::duration keepalive_timeout = std::chrono::seconds(20);
  // The peer's address, used only in log lines.
  std::string peer;
  // The most the connection holds for its peer (see memory_budget.h): past
  // it, new streams are refused and flow-control window is held back.
  size_t memory_budget = kConnectionMemoryBudget;
  // Shared by every connection of the process; none when null.
  ProcessMemoryBudget* process_budget = nullptr;
  // A connection that holds budgeted bytes and makes no progress for this
  // long (no message completed, no reply byte taken by the peer, no header
  // block finished) is closed with GOAWAY.
  Clock::duration stall_timeout = std::chrono::seconds(60);
  // HTTP/2 debugging lines through the standard logger: 1 logs each
  // rejected request header block, 2 also every frame read and written and
  // every decoded header field.
  int debug_level = 0;
  // The transport's lines on streams and closing connections (component
  // "transport", INFO severity).
  bool log_transport = false;
  // Read when a check needs the time as it runs rather than the time of the
  // read that brought the frame (time passes while a read is worked through).
  Clock::time_point (*clock)() = &Clock::now;
};

class Connection {
 public:
  // `handler` must outlive the connection.
  Connection(CallHandler& handler, const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues our SETTINGS (MAX_FRAME_SIZE 16384 and nothing else) and arms the
  // handshake deadline.
  void Start(Clock::time_point now);

  // Bytes from the peer, in order; any split is accepted. Frames are acted on
  // as soon as they are whole.
  void Receive(std::span<const uint8_t> data, Clock::time_point now);

  // Receive() does a bounded amount of work per call, so that one busy peer
  // cannot hold up the other connections of its loop. When it stopped with
  // input left over, InputPending() is true: the driver lets the loop serve
  // others and then calls ResumeInput(); WantRead() is false meanwhile.
  bool InputPending() const;
  void ResumeInput(Clock::time_point now);

  // The peer closed its side (or reading failed): the connection closes.
  void ReceiveEof(Clock::time_point now);

  // Runs the deadlines that are due: handshake, keepalive, call deadlines.
  void OnTimer(Clock::time_point now);

  // The earliest time OnTimer() has work to do, if any.
  std::optional<Clock::time_point> NextTimer() const;

  // The bytes queued for the peer, in order. Many frames are gathered here so
  // that one write sends them all. The view is valid until the next call of
  // any other method.
  std::span<const uint8_t> Output() const;

  // The first n bytes of Output() have been written.
  void ConsumeOutput(size_t n);

  // False while the output backlog is over its bound: the driver stops
  // reading until the peer takes what we queued (a peer that floods us with
  // PINGs or SETTINGS but never reads is held off this way).
  bool WantRead() const;

  // The most this connection has held for its peer at once, in bytes (see
  // memory_budget.h). A driver that sees a large figure when the connection
  // ends can give the freed memory back to the system.
  size_t PeakMemoryHeld() const;

  enum class CloseMode {
    kNone,        // keep going
    kAfterFlush,  // write what Output() holds (within a bounded time), then close
    kNow,         // close at once; Output() is abandoned
  };
  CloseMode ShouldClose() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http2
