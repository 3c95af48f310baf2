#include "lib/rpc/io/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/rpc/io/allocator.h"

namespace rpc::io {
namespace {

using http2::Clock;
using CloseMode = http2::Connection::CloseMode;

// "127.0.0.1:5000" or "[::1]:5000", as the peer is named in log lines. A peer
// reached through the dual-stack socket's IPv4-mapped form is shown as IPv4.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family != AF_INET6) return "";
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + port;
  }
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  std::string bracketed = "[";
  bracketed.append(text).append("]:").append(port);
  return bracketed;
}

http2::ConnectionOptions WithPeer(const http2::ConnectionOptions& options, int fd) {
  http2::ConnectionOptions o = options;
  o.peer = PeerAddress(fd);
  return o;
}

// The loop's read buffer lives in a mapping of its own: its pages can be
// dropped while the loop is idle without touching the heap, and come back,
// zeroed, with the next read.
uint8_t* MapReadBuffer() {
  void* p = ::mmap(nullptr, EventLoop::kReadBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// Owns an accepted socket on its way to a loop, so that a hand-over that
// never runs (the loop stopped first) still closes it.
class PendingSocket {
 public:
  explicit PendingSocket(int fd) : fd_(fd) {}
  PendingSocket(PendingSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PendingSocket& operator=(PendingSocket&&) = delete;
  ~PendingSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------- EventLoop

EventLoop::EventLoop(http2::CallHandler& handler, const http2::ConnectionOptions& options)
    : handler_(handler),
      options_(options),
      work_(asio::make_work_guard(io_)),
      // Making a timer brings up the loop's reactor now, with every
      // descriptor it needs (epoll, eventfd, timerfd): a loop that ran out of
      // descriptors later, when its first connection arrives, could not run.
      reactor_(io_.get_executor()),
      read_buffer_(MapReadBuffer()) {
  ReserveSocketRecords();
}

// The reactor keeps one record per registered socket and, once a socket
// closes, keeps the record for the next one: it never frees it. Made one by
// one as connections arrive, those records land between the connections'
// own buffers, and each pins a page that could otherwise go back to the
// system when the connections are gone. Registering a batch of throwaway
// descriptors now makes the records side by side, before any connection.
// Best effort: it stops at the first descriptor it cannot have.
void EventLoop::ReserveSocketRecords() {
  std::vector<Socket> batch;
  batch.reserve(kReservedSocketRecords);
  for (size_t i = 0; i < kReservedSocketRecords; ++i) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) break;
    asio::error_code ec;
    batch.emplace_back(io_.get_executor());
    batch.back().assign(fd, ec);
    if (ec) {
      ::close(fd);
      batch.pop_back();
      break;
    }
  }
  // Closing them hands the records back to the reactor for reuse.
}

EventLoop::~EventLoop() {
  Stop();
  ::munmap(read_buffer_, kReadBufferSize);
}

void EventLoop::Run() {
  std::lock_guard lock(thread_mu_);
  thread_ = std::thread([this] { ThreadMain(); });
}

void EventLoop::Adopt(int fd) {
  asio::post(io_, [this, socket = PendingSocket(fd)]() mutable {
    const int fd = socket.Release();
    auto* d = new ConnectionDriver(*this, fd, options_);
    Link(d);
    d->Start(fd);
  });
}

void EventLoop::Stop() {
  std::thread last;
  {
    std::lock_guard lock(thread_mu_);
    stopping_ = true;
    work_.reset();
    io_.stop();
    last = std::move(thread_);
  }
  // The last thread joins the one it replaced before it runs anything.
  if (last.joinable()) last.join();
  // The loop no longer runs: no handler can touch a driver any more. Their
  // outstanding waits are destroyed, uninvoked, with the io_context.
  while (drivers_ != nullptr) {
    ConnectionDriver* d = drivers_;
    Unlink(d);
    delete d;
  }
}

// A burst of connections leaves memory behind that the heap cannot give back
// by itself: every thread keeps a cache of recently freed blocks, scattered
// through its arena, and each of them pins the page it sits on. The cache is
// emptied only when its thread ends. So once a loop has been without
// connections for a moment, its thread stops running the io_context, starts
// a successor that runs it instead, and ends; the successor joins it, which
// has emptied the cache into the arena, and then gives the free memory back.
// Handlers queued meanwhile stay queued and run on the successor. The delay
// keeps a client that connects and leaves over and over from paying for this
// each time.
void EventLoop::ThreadMain() {
  std::thread previous;
  {
    std::lock_guard lock(thread_mu_);
    previous = std::move(predecessor_);
  }
  if (previous.joinable()) {
    previous.join();
    GiveBackMemory();
  }
  for (;;) {
    // The work guard keeps run() going until Stop() or a hand-over stops it.
    io_.run();
    std::lock_guard lock(thread_mu_);
    if (stopping_) return;
    io_.restart();
    if (StartSuccessor()) return;
    // No thread to be had now (a process or memory limit): this one goes on
    // serving, and frees what it can without emptying its cache.
    GiveBackMemory();
  }
}

// Called with thread_mu_ held, which the successor waits for before it takes
// predecessor_.
bool EventLoop::StartSuccessor() {
  std::thread successor;
  try {
    successor = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error&) {
    return false;
  }
  predecessor_ = std::exchange(thread_, std::move(successor));
  return true;
}

// Gives an idle loop's freed memory back to the system, the read buffer's
// pages too: the next read brings them back.
void EventLoop::GiveBackMemory() {
  ::madvise(read_buffer_, kReadBufferSize, MADV_DONTNEED);
  GiveBackFreeMemory();
}

// A connection that held much leaves that much free in the heap when it
// goes, kept there by the serving trim threshold and pinned by whatever the
// connections still open hold in between. The give-back runs on the loop's
// own thread, whose arena held the connection's memory, so that the free top
// of that arena goes back too. It runs only when a large connection closes
// (a peer must have made us hold that much first), never per call. The loop
// keeps its read buffer, which its other connections go on using.
void EventLoop::AfterDriverGone(size_t peak_held) {
  if (peak_held >= kReleaseAfterPeak) GiveBackFreeMemory();
  if (drivers_ != nullptr || trim_pending_) return;
  trim_pending_ = true;
  reactor_.expires_after(kIdleTrimDelay);
  reactor_.async_wait([this](const asio::error_code& ec) {
    trim_pending_ = false;
    if (ec || drivers_ != nullptr) return;
    io_.stop();  // ThreadMain() hands over, unless the loop is stopping
  });
}

void EventLoop::Link(ConnectionDriver* d) {
  d->next_ = drivers_;
  if (drivers_ != nullptr) drivers_->prev_ = d;
  drivers_ = d;
}

void EventLoop::Unlink(ConnectionDriver* d) {
  if (d->prev_ != nullptr) d->prev_->next_ = d->next_;
  else drivers_ = d->next_;
  if (d->next_ != nullptr) d->next_->prev_ = d->prev_;
  d->prev_ = d->next_ = nullptr;
}

// --------------------------------------------------------- ConnectionDriver

// Every handler of a driver runs inside a Busy scope, which owns one count of
// busy_ (the one its wait took, or a fresh one). Close() never deletes the
// driver; the last Busy to end after it does. So no code path touches a
// deleted driver, however deep inside a handler the close happens.
class ConnectionDriver::Busy {
 public:
  explicit Busy(ConnectionDriver* d) : d_(d) {}
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() {
    if (--d_->busy_ == 0 && d_->closed_) {
      EventLoop& loop = d_->loop_;
      const size_t peak_held = d_->conn_.PeakMemoryHeld();
      loop.Unlink(d_);
      delete d_;
      loop.AfterDriverGone(peak_held);
    }
  }

 private:
  ConnectionDriver* d_;
};

ConnectionDriver::ConnectionDriver(EventLoop& loop, int fd, const http2::ConnectionOptions& options)
    : loop_(loop),
      socket_(loop.io_.get_executor()),
      timer_(loop.io_.get_executor()),
      conn_(loop.handler_, WithPeer(options, fd)) {}

void ConnectionDriver::Start(int fd) {
  ++busy_;
  Busy busy(this);
  asio::error_code ec;
  socket_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    closed_ = true;
    return;
  }
  const auto now = Clock::now();
  conn_.Start(now);
  AfterEvent(now);
}

void ConnectionDriver::OnReadable(const asio::error_code& ec) {
  Busy busy(this);
  reading_ = false;
  if (closed_ || ec == asio::error::operation_aborted) return;
  if (lingering_) return Discard();
  const auto now = Clock::now();
  if (ec) {
    eof_ = true;
    conn_.ReceiveEof(now);
  } else {
    ReadAvailable(now);
  }
  AfterEvent(now);
}

void ConnectionDriver::OnWritable(const asio::error_code& ec) {
  Busy busy(this);
  writing_ = false;
  if (closed_ || ec == asio::error::operation_aborted) return;
  if (ec) return Close();
  // The whole after-event step, not a bare Flush(): a shrinking backlog is
  // what turns WantRead() true again, and only AfterEvent() then waits for
  // the socket's input. A peer held off while it floods us sends nothing
  // more, so nothing else would ever wake the reading side.
  AfterEvent(Clock::now());
}

void ConnectionDriver::OnTimer(const asio::error_code& ec) {
  Busy busy(this);
  // A re-arm cancels the earlier wait; the wait that replaced it is pending.
  if (closed_ || ec == asio::error::operation_aborted) return;
  armed_.reset();
  const auto now = Clock::now();
  if (flushing_) {
    if (now >= flush_deadline_) return Close();
    return ArmTimer(flush_deadline_);
  }
  // The timer may have been armed for a deadline that has since moved later.
  if (auto due = conn_.NextTimer(); due && *due <= now) conn_.OnTimer(now);
  AfterEvent(now);
}

// The connection's next turn at input it already holds. A connection that is
// flushing to close has no use for more input.
void ConnectionDriver::OnResume() {
  Busy busy(this);
  resuming_ = false;
  if (closed_ || flushing_) return;
  const auto now = Clock::now();
  conn_.ResumeInput(now);
  AfterEvent(now);
}

// Reads what the socket holds into the loop's shared buffer and feeds it to
// the core, writing the core's answers after every read so that its output
// stays short. Stops as soon as the core has input left over: it has had its
// turn.
void ConnectionDriver::ReadAvailable(Clock::time_point now) {
  uint8_t* const buf = loop_.read_buffer_;
  for (int i = 0; i < kReadsPerWake; ++i) {
    if (eof_ || conn_.InputPending() || !conn_.WantRead() || conn_.ShouldClose() != CloseMode::kNone) return;
    const ssize_t n = ::recv(socket_.native_handle(), buf, EventLoop::kReadBufferSize, 0);
    if (n > 0) {
      conn_.Receive({buf, static_cast<size_t>(n)}, now);
      if (!Flush()) return Close();
      // A short read emptied the socket's queue.
      if (static_cast<size_t>(n) < EventLoop::kReadBufferSize) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of stream, or a reset: either way nothing more will arrive.
    eof_ = true;
    conn_.ReceiveEof(now);
    return;
  }
}

// Writes what the core queued until it is all sent or the socket is full.
// Returns false when the connection is broken. The sockets are written with
// MSG_NOSIGNAL: a peer that has gone away is an ordinary write error, never a
// SIGPIPE.
bool ConnectionDriver::Flush() {
  for (;;) {
    const auto out = conn_.Output();
    if (out.empty()) return true;
    const ssize_t n = ::send(socket_.native_handle(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn_.ConsumeOutput(static_cast<size_t>(n));
      if (static_cast<size_t>(n) == out.size()) return true;
      // The socket's send buffer is full; sending again now would only fail.
      WaitWritable();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable();
      return true;
    }
    return false;
  }
}

// After each event: write, then close, resume pending input, read or arm the
// timer as the core's state asks.
void ConnectionDriver::AfterEvent(Clock::time_point now) {
  if (closed_) return;
  if (!Flush()) return Close();
  CloseMode mode = conn_.ShouldClose();
  // Nothing more can come from a peer whose side ended; what we owe it is
  // written and the socket closed.
  if (mode == CloseMode::kNone && eof_) mode = CloseMode::kAfterFlush;
  if (mode == CloseMode::kNow) return Close();
  if (mode == CloseMode::kAfterFlush) {
    if (conn_.Output().empty()) return eof_ ? Close() : Linger(now);
    StartFlushDeadline(now);
    return;
  }
  if (conn_.InputPending()) {
    // Not while the socket is full: the turn would only queue more output
    // for a peer that is not reading it. OnWritable() brings it back.
    if (!writing_) ScheduleResume();
  } else if (conn_.WantRead()) {
    WaitReadable();
  }
  if (auto due = conn_.NextTimer()) ArmTimer(*due);
}

// Posted, not run at once: the turn waits behind every handler the loop
// already has queued, the other connections' ready sockets among them.
void ConnectionDriver::ScheduleResume() {
  if (resuming_) return;
  resuming_ = true;
  ++busy_;
  asio::post(loop_.io_, [this] { OnResume(); });
}

// Our side is written out (a GOAWAY last, as a rule) but the peer may still
// be sending: closing now, with its bytes unread, would make the kernel
// answer with a reset, and a reset can destroy our last frames before the
// peer reads them. So the write side is shut and what still comes is read
// and dropped until the peer closes too, for at most kFlushLimit.
void ConnectionDriver::Linger(Clock::time_point now) {
  if (lingering_) return;
  lingering_ = true;
  ::shutdown(socket_.native_handle(), SHUT_WR);
  StartFlushDeadline(now);
  WaitReadable();
}

// The closing connection gets at most as many reads per wake as a serving
// one: a peer that keeps sending must not keep its loop to itself.
void ConnectionDriver::Discard() {
  uint8_t* const buf = loop_.read_buffer_;
  for (int i = 0; i < kReadsPerWake;) {
    const ssize_t n = ::recv(socket_.native_handle(), buf, EventLoop::kReadBufferSize, 0);
    if (n > 0) {
      ++i;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Close();  // the peer closed too, or the connection broke
  }
  WaitReadable();
}

// Closing waits at most kFlushLimit for our output to go and the peer to
// close its side.
void ConnectionDriver::StartFlushDeadline(Clock::time_point now) {
  if (flushing_) return;
  flushing_ = true;
  flush_deadline_ = now + kFlushLimit;
  ArmTimer(flush_deadline_);
}

void ConnectionDriver::WaitReadable() { Wait(asio::posix::descriptor_base::wait_read, reading_, &ConnectionDriver::OnReadable); }

void ConnectionDriver::WaitWritable() { Wait(asio::posix::descriptor_base::wait_write, writing_, &ConnectionDriver::OnWritable); }

void ConnectionDriver::Wait(asio::posix::descriptor_base::wait_type type, bool& waiting,
                            void (ConnectionDriver::*on_ready)(const asio::error_code&)) {
  if (waiting) return;
  waiting = true;
  ++busy_;
  socket_.async_wait(type, [this, on_ready](const asio::error_code& ec) { (this->*on_ready)(ec); });
}

// Keeps the earliest wait: a timer that fires before the core's deadline
// (which only moved later) is simply armed again from OnTimer, which is
// cheaper than re-arming on every frame received.
void ConnectionDriver::ArmTimer(Clock::time_point at) {
  if (armed_ && *armed_ <= at) return;
  armed_ = at;
  timer_.expires_at(at);
  ++busy_;
  timer_.async_wait([this](const asio::error_code& ec) { OnTimer(ec); });
}

void ConnectionDriver::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

}  // namespace rpc::io
