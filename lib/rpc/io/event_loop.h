// One asio event loop and the connections it drives.
//
// An EventLoop is an io_context run by a thread of its own. It owns the
// connections handed to it (one ConnectionDriver per socket) and one read
// buffer that all of them share: a read is fed to the connection's HTTP/2
// core at once and the core copies what it keeps, so an idle connection holds
// no read buffer of its own. Everything a driver does happens on the loop's
// thread; only Adopt() may be called from another thread.
//
// Memory goes back to the system in two ways. A connection that held much
// at once gives the freed memory back when it closes, while the loop goes on
// serving others. A loop that stays without connections for a moment hands
// its io_context to a fresh thread and lets the old one end (see ThreadMain),
// so that what the old thread's allocator caches held goes back as well.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/http2/call_handler.h"
#include "lib/http2/connection.h"

namespace rpc::io {

class ConnectionDriver;

// The loop's own executor type, not the type-erased default: no indirection
// on every wait.
using Executor = asio::io_context::executor_type;
using Socket = asio::posix::basic_stream_descriptor<Executor>;
using Timer = asio::basic_waitable_timer<http2::Clock, asio::wait_traits<http2::Clock>, Executor>;

class EventLoop {
 public:
  // `handler` and `options` must outlive the loop.
  EventLoop(http2::CallHandler& handler, const http2::ConnectionOptions& options);
  // Stops the loop if it still runs and closes every connection left on it.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread.
  void Run();

  // Takes ownership of an accepted, non-blocking, configured socket and
  // starts serving it on the loop's thread. Safe from any thread.
  void Adopt(int fd);

  // Stops the thread (calls in progress on it finish first) and closes every
  // connection. Idempotent.
  void Stop();

  static constexpr size_t kReadBufferSize = 64 * 1024;
  // How long a loop stays without connections before it gives its memory
  // back.
  static constexpr std::chrono::seconds kIdleTrimDelay{1};
  // A connection that held at least this much at once (PeakMemoryHeld())
  // gives the freed memory back to the system when it closes, however busy
  // its loop still is. Small enough that one such connection cannot leave
  // much behind, large enough that ordinary calls never pay for it.
  static constexpr size_t kReleaseAfterPeak = size_t{8} << 20;
  // Socket records the reactor makes up front (see ReserveSocketRecords).
  static constexpr size_t kReservedSocketRecords = 256;

 private:
  friend class ConnectionDriver;

  void ReserveSocketRecords();
  void ThreadMain();
  bool StartSuccessor();
  void GiveBackMemory();
  void Link(ConnectionDriver* d);
  void Unlink(ConnectionDriver* d);
  // Called after a driver is deleted, with the most its connection held:
  // gives freed memory back to the system at once after a large connection,
  // and once the loop stays without connections.
  void AfterDriverGone(size_t peak_held);

  http2::CallHandler& handler_;
  const http2::ConnectionOptions& options_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Timer reactor_;  // also times the memory trim after the last connection
  bool trim_pending_ = false;
  uint8_t* read_buffer_;  // kReadBufferSize bytes, mapped apart from the heap
  ConnectionDriver* drivers_ = nullptr;  // intrusive list of live connections

  // The thread that runs io_, and the one it replaced until the new one has
  // joined it. Guarded by thread_mu_, as is stopping_.
  std::mutex thread_mu_;
  std::thread thread_;
  std::thread predecessor_;
  bool stopping_ = false;
};

// Drives one socket through an http2::Connection. It deletes itself once the
// socket is closed and no asio wait of its own is outstanding.
//
// Per event (readable, writable, timer): feed the core, then write what it
// queued straight away with non-blocking sends (many frames in one system
// call), wait for writability only after a short write, stop reading while
// the core's backlog is over its bound, close when the core says so, and
// re-arm the one timer only when the core's next deadline moved earlier.
//
// The core works through a bounded amount of input per call. When it stops
// with input left (InputPending()), the driver reads nothing more and queues
// its next turn behind every handler already waiting on the loop, so that
// the other connections of the loop are served in between; that turn calls
// ResumeInput() and runs the same after-event step. A turn is queued only
// once the output so far is written: a peer that does not read holds up its
// own input, and neither the loop nor our memory. Reading resumes once no
// input is pending and the core wants more.
class ConnectionDriver {
 public:
  ConnectionDriver(EventLoop& loop, int fd, const http2::ConnectionOptions& options);
  ConnectionDriver(const ConnectionDriver&) = delete;
  ConnectionDriver& operator=(const ConnectionDriver&) = delete;

  // Takes over `fd` (the socket named at construction) and starts the HTTP/2
  // connection: our SETTINGS goes out at once. A socket the loop's reactor
  // cannot take is closed, and the driver with it.
  void Start(int fd);

  // When the core asks to close after flushing, the flush may take at most
  // this long before the socket is closed regardless.
  static constexpr std::chrono::seconds kFlushLimit{5};
  // Reads taken per readiness event before yielding to other connections.
  // The turn ends sooner when the core stops with input pending, and that is
  // what bounds the work of a turn. Each further wake costs a re-armed
  // readiness wait and a pass through the reactor: one read per wake cost
  // about a sixth more CPU per call when connections send several buffers'
  // worth at once.
  static constexpr int kReadsPerWake = 4;

 private:
  friend class EventLoop;
  class Busy;  // holds the driver alive while one of its handlers runs

  ~ConnectionDriver() = default;

  void OnReadable(const asio::error_code& ec);
  void OnWritable(const asio::error_code& ec);
  void OnTimer(const asio::error_code& ec);
  void OnResume();

  void ReadAvailable(http2::Clock::time_point now);
  void AfterEvent(http2::Clock::time_point now);
  bool Flush();
  void ScheduleResume();
  void WaitReadable();
  void WaitWritable();
  void Wait(asio::posix::descriptor_base::wait_type type, bool& waiting,
            void (ConnectionDriver::*on_ready)(const asio::error_code&));
  void ArmTimer(http2::Clock::time_point at);
  void Linger(http2::Clock::time_point now);
  void StartFlushDeadline(http2::Clock::time_point now);
  void Discard();
  void Close();

  EventLoop& loop_;
  Socket socket_;
  Timer timer_;
  http2::Connection conn_;
  std::optional<http2::Clock::time_point> armed_;  // expiry of the outstanding timer wait
  http2::Clock::time_point flush_deadline_{};
  ConnectionDriver* prev_ = nullptr;
  ConnectionDriver* next_ = nullptr;
  uint16_t busy_ = 0;     // outstanding asio waits and queued turns + handlers running
  bool reading_ = false;  // a readability wait is outstanding
  bool writing_ = false;  // a writability wait is outstanding
  bool resuming_ = false; // a turn to resume pending input is queued
  bool eof_ = false;      // the peer's side ended (or reading failed)
  bool flushing_ = false; // closing once Output() is written
  bool lingering_ = false; // written out and shut for writing: dropping input until the peer closes
  bool closed_ = false;
};

}  // namespace rpc::io
