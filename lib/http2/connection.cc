#include "lib/http2/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/http2/bdp.h"
#include "lib/http2/frame.h"
#include "lib/http2/grpc_call.h"
#include "lib/http2/grpc_headers.h"
#include "lib/http2/hpack.h"
#include "lib/http2/ping_policy.h"
#include "lib/http2/rate_budget.h"
#include "lib/http2/stream_heap.h"
#include "lib/log/component.h"
#include "lib/log/logger.h"
#include "lib/log/quote.h"

namespace http2 {
namespace {

// Our SETTINGS_MAX_FRAME_SIZE: frames above it are a connection error
// (RFC 9113 §4.2), and DATA we send never exceeds it either.
constexpr uint32_t kMaxFrame = kDefaultMaxFrameSize;
// The largest header list we take, counted as RFC 9113 §6.5.2 does.
constexpr uint64_t kMaxHeaderList = 16777216;
// A header block whose payload passes this is not decoded further: no field
// representation is smaller than what it adds to the list, so the list it
// carries is over the limit anyway, and a peer that keeps sending
// CONTINUATION frames must not keep us busy forever.
constexpr uint64_t kMaxHeaderBlockBytes = kMaxHeaderList + kMaxFrame;
// Above this backlog of unwritten output we stop reading (see WantRead()).
constexpr size_t kOutputHighWater = 256 * 1024;
// A stream's message buffer above this size is not kept for reuse.
constexpr size_t kKeepBufferBytes = 64 * 1024;
// What an idle connection keeps of each buffer (see MaybeRelease()).
constexpr size_t kIdleKeepBytes = 512;
// Header-block storage above this size is given back once the block is dealt
// with: a rare huge block must not stay resident for the connection's life.
constexpr size_t kKeepBlockBytes = 64 * 1024;
// Work a connection may do in one turn of its loop before the others get
// theirs, counted as bytes: a frame costs its length plus kFrameWork, a
// header field what it decodes to. A turn's budget is a few hundred
// microseconds of work.
constexpr uint64_t kTurnWork = 512 * 1024;
constexpr uint64_t kFrameWork = 64;
// What one open stream costs beyond the texts it keeps (the stream record
// and its place in the connection's indexes).
constexpr size_t kStreamOverhead = 256;
// Abuse accounting (events per second the bucket drains, burst it allows).
// Far above what honest clients do, cancellations included; a flood passes
// them within a fraction of a second.
constexpr uint32_t kResetsPerSecond = 5000;
constexpr uint32_t kResetBurst = 20000;

const logging::Component kTransportLog("transport");

std::string_view AsChars(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// A connection error: the GOAWAY code and a fixed reason sent as its debug data.
struct ConnError {
  ErrorCode code;
  std::string_view reason;
};

ConnError ToConnError(const FrameError& e) { return {e.code, e.reason}; }

}  // namespace

class Connection::Impl {
 public:
  Impl(CallHandler& handler, const ConnectionOptions& options)
      : handler_(handler),
        options_(options),
        keepalive_({options.keepalive_time, options.keepalive_timeout}, Clock::time_point{}) {}

  void Start(Clock::time_point now);
  void Receive(std::span<const uint8_t> data, Clock::time_point now);
  void ReceiveEof(Clock::time_point now);
  void OnTimer(Clock::time_point now);
  std::optional<Clock::time_point> NextTimer() const;
  std::span<const uint8_t> Output() const {
    return {reinterpret_cast<const uint8_t*>(out_.data()) + out_pos_, out_.size() - out_pos_};
  }
  void ConsumeOutput(size_t n);
  bool WantRead() const {
    return close_ == CloseMode::kNone && !input_pending_ && out_.size() - out_pos_ <= kOutputHighWater;
  }
  CloseMode ShouldClose() const { return close_; }
  size_t PeakMemoryHeld() const { return peak_held_; }
  void ResumeInput(Clock::time_point now);
  bool InputPending() const { return input_pending_; }
  void Release();
  void LogWrites();

 private:
  enum class State {
    kPreface,        // reading the 24-byte client preface
    kFirstSettings,  // the client's first frame must be SETTINGS
    kOpen,
    kClosing,  // GOAWAY sent or closing decided: input is ignored
  };

  // One request stream, from its accepted HEADERS until our trailers.
  struct Stream {
    enum class Phase {
      kReading,  // collecting the first request message
      kSending,  // reply queued, DATA waiting for the peer's windows
    };
    uint32_t id = 0;
    Phase phase = Phase::kReading;
    bool peer_ended = false;
    // Windows relative to the connection-wide initial sizes, so that a
    // change of SETTINGS_INITIAL_WINDOW_SIZE (the peer's) or of our own
    // target applies to every stream at once: send window =
    // peer_initial_window_ + send_delta, receive window =
    // stream_window_target_ + recv_delta.
    int64_t send_delta = 0;
    int64_t recv_delta = 0;
    uint32_t recv_unacked = 0;
    // Positions in the connection's heaps (IntrusiveHeap::kAbsent: not in).
    uint32_t window_at = UINT32_MAX;    // every open stream, by window_key
    uint32_t blocked_at = UINT32_MAX;   // replies waiting for window
    uint32_t deadline_at = UINT32_MAX;  // reading streams with a deadline
    // The largest send_delta since the stream's place in windows_ was last
    // put right: sending only lowers send_delta, and the per-call path
    // should not pay for re-ordering a heap on every DATA frame.
    int64_t window_key = 0;
    size_t charged = 0;                 // bytes counted against the budget
    std::string path;
    std::string subtype;
    std::optional<Clock::time_point> deadline;
    // The request's "content-length", and the DATA bytes (padding not
    // counted) received so far.
    std::optional<uint64_t> content_length;
    uint64_t data_received = 0;
    MethodRef method;
    MessageReader request;
    // The framed reply and how much of it is written.
    std::string reply;
    size_t reply_sent = 0;
  };
  struct LargerWindowKey {
    bool operator()(const Stream& a, const Stream& b) const { return a.window_key > b.window_key; }
  };
  struct LargerSendWindow {
    bool operator()(const Stream& a, const Stream& b) const { return a.send_delta > b.send_delta; }
  };
  struct EarlierDeadline {
    bool operator()(const Stream& a, const Stream& b) const { return *a.deadline < *b.deadline; }
  };
  using WindowHeap = IntrusiveHeap<Stream, &Stream::window_at, LargerWindowKey>;
  using BlockedHeap = IntrusiveHeap<Stream, &Stream::blocked_at, LargerSendWindow>;
  using DeadlineHeap = IntrusiveHeap<Stream, &Stream::deadline_at, EarlierDeadline>;

  // Frame handlers: nullopt when fine, else the connection error.
  using Result = std::optional<ConnError>;
  Result OnFrame(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnData(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnHeaders(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnContinuation(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnPriority(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnRstStream(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnSettings(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnPing(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnGoAway(const FrameHeader& h, std::span<const uint8_t> payload);
  Result OnWindowUpdate(const FrameHeader& h, std::span<const uint8_t> payload);

  // Input framing.
  size_t ConsumePreface(std::span<const uint8_t> data);
  // Processes whole frames at the front of `data`; returns the bytes used.
  size_t ProcessFrames(std::span<const uint8_t> data);
  bool FeedPartial(std::span<const uint8_t>& data);

  // Header blocks.
  Result FeedHeaderBlock(std::span<const uint8_t> fragment);
  Result EndHeaderBlock();
  Result AcceptRequest(uint32_t id, bool end_stream);

  // The call road.
  void OnMessageBytes(Stream& s, std::span<const uint8_t> bytes);
  void OnPeerEnded(Stream& s);
  void RunCall(Stream& s, std::span<const uint8_t> message);
  void FinishWithStatus(Stream& s, StatusCode code, std::string_view message);
  void EndUnopenedCall(uint32_t id, std::string_view subtype, const Status& status, bool end_stream);
  void FlushStream(Stream& s);
  void FlushBlocked();
  void SetSendWindow(Stream& s, int64_t delta);
  Result ApplyInitialWindow(int64_t value);

  // Output.
  void WriteHeaderBlock(uint32_t id, std::string_view block, bool end_stream);
  void WriteTrailersOnly(uint32_t id, int http_status, std::string_view subtype, StatusCode code,
                         std::string_view message, bool end_reset);
  void ReturnConnWindow(size_t n);

  // Streams.
  Stream* Find(uint32_t id);
  Stream& Open(uint32_t id);
  void Remove(Stream& s);
  void ResetStream(uint32_t id, ErrorCode code);
  // A reset that the peer's own error forced on us: counted, since a peer
  // that makes us reset streams in a loop is as costly as one that resets
  // them itself.
  Result ForcedReset(uint32_t id, ErrorCode code);
  // Drops an open stream and resets it, as ForcedReset() counts.
  Result ResetOpenStream(Stream& s, ErrorCode code);
  // A frame that changes nothing; counted the same way.
  Result Idle();

  // Memory held for the peer.
  size_t Held() const;
  bool Admits(size_t more) const;
  void Charge(Stream& s, size_t bytes);
  void SyncBudget();
  void RefuseBlock();
  void Progress() { last_progress_ = now_; }
  bool Holding() const;

  void Fail(const ConnError& e);
  // Logs a handshake that did not complete (the caller then closes).
  void HandshakeFailed(std::string_view why) const;
  void CloseIfDrained();
  void CloseAfterFlush();
  void MaybeRelease();
  void LogFrame(std::string_view dir, const FrameHeader& h) const;

  CallHandler& handler_;
  ConnectionOptions options_;
  State state_ = State::kPreface;
  CloseMode close_ = CloseMode::kNone;
  Clock::time_point now_{};
  Clock::time_point handshake_deadline_{};

  // Input: bytes of a frame (or preface) that a read split, or, while
  // input_pending_, frames left for a later turn.
  std::string in_;
  size_t preface_have_ = 0;
  bool input_pending_ = false;
  uint64_t work_ = 0;  // spent in this turn, see kTurnWork

  // Output: out_[out_pos_..] is unwritten.
  std::string out_;
  size_t out_pos_ = 0;
  size_t out_logged_ = 0;  // with frame logging on: out_[..out_logged_] is logged

  HpackDecoder decoder_;
  CallAnswers answers_;

  // The header block being received (HEADERS then CONTINUATION frames).
  bool in_block_ = false;
  uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  bool block_is_request_ = false;  // false: decoded only to keep HPACK in step
  bool block_refused_ = false;     // over budget: decoded, not kept, refused
  uint64_t block_bytes_ = 0;
  std::string field_arena_;
  struct FieldSpan {
    uint32_t name_at, name_len, value_at, value_len;
  };
  std::vector<FieldSpan> field_spans_;
  std::vector<HeaderField> fields_;
  bool fields_malformed_ = false;
  bool saw_regular_field_ = false;

  // Open streams: slots_ sorted by id (ids only grow); a closed stream's slot
  // is emptied and the slots are compacted once most are empty, so removal
  // costs O(log n) amortised. Records are kept in all_ for reuse (free_).
  struct Slot {
    uint32_t id;
    Stream* stream;
  };
  std::vector<Slot> slots_;
  size_t live_ = 0;
  std::vector<std::unique_ptr<Stream>> all_;
  std::vector<Stream*> free_;
  WindowHeap windows_;
  BlockedHeap blocked_;
  DeadlineHeap deadlines_;
  uint32_t highest_stream_ = 0;
  bool peer_goaway_ = false;

  // Flow control. Receive: what we advertised; send: what the peer allows.
  int64_t conn_send_window_ = kDefaultWindowSize;
  int64_t peer_initial_window_ = kDefaultWindowSize;
  uint32_t peer_max_frame_ = kDefaultMaxFrameSize;
  uint32_t peer_table_size_ = kDefaultHeaderTableSize;
  int64_t conn_recv_window_ = kDefaultWindowSize;
  uint32_t conn_window_target_ = kDefaultWindowSize;
  uint32_t conn_recv_unacked_ = 0;
  uint32_t stream_window_target_ = kDefaultWindowSize;

  // Memory held for the peer: streams' records, texts, messages and replies
  // (held_), plus what Held() adds (header block, input, output).
  size_t held_ = 0;
  size_t peak_held_ = 0;
  size_t granted_ = 0;  // drawn from the process budget, in whole grants
  Clock::time_point last_progress_{};

  RateBudget peer_resets_{kResetsPerSecond, kResetBurst};
  RateBudget forced_resets_{kResetsPerSecond, kResetBurst};
  RateBudget idle_frames_{kResetsPerSecond, kResetBurst};

  PingPolicy ping_policy_;
  Keepalive keepalive_;
  BdpEstimator bdp_;
  const int debug_level_ = options_.debug_level;
  const bool log_v2_ = options_.log_transport;
};

// ---------------------------------------------------------------- lifecycle

void Connection::Impl::Start(Clock::time_point now) {
  now_ = now;
  last_progress_ = now;
  handshake_deadline_ = now + options_.handshake_timeout;
  // Our SETTINGS carries MAX_FRAME_SIZE alone; everything else stays at the
  // RFC defaults (no limit on concurrent streams, 65535-byte windows).
  AppendSetting(out_, SettingId::kMaxFrameSize, kMaxFrame);
  LogWrites();
}

void Connection::Impl::ReceiveEof(Clock::time_point now) {
  now_ = now;
  if (log_v2_) kTransportLog.Info("transport: peer closed the connection " + options_.peer);
  if (close_ == CloseMode::kNone) close_ = CloseMode::kAfterFlush;
  state_ = State::kClosing;
  input_pending_ = false;
}

void Connection::Impl::HandshakeFailed(std::string_view why) const { handler_.OnHandshakeFailed(options_.peer, why); }

void Connection::Impl::Fail(const ConnError& e) {
  if (state_ == State::kClosing) return;
  if (log_v2_) {
    kTransportLog.Info("transport: closing connection to " + options_.peer + ": " + std::string(e.reason));
  }
  AppendGoAway(out_, highest_stream_, e.code, e.reason);
  CloseAfterFlush();
}

void Connection::Impl::CloseAfterFlush() {
  state_ = State::kClosing;
  close_ = CloseMode::kAfterFlush;
  input_pending_ = false;
}

void Connection::Impl::CloseIfDrained() {
  if (peer_goaway_ && live_ == 0 && state_ == State::kOpen) CloseAfterFlush();
}

void Connection::Impl::ConsumeOutput(size_t n) {
  out_pos_ += std::min(n, out_.size() - out_pos_);
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
    out_logged_ = 0;
    MaybeRelease();
  }
  SyncBudget();
}

// An idle connection (nothing to write, no partial frame, no stream) gives
// back its buffers: many idle connections should cost almost nothing.
void Connection::Impl::MaybeRelease() {
  if (live_ != 0 || out_pos_ != out_.size() || !in_.empty() || in_block_) return;
  // Small buffers stay: a connection that makes one call after another
  // should not allocate them afresh for each.
  const auto trim = [](auto& buffer) {
    if (buffer.capacity() > kIdleKeepBytes) std::remove_reference_t<decltype(buffer)>().swap(buffer);
  };
  out_.clear();
  out_pos_ = 0;
  trim(out_);
  trim(in_);
  answers_.Release(kIdleKeepBytes);
  trim(field_arena_);
  trim(field_spans_);
  trim(fields_);
  trim(slots_);
  if (all_.size() > 1) {
    // Keep one record for the next call.
    Stream* keep = free_.back();
    std::erase_if(all_, [keep](const std::unique_ptr<Stream>& p) { return p.get() != keep; });
    free_.assign(1, keep);
    windows_.Release();
    blocked_.Release();
    deadlines_.Release();
  }
  for (Stream* s : free_) {
    s->request.Release(kIdleKeepBytes);
    trim(s->reply);
    trim(s->path);
    trim(s->subtype);
  }
}

// The connection is going away: what it drew from the process budget goes
// back.
void Connection::Impl::Release() {
  if (options_.process_budget != nullptr && granted_ != 0) options_.process_budget->Release(granted_);
  granted_ = 0;
}

void Connection::Impl::OnTimer(Clock::time_point now) {
  now_ = now;
  if (state_ == State::kClosing) return;
  if (!Holding()) Progress();
  if (state_ != State::kOpen) {
    if (now >= handshake_deadline_) {
      // A late preface: close with nothing sent but our SETTINGS.
      HandshakeFailed("timed out waiting for the client preface");
      CloseAfterFlush();
    }
    return;
  }
  switch (keepalive_.OnTimer(now)) {
    case Keepalive::Action::kNone:
      break;
    case Keepalive::Action::kSendPing:
      AppendPing(out_, 0, std::span<const uint8_t, 8>(Keepalive::kPingPayload));
      break;
    case Keepalive::Action::kClose:
      if (log_v2_) kTransportLog.Info("transport: keepalive ping unanswered, closing " + options_.peer);
      state_ = State::kClosing;
      close_ = CloseMode::kNow;
      input_pending_ = false;
      return;
  }
  // Calls whose deadline ran out while their request message was awaited.
  while (!deadlines_.empty() && *deadlines_.top()->deadline <= now) {
    FinishWithStatus(*deadlines_.top(), StatusCode::DeadlineExceeded, "context deadline exceeded");
  }
  if (Holding() && now - last_progress_ >= options_.stall_timeout) {
    // The peer keeps us holding its streams, a header block or our output
    // and lets none of it move on.
    Fail({ErrorCode::kEnhanceYourCalm, "stalled"});
  }
  SyncBudget();
}

std::optional<Clock::time_point> Connection::Impl::NextTimer() const {
  if (state_ == State::kClosing) return std::nullopt;
  if (state_ != State::kOpen) return handshake_deadline_;
  Clock::time_point next = keepalive_.NextDeadline();
  if (!deadlines_.empty()) next = std::min(next, *deadlines_.top()->deadline);
  if (Holding()) next = std::min(next, last_progress_ + options_.stall_timeout);
  return next;
}

// ---------------------------------------------------------------- memory

// Whether the connection holds anything for its peer that must move on.
bool Connection::Impl::Holding() const { return live_ != 0 || in_block_ || out_pos_ != out_.size(); }

size_t Connection::Impl::Held() const {
  size_t held = held_ + (out_.size() - out_pos_) + in_.size();
  if (in_block_) held += field_arena_.capacity() + decoder_.buffered_bytes();
  return held;
}

// Whether the connection may take on `more` bytes for its peer: within its
// own budget, and the process's budget admits a connection holding this much.
bool Connection::Impl::Admits(size_t more) const {
  const size_t held = Held() + more;
  if (held > options_.memory_budget) return false;
  return options_.process_budget == nullptr || options_.process_budget->Admits(held);
}

void Connection::Impl::Charge(Stream& s, size_t bytes) {
  held_ = held_ - s.charged + bytes;
  s.charged = bytes;
}

// Brings what the connection has drawn from the process budget in line with
// what it holds, in whole grants, so that the shared counter moves only when
// a connection's holding crosses a grant boundary.
void Connection::Impl::SyncBudget() {
  const size_t held = Held();
  peak_held_ = std::max(peak_held_, held);
  ProcessMemoryBudget* process = options_.process_budget;
  if (process == nullptr) return;
  constexpr size_t kGrant = ProcessMemoryBudget::kGrant;
  // The first grant's worth is not drawn (see memory_budget.h).
  const size_t drawn = held > kGrant ? held - kGrant : 0;
  if (drawn > granted_) {
    const size_t want = (drawn + kGrant - 1) / kGrant * kGrant;
    process->Add(want - granted_);
    granted_ = want;
  } else if (granted_ >= drawn + 2 * kGrant) {
    // Hysteresis of a grant: a holding that hovers at a boundary does not
    // move the shared counter on every call.
    const size_t want = (drawn + kGrant - 1) / kGrant * kGrant + kGrant;
    process->Release(granted_ - want);
    granted_ = want;
  }
}

// ---------------------------------------------------------------- input

void Connection::Impl::Receive(std::span<const uint8_t> data, Clock::time_point now) {
  now_ = now;
  if (state_ == State::kClosing) return;
  // A stall is timed from the moment the connection began to hold anything.
  if (!Holding()) Progress();
  if (input_pending_) {
    // The driver reads only once pending input is worked off; should it
    // read anyway, the bytes queue up behind what is pending.
    in_.append(AsChars(data));
    return;
  }
  if (state_ == State::kPreface) {
    data = data.subspan(ConsumePreface(data));
    if (state_ == State::kPreface) return;
  }
  work_ = 0;
  if (!FeedPartial(data)) {
    SyncBudget();
    return;
  }
  if (state_ == State::kClosing) return;
  const size_t used = work_ < kTurnWork ? ProcessFrames(data) : 0;
  if (state_ != State::kClosing && used < data.size()) {
    in_.assign(AsChars(data.subspan(used)));
    input_pending_ = work_ >= kTurnWork;
  }
  MaybeRelease();
  SyncBudget();
}

// Works through input left over from an earlier turn, again within one
// turn's budget.
void Connection::Impl::ResumeInput(Clock::time_point now) {
  now_ = now;
  if (!input_pending_ || state_ == State::kClosing) return;
  input_pending_ = false;
  work_ = 0;
  std::string pending;
  pending.swap(in_);
  const size_t used = ProcessFrames({reinterpret_cast<const uint8_t*>(pending.data()), pending.size()});
  if (state_ != State::kClosing && used < pending.size()) {
    pending.erase(0, used);
    input_pending_ = work_ >= kTurnWork;
  } else {
    pending.clear();
  }
  in_.swap(pending);
  MaybeRelease();
  SyncBudget();
}

// Checks the preface byte by byte, so a wrong one is caught at its first
// wrong byte; returns the bytes used.
size_t Connection::Impl::ConsumePreface(std::span<const uint8_t> data) {
  const size_t n = std::min(data.size(), kClientPreface.size() - preface_have_);
  if (std::memcmp(data.data(), kClientPreface.data() + preface_have_, n) != 0) {
    // Not an HTTP/2 client: close with nothing sent but our SETTINGS.
    HandshakeFailed("wrong client preface");
    CloseAfterFlush();
    return data.size();
  }
  preface_have_ += n;
  if (preface_have_ == kClientPreface.size()) state_ = State::kFirstSettings;
  return n;
}

// Completes a frame that an earlier read split, taking bytes from the front
// of `data`. Returns false when `data` ran out before the frame was whole.
bool Connection::Impl::FeedPartial(std::span<const uint8_t>& data) {
  if (in_.empty()) return true;
  if (in_.size() < kFrameHeaderSize) {
    const size_t n = std::min(data.size(), kFrameHeaderSize - in_.size());
    in_.append(AsChars(data.first(n)));
    data = data.subspan(n);
    if (in_.size() < kFrameHeaderSize) return false;
  }
  const FrameHeader h = ParseFrameHeader(reinterpret_cast<const uint8_t*>(in_.data()));
  if (h.length > kMaxFrame) {
    in_.clear();
    Fail({ErrorCode::kFrameSizeError, "frame too large"});
    return false;
  }
  const size_t want = kFrameHeaderSize + h.length - in_.size();
  const size_t n = std::min(data.size(), want);
  in_.append(AsChars(data.first(n)));
  data = data.subspan(n);
  if (n < want) return false;
  std::string frame;
  frame.swap(in_);  // in_ must be free for frames that follow
  ProcessFrames({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()});
  frame.clear();
  if (in_.empty()) in_.swap(frame);  // keep the capacity
  return true;
}

size_t Connection::Impl::ProcessFrames(std::span<const uint8_t> data) {
  size_t pos = 0;
  while (state_ != State::kClosing && work_ < kTurnWork && data.size() - pos >= kFrameHeaderSize) {
    const FrameHeader h = ParseFrameHeader(data.data() + pos);
    if (h.length > kMaxFrame) {
      Fail({ErrorCode::kFrameSizeError, "frame too large"});
      return data.size();
    }
    if (data.size() - pos < kFrameHeaderSize + h.length) break;
    const auto payload = data.subspan(pos + kFrameHeaderSize, h.length);
    pos += kFrameHeaderSize + h.length;
    work_ += kFrameWork + h.length;
    if (debug_level_ >= 2) LogFrame("read", h);
    keepalive_.OnFrameReceived(now_);
    if (state_ == State::kFirstSettings) {
      if (h.type != FrameType::kSettings || h.has(flags::kAck) || h.stream_id != 0 || h.length % 6 != 0) {
        // The handshake failed: close with nothing sent but our SETTINGS.
        HandshakeFailed("the first frame from the client is not SETTINGS");
        CloseAfterFlush();
        return data.size();
      }
      state_ = State::kOpen;
      keepalive_ = Keepalive({options_.keepalive_time, options_.keepalive_timeout}, now_);
    }
    if (auto err = OnFrame(h, payload)) {
      Fail(*err);
      return data.size();
    }
  }
  return pos;
}

Connection::Impl::Result Connection::Impl::OnFrame(const FrameHeader& h, std::span<const uint8_t> payload) {
  // RFC 9113 §6.10: a header block is contiguous; nothing else may interleave.
  if (in_block_ && h.type != FrameType::kContinuation) {
    return ConnError{ErrorCode::kProtocolError, "frame inside a header block"};
  }
  switch (h.type) {
    case FrameType::kData:
      return OnData(h, payload);
    case FrameType::kHeaders:
      return OnHeaders(h, payload);
    case FrameType::kPriority:
      return OnPriority(h, payload);
    case FrameType::kRstStream:
      return OnRstStream(h, payload);
    case FrameType::kSettings:
      return OnSettings(h, payload);
    case FrameType::kPushPromise:
      return ConnError{ErrorCode::kProtocolError, "PUSH_PROMISE from a client"};
    case FrameType::kPing:
      return OnPing(h, payload);
    case FrameType::kGoAway:
      return OnGoAway(h, payload);
    case FrameType::kWindowUpdate:
      return OnWindowUpdate(h, payload);
    case FrameType::kContinuation:
      return OnContinuation(h, payload);
  }
  return Idle();  // unknown frame types are ignored (RFC 9113 §4.1)
}

Connection::Impl::Result Connection::Impl::OnData(const FrameHeader& h, std::span<const uint8_t> frame_payload) {
  const auto data = DecodeData(h, frame_payload);
  if (data.error) return ToConnError(*data.error);
  const std::span<const uint8_t> payload = data.value;
  if (h.stream_id > highest_stream_) return ConnError{ErrorCode::kProtocolError, "DATA on an idle stream"};
  // Flow control counts the whole payload, padding included (RFC 9113 §6.9.1),
  // on every stream, closed ones too.
  const size_t flow = h.length;
  if (static_cast<int64_t>(flow) > conn_recv_window_) {
    return ConnError{ErrorCode::kFlowControlError, "connection window exceeded"};
  }
  conn_recv_window_ -= static_cast<int64_t>(flow);
  if (flow != 0) {
    if (auto ping = bdp_.OnData(flow, now_)) AppendPing(out_, 0, std::span<const uint8_t, 8>(*ping));
  }
  // The connection window goes back at once: bytes either land in a message
  // whose whole length was admitted against the budget when it began, or are
  // dropped. What a peer can make us hold is bounded by that admission, not
  // by withholding window.
  ReturnConnWindow(flow);
  const bool end = h.has(flags::kEndStream);
  if (flow == 0 && !end) {
    if (auto err = Idle()) return err;
  }

  Stream* s = Find(h.stream_id);
  if (s == nullptr) return std::nullopt;  // a stream we closed: its data is dropped
  if (s->peer_ended) {
    // RFC 9113 §5.1 half-closed (remote).
    return ResetOpenStream(*s, ErrorCode::kStreamClosed);
  }
  const int64_t recv_window = stream_window_target_ + s->recv_delta;
  if (static_cast<int64_t>(flow) > recv_window) {
    return ResetOpenStream(*s, ErrorCode::kFlowControlError);
  }
  s->recv_delta -= static_cast<int64_t>(flow);
  // RFC 9113 §8.1.1: DATA past the request's content-length, or short of it
  // at the end of the stream, makes the request malformed.
  if (s->content_length) {
    s->data_received += payload.size();
    if (s->data_received > *s->content_length || (end && s->data_received != *s->content_length)) {
      return ResetOpenStream(*s, ErrorCode::kProtocolError);
    }
  }
  if (end) s->peer_ended = true;
  // Once the message is in, what else the stream carries is dropped, and its
  // window is not given back: a peer that keeps sending runs into flow
  // control.
  if (s->phase != Stream::Phase::kReading) return std::nullopt;
  const uint32_t id = s->id;
  OnMessageBytes(*s, payload);
  s = Find(id);
  if (s == nullptr || s->phase != Stream::Phase::kReading) return std::nullopt;
  if (end) {
    OnPeerEnded(*s);
    return std::nullopt;
  }
  // The message goes on: the window goes back once a quarter of it is used,
  // so a large request keeps flowing.
  s->recv_unacked += static_cast<uint32_t>(flow);
  if (s->recv_unacked >= stream_window_target_ / 4) {
    AppendWindowUpdate(out_, s->id, s->recv_unacked);
    s->recv_delta += s->recv_unacked;
    s->recv_unacked = 0;
  }
  return std::nullopt;
}

void Connection::Impl::ReturnConnWindow(size_t n) {
  conn_recv_unacked_ += static_cast<uint32_t>(n);
  if (conn_recv_unacked_ >= conn_window_target_ / 4) {
    AppendWindowUpdate(out_, 0, conn_recv_unacked_);
    conn_recv_window_ += conn_recv_unacked_;
    conn_recv_unacked_ = 0;
  }
}

Connection::Impl::Result Connection::Impl::OnHeaders(const FrameHeader& h, std::span<const uint8_t> payload) {
  const auto headers = DecodeHeaders(h, payload);
  if (headers.error && headers.error->scope == ErrorScope::kConnection) return ToConnError(*headers.error);
  // Client streams are odd and opened in increasing order (RFC 9113 §5.1.1);
  // a HEADERS frame on a stream already seen is refused with the connection.
  if (h.stream_id % 2 == 0 || h.stream_id <= highest_stream_) {
    return ConnError{ErrorCode::kProtocolError, "bad stream id"};
  }
  highest_stream_ = h.stream_id;
  in_block_ = true;
  block_stream_ = h.stream_id;
  block_end_stream_ = h.has(flags::kEndStream);
  // After the peer's GOAWAY no new stream is taken, and a stream that
  // depends on itself is reset at once; either way the block is still
  // decoded to keep HPACK in step.
  block_is_request_ = !peer_goaway_ && !headers.error;
  if (headers.error) {
    if (auto err = ForcedReset(h.stream_id, headers.error->code)) return err;
  }
  block_bytes_ = h.length;
  field_arena_.clear();
  field_spans_.clear();
  fields_malformed_ = false;
  saw_regular_field_ = false;
  // Over budget, the stream will be refused: its block is decoded for the
  // sake of HPACK, but nothing of it is kept.
  block_refused_ = block_is_request_ && !Admits(kStreamOverhead);
  decoder_.BeginBlock(block_refused_ ? 0 : kMaxHeaderList);
  if (auto err = FeedHeaderBlock(headers.value.fragment)) return err;
  if (h.has(flags::kEndHeaders)) return EndHeaderBlock();
  return std::nullopt;
}

Connection::Impl::Result Connection::Impl::OnContinuation(const FrameHeader& h,
                                                          std::span<const uint8_t> payload) {
  if (!in_block_ || h.stream_id != block_stream_) {
    return ConnError{ErrorCode::kProtocolError, "unexpected CONTINUATION"};
  }
  block_bytes_ += h.length;
  if (block_bytes_ > kMaxHeaderBlockBytes) return ConnError{ErrorCode::kEnhanceYourCalm, "header block too large"};
  if (auto err = FeedHeaderBlock(payload)) return err;
  if (h.has(flags::kEndHeaders)) return EndHeaderBlock();
  return std::nullopt;
}

// The block will be refused for want of memory: what it kept goes, and the
// decoder keeps nothing more.
void Connection::Impl::RefuseBlock() {
  block_refused_ = true;
  std::string().swap(field_arena_);
  field_spans_.clear();
  decoder_.StopDelivering();
}

Connection::Impl::Result Connection::Impl::FeedHeaderBlock(std::span<const uint8_t> fragment) {
  const uint64_t list_before = decoder_.list_size();
  const auto on_field = [this](std::string_view name, std::string_view value, FieldSyntax syntax) {
    if (debug_level_ >= 2) {
      logging::Print("http2: decoded hpack field header field " + logging::Quote(name) + " = " +
                     logging::Quote(value));
    }
    if (!block_is_request_ || block_refused_ || fields_malformed_) return;
    // RFC 9113 §8.2.1, §8.3: lower-case token names, pseudo-header fields
    // first and only the request ones; no NUL, CR or LF in values. The
    // decoder classified the octets once (a field sent by index is not
    // scanned again). Repeated fields (":authority" included) are left to
    // the gRPC checks, which answer them with a status.
    bool ok = syntax.value_ok;
    if (syntax.name == FieldSyntax::Name::kPseudo) {
      static constexpr std::string_view kPseudo[] = {":method", ":scheme", ":authority", ":path"};
      ok = ok && !saw_regular_field_ && std::find(std::begin(kPseudo), std::end(kPseudo), name) != std::end(kPseudo);
    } else if (syntax.name == FieldSyntax::Name::kRegular) {
      saw_regular_field_ = true;
    } else {
      ok = false;
    }
    if (!ok) {
      fields_malformed_ = true;
      return;
    }
    // The other fields are checked for syntax and dropped, so a block full
    // of large fields costs no storage.
    if (!ReadByRequestChecks(name)) return;
    if (!Admits(name.size() + value.size())) {
      RefuseBlock();
      return;
    }
    const auto at = static_cast<uint32_t>(field_arena_.size());
    field_arena_.append(name);
    field_arena_.append(value);
    field_spans_.push_back({at, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(at + name.size()),
                            static_cast<uint32_t>(value.size())});
  };
  if (decoder_.Feed(fragment, on_field) != HpackDecoder::Result::kOk) {
    return ConnError{ErrorCode::kCompressionError, "header block does not decode"};
  }
  // What the fragment decoded to is work too: a few bytes of references to
  // a large table entry expand to a long list.
  work_ += decoder_.list_size() - list_before;
  // The decoder's own buffers (a long literal in progress) count as well.
  if (block_is_request_ && !block_refused_ && !Admits(0)) RefuseBlock();
  return std::nullopt;
}

Connection::Impl::Result Connection::Impl::EndHeaderBlock() {
  in_block_ = false;
  if (decoder_.EndBlock() != HpackDecoder::Result::kOk) {
    return ConnError{ErrorCode::kCompressionError, "header block ends inside a field"};
  }
  decoder_.TrimBuffers(kKeepBlockBytes);
  Progress();
  if (!block_is_request_) return std::nullopt;
  const uint32_t id = block_stream_;
  if (block_refused_) {
    if (debug_level_ >= 1) logging::Print("http2: rejected header block: over the memory budget");
    return ForcedReset(id, ErrorCode::kRefusedStream);
  }
  if (decoder_.over_limit()) {
    if (debug_level_ >= 1) logging::Print("http2: rejected header block: header list too large");
    ResetStream(id, ErrorCode::kFrameSizeError);
    return std::nullopt;
  }
  if (fields_malformed_) {
    if (debug_level_ >= 1) logging::Print("http2: rejected header block: malformed header field");
    return ForcedReset(id, ErrorCode::kProtocolError);
  }
  const Result result = AcceptRequest(id, block_end_stream_);
  // The fields are dealt with; a rare large block does not stay resident.
  if (field_arena_.capacity() > kKeepBlockBytes) {
    std::string().swap(field_arena_);
    fields_.clear();
  }
  return result;
}

// The request headers are whole and well formed: the gRPC checks, Route(),
// the encoding check, then the stream waits for its message.
Connection::Impl::Result Connection::Impl::AcceptRequest(uint32_t id, bool end_stream) {
  fields_.clear();
  for (const FieldSpan& f : field_spans_) {
    fields_.push_back({std::string_view(field_arena_).substr(f.name_at, f.name_len),
                       std::string_view(field_arena_).substr(f.value_at, f.value_len)});
  }
  const HeaderCheck check = CheckRequestHeaders(fields_, end_stream, now_, options_.clock);
  switch (check.outcome) {
    case HeaderCheck::Outcome::kAccept:
      break;
    case HeaderCheck::Outcome::kResetProtocolError:
      if (debug_level_ >= 1) logging::Print("http2: rejected header block: connection-specific header field");
      return ForcedReset(id, ErrorCode::kProtocolError);
    case HeaderCheck::Outcome::kReject: {
      const HeaderRejection& r = check.rejection;
      if (debug_level_ >= 1) logging::Print("http2: rejected header block: " + r.grpc_message);
      // A refusal of the headers is not a response for the ping-strike rule.
      WriteTrailersOnly(id, r.http_status, r.content_subtype, r.grpc_code, r.grpc_message, !end_stream);
      return std::nullopt;
    }
  }
  const GrpcRequest& req = check.request;
  const size_t cost = kStreamOverhead + req.path.size() + req.content_subtype.size();
  if (!Admits(cost)) {
    if (debug_level_ >= 1) logging::Print("http2: rejected header block: over the memory budget");
    return ForcedReset(id, ErrorCode::kRefusedStream);
  }
  if (log_v2_) kTransportLog.Info("transport: new stream " + std::to_string(id) + " " + std::string(req.path));
  // A call that ends at once (no such method, a compressed request) keeps
  // nothing: no stream, no copy of what may be a very long path.
  MethodRef method;
  Status refused;
  if (!handler_.Route(CallInfo{req.path, req.content_subtype, req.deadline}, method, refused)) {
    EndUnopenedCall(id, req.content_subtype, refused, end_stream);
    return std::nullopt;
  }
  if (auto encoding = CheckRequestEncoding(req.encoding)) {
    EndUnopenedCall(id, req.content_subtype, *encoding, end_stream);
    return std::nullopt;
  }
  Stream& s = Open(id);
  s.path.assign(req.path);
  s.subtype.assign(req.content_subtype);
  Charge(s, cost);
  s.method = method;
  s.deadline = req.deadline;
  if (s.deadline) deadlines_.Push(s);
  s.content_length = req.content_length;
  s.data_received = 0;
  s.peer_ended = end_stream;
  if (end_stream) OnPeerEnded(s);
  return std::nullopt;
}

// Ends a call whose stream was never opened with trailers only, as
// FinishWithStatus() does for an open one.
void Connection::Impl::EndUnopenedCall(uint32_t id, std::string_view subtype, const Status& status,
                                       bool end_stream) {
  ping_policy_.OnResponseSent();
  WriteTrailersOnly(id, 200, subtype, status.code, status.message, !end_stream);
}

Connection::Impl::Result Connection::Impl::OnPriority(const FrameHeader& h, std::span<const uint8_t> payload) {
  // Priorities are ignored, a malformed one is a stream error (RFC 9113 §6.3).
  const auto priority = DecodePriority(h, payload);
  if (!priority.error) return Idle();
  if (priority.error->scope == ErrorScope::kConnection) return ToConnError(*priority.error);
  // RFC 9113 §6.4: no RST_STREAM for a stream that is still idle; the frame
  // is dropped, and counted as one that does nothing.
  if (h.stream_id > highest_stream_) return Idle();
  if (Stream* s = Find(h.stream_id)) Remove(*s);
  return ForcedReset(h.stream_id, priority.error->code);
}

Connection::Impl::Result Connection::Impl::OnRstStream(const FrameHeader& h, std::span<const uint8_t> payload) {
  const auto rst = DecodeRstStream(h, payload);
  if (rst.error) return ToConnError(*rst.error);
  if (h.stream_id > highest_stream_) {
    // RFC 9113 §6.4 makes RST_STREAM on an idle stream a connection error.
    // One case is tolerated: a client that cancels a call it has numbered
    // but whose HEADERS it has not sent yet, or sends after the cancel
    // (real clients do, when they cancel at a high rate). Ending the
    // connection would fail every other call on it; the CANCEL is dropped
    // instead, and counted as a frame that does nothing.
    if (rst.value == static_cast<uint32_t>(ErrorCode::kCancel)) return Idle();
    return ConnError{ErrorCode::kProtocolError, "RST_STREAM on an idle stream"};
  }
  // The call is abandoned: nothing is left behind for it.
  Stream* s = Find(h.stream_id);
  if (s == nullptr) return Idle();
  if (log_v2_) kTransportLog.Info("transport: stream " + std::to_string(h.stream_id) + " reset by peer");
  Remove(*s);
  // Cancelling is ordinary; opening and resetting streams in a loop is not.
  if (peer_resets_.Overflows(now_)) return ConnError{ErrorCode::kEnhanceYourCalm, "too_many_resets"};
  return std::nullopt;
}

Connection::Impl::Result Connection::Impl::OnSettings(const FrameHeader& h, std::span<const uint8_t> payload) {
  const auto settings = DecodeSettings(h, payload);
  if (settings.error) return ToConnError(*settings.error);
  if (settings.value.ack) return std::nullopt;
  const std::span<const uint8_t> entries = settings.value.entries;
  std::optional<uint32_t> initial_window;
  bool changed = false;
  for (size_t i = 0; i < entries.size(); i += kSettingSize) {
    const auto [id, value] = ReadSetting(entries.data() + i);
    switch (static_cast<SettingId>(id)) {
      case SettingId::kHeaderTableSize:
        changed = changed || value != peer_table_size_;
        peer_table_size_ = value;
        answers_.SetPeerMaxTableSize(value);
        break;
      case SettingId::kInitialWindowSize:
        // Only the last value of the frame matters to the windows.
        initial_window = value;
        break;
      case SettingId::kMaxFrameSize:
        changed = changed || value != peer_max_frame_;
        peer_max_frame_ = value;
        break;
      default:
        break;  // ENABLE_PUSH, MAX_CONCURRENT_STREAMS, MAX_HEADER_LIST_SIZE, unknown: nothing to do
    }
  }
  AppendSettingsAck(out_);
  if (initial_window && *initial_window != peer_initial_window_) {
    if (auto err = ApplyInitialWindow(*initial_window)) return err;
    changed = true;
  }
  if (!changed) return Idle();
  FlushBlocked();
  return std::nullopt;
}

// RFC 9113 §6.9.2: a new SETTINGS_INITIAL_WINDOW_SIZE changes every open
// stream's window by the difference, and a window pushed past 2^31-1 is a
// connection error. Windows are kept relative to the initial size, so the
// change itself is one assignment, and the largest window is at the top of
// windows_ once the stale keys above it are put right (each is put right
// once for each time its window grew).
Connection::Impl::Result Connection::Impl::ApplyInitialWindow(int64_t value) {
  while (!windows_.empty() && windows_.top()->window_key != windows_.top()->send_delta) {
    Stream& top = *windows_.top();
    top.window_key = top.send_delta;
    windows_.Update(top);
  }
  if (!windows_.empty() && value + windows_.top()->window_key > kMaxWindowSize) {
    return ConnError{ErrorCode::kFlowControlError, "window overflow"};
  }
  peer_initial_window_ = value;
  return std::nullopt;
}

Connection::Impl::Result Connection::Impl::OnPing(const FrameHeader& h, std::span<const uint8_t> payload) {
  const auto ping = DecodePing(h, payload);
  if (ping.error) return ToConnError(*ping.error);
  if (ping.value.ack) {
    if (BdpEstimator::IsBdpPingAck(payload)) {
      if (auto window = bdp_.OnPingAck(now_)) {
        // Grow both windows: new streams start with the new size, open
        // streams follow the SETTINGS change (RFC 9113 §6.9.2; their windows
        // are relative to stream_window_target_), and the connection window
        // is topped up with WINDOW_UPDATE.
        const uint32_t grow = *window - conn_window_target_;
        AppendSetting(out_, SettingId::kInitialWindowSize, *window);
        AppendWindowUpdate(out_, 0, grow);
        conn_recv_window_ += grow;
        conn_window_target_ = *window;
        stream_window_target_ = *window;
      }
    }
    return std::nullopt;
  }
  if (ping_policy_.OnPing(now_, live_ != 0)) {
    return ConnError{ErrorCode::kEnhanceYourCalm, PingPolicy::kTooManyPingsDebugData};
  }
  AppendPing(out_, flags::kAck, ping.value.data);
  return std::nullopt;
}

Connection::Impl::Result Connection::Impl::OnGoAway(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (const auto goaway = DecodeGoAway(h, payload); goaway.error) return ToConnError(*goaway.error);
  if (log_v2_) kTransportLog.Info("transport: GOAWAY received from " + options_.peer);
  peer_goaway_ = true;
  CloseIfDrained();
  return std::nullopt;
}

Connection::Impl::Result Connection::Impl::OnWindowUpdate(const FrameHeader& h, std::span<const uint8_t> payload) {
  const auto update = DecodeWindowUpdate(h, payload);
  if (update.error && update.error->scope == ErrorScope::kConnection) return ToConnError(*update.error);
  const uint32_t increment = update.value;
  if (h.stream_id == 0) {
    conn_send_window_ += increment;
    if (conn_send_window_ > kMaxWindowSize) return ConnError{ErrorCode::kFlowControlError, "window overflow"};
    FlushBlocked();
    return std::nullopt;
  }
  if (h.stream_id > highest_stream_) return ConnError{ErrorCode::kProtocolError, "WINDOW_UPDATE on an idle stream"};
  Stream* s = Find(h.stream_id);
  if (s == nullptr) return Idle();
  if (update.error) {
    return ResetOpenStream(*s, update.error->code);
  }
  if (peer_initial_window_ + s->send_delta + increment > kMaxWindowSize) {
    return ResetOpenStream(*s, ErrorCode::kFlowControlError);
  }
  SetSendWindow(*s, s->send_delta + increment);
  if (BlockedHeap::Contains(*s)) {
    blocked_.Erase(*s);
    FlushStream(*s);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the call

// Takes request bytes for the first message (see MessageReader).
void Connection::Impl::OnMessageBytes(Stream& s, std::span<const uint8_t> bytes) {
  MessageReader::Outcome outcome = s.request.Take(bytes);
  if (outcome == MessageReader::Outcome::kMustStore) {
    // The message spans frames and must be assembled: its whole length is
    // admitted against the budget now, so that every message we start can
    // also finish (no two half-received messages wait on each other's
    // memory). One that does not fit is refused; the client may retry it.
    if (!Admits(s.request.length())) {
      if (auto err = ResetOpenStream(s, ErrorCode::kRefusedStream)) Fail(*err);
      return;
    }
    s.request.Store();
    Charge(s, s.charged + s.request.length());
    outcome = s.request.Take(bytes);
  }
  switch (outcome) {
    case MessageReader::Outcome::kNeedMore:
    case MessageReader::Outcome::kMustStore:
      return;
    case MessageReader::Outcome::kTooLarge: {
      const Status status = MessageTooLarge(s.request.length());
      FinishWithStatus(s, status.code, status.message);
      return;
    }
    case MessageReader::Outcome::kComplete:
      RunCall(s, s.request.message());
      return;
  }
}

// The peer ended its side while the first message was still awaited.
void Connection::Impl::OnPeerEnded(Stream& s) {
  const Status status = EndedBeforeMessage(s.request.started());
  FinishWithStatus(s, status.code, status.message);
}

void Connection::Impl::RunCall(Stream& s, std::span<const uint8_t> message) {
  if (DeadlineHeap::Contains(s)) deadlines_.Erase(s);
  s.phase = Stream::Phase::kSending;  // no more reading, whatever follows
  Progress();
  // The message may complete in the same read in which the deadline passed,
  // before the timer could end the call.
  if (s.deadline && *s.deadline <= now_) {
    FinishWithStatus(s, StatusCode::DeadlineExceeded, "context deadline exceeded");
    return;
  }
  if (auto refused = CheckMessageFlag(s.request.flag())) {
    FinishWithStatus(s, refused->code, refused->message);
    return;
  }
  const CallInfo info{s.path, s.subtype, s.deadline};
  s.reply.assign(kMessagePrefixSize, '\0');
  const Status status = handler_.Invoke(s.method, info, message, s.reply);
  // The request is done with: a large one does not wait for its reply to
  // drain.
  s.request.Release(kKeepBufferBytes);
  if (!status.ok()) {
    FinishWithStatus(s, status.code, status.message);
    return;
  }
  Charge(s, kStreamOverhead + s.path.size() + s.subtype.size() + s.reply.size());
  FrameReply(s.reply);
  s.reply_sent = 0;
  WriteHeaderBlock(s.id, answers_.ResponseHeaders(s.subtype), false);
  FlushStream(s);
}

// Ends a call that has sent nothing yet with trailers only.
void Connection::Impl::FinishWithStatus(Stream& s, StatusCode code, std::string_view message) {
  ping_policy_.OnResponseSent();
  WriteTrailersOnly(s.id, 200, s.subtype, code, message, !s.peer_ended);
  Remove(s);
}

void Connection::Impl::SetSendWindow(Stream& s, int64_t delta) {
  s.send_delta = delta;
  if (delta > s.window_key) {
    s.window_key = delta;
    windows_.Update(s);
  }
}

// Writes as much of the reply as the peer's windows allow; once it is all
// out, the trailers follow and the stream is done. A stream that runs out of
// window waits in blocked_.
void Connection::Impl::FlushStream(Stream& s) {
  bool sent = false;
  while (s.reply_sent < s.reply.size()) {
    const int64_t room = std::min({peer_initial_window_ + s.send_delta, conn_send_window_,
                                   static_cast<int64_t>(kMaxFrame), static_cast<int64_t>(peer_max_frame_)});
    if (room <= 0) {
      if (sent) Progress();
      blocked_.Push(s);
      return;
    }
    const size_t n = std::min(static_cast<size_t>(room), s.reply.size() - s.reply_sent);
    AppendFrame(out_, FrameType::kData, 0, s.id, std::string_view(s.reply).substr(s.reply_sent, n));
    s.reply_sent += n;
    SetSendWindow(s, s.send_delta - static_cast<int64_t>(n));
    conn_send_window_ -= static_cast<int64_t>(n);
    sent = true;
  }
  Progress();
  ping_policy_.OnResponseSent();
  WriteHeaderBlock(s.id, answers_.Trailers(StatusCode::OK, ""), true);
  // RFC 9113 §8.1: the response is complete; a peer that has not ended its
  // side is told to stop sending with RST_STREAM NO_ERROR.
  if (!s.peer_ended) ResetStream(s.id, ErrorCode::kNoError);
  Remove(s);
}

// After a window grew: the blocked replies with the most stream window go
// first, and only while they can send, so the work done is what the new
// window lets out, however many replies wait.
void Connection::Impl::FlushBlocked() {
  while (!blocked_.empty() && conn_send_window_ > 0) {
    Stream& s = *blocked_.top();
    if (peer_initial_window_ + s.send_delta <= 0) return;  // the roomiest has none
    blocked_.Erase(s);
    FlushStream(s);
  }
}

// ---------------------------------------------------------------- output

void Connection::Impl::WriteHeaderBlock(uint32_t id, std::string_view block, bool end_stream) {
  const size_t max = std::min<size_t>(kMaxFrame, peer_max_frame_);
  const uint8_t end = end_stream ? flags::kEndStream : 0;
  if (block.size() <= max) {
    AppendFrameHeader(out_, static_cast<uint32_t>(block.size()), FrameType::kHeaders, end | flags::kEndHeaders, id);
    out_.append(block);
  } else {
    // RFC 9113 §4.3: a block larger than a frame continues in CONTINUATION frames.
    AppendFrame(out_, FrameType::kHeaders, end, id, block.substr(0, max));
    for (size_t at = max; at < block.size(); at += max) {
      const bool last = block.size() - at <= max;
      AppendFrame(out_, FrameType::kContinuation, last ? flags::kEndHeaders : 0, id, block.substr(at, max));
    }
  }
}

void Connection::Impl::WriteTrailersOnly(uint32_t id, int http_status, std::string_view subtype, StatusCode code,
                                         std::string_view message, bool end_reset) {
  WriteHeaderBlock(id, answers_.TrailersOnly(http_status, subtype, code, message), true);
  // The peer has not ended its side: RST_STREAM NO_ERROR tells it to stop.
  if (end_reset) ResetStream(id, ErrorCode::kNoError);
}

// Logs the frames queued since the last call, one line each. Output holds
// whole frames only, so this walks them from their headers.
void Connection::Impl::LogWrites() {
  if (debug_level_ < 2) return;
  while (out_.size() - out_logged_ >= kFrameHeaderSize) {
    const FrameHeader h = ParseFrameHeader(reinterpret_cast<const uint8_t*>(out_.data()) + out_logged_);
    LogFrame("wrote", h);
    out_logged_ += kFrameHeaderSize + h.length;
  }
}

void Connection::Impl::LogFrame(std::string_view dir, const FrameHeader& h) const {
  static constexpr std::string_view kNames[] = {"DATA",   "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
                                                "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
  const auto t = static_cast<size_t>(h.type);
  std::string line = "http2: Framer: ";
  line += dir;
  line += ' ';
  line += t < std::size(kNames) ? std::string(kNames[t]) : "UNKNOWN_FRAME_TYPE_" + std::to_string(t);
  line += " flags=" + std::to_string(h.flags) + " stream=" + std::to_string(h.stream_id) +
          " len=" + std::to_string(h.length);
  logging::Print(line);
}

// ---------------------------------------------------------------- streams

namespace {
struct ById {
  template <class S>
  bool operator()(const S& slot, uint32_t id) const {
    return slot.id < id;
  }
};
}  // namespace

Connection::Impl::Stream* Connection::Impl::Find(uint32_t id) {
  const auto it = std::lower_bound(slots_.begin(), slots_.end(), id, ById{});
  return it != slots_.end() && it->id == id ? it->stream : nullptr;
}

Connection::Impl::Stream& Connection::Impl::Open(uint32_t id) {
  Stream* s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else {
    all_.push_back(std::make_unique<Stream>());
    s = all_.back().get();
  }
  s->id = id;
  s->phase = Stream::Phase::kReading;
  s->peer_ended = false;
  s->send_delta = 0;
  s->window_key = 0;
  s->recv_delta = 0;
  s->recv_unacked = 0;
  s->charged = 0;
  s->deadline.reset();
  s->method = {};
  s->request.Reset();
  s->reply.clear();
  s->reply_sent = 0;
  slots_.push_back({id, s});  // ids only grow: slots_ stays sorted
  ++live_;
  windows_.Push(*s);
  return *s;
}

// Drops a stream at once, whatever it was doing: nothing stays behind for it
// (a peer that opens and resets streams in a loop costs no memory).
void Connection::Impl::Remove(Stream& s) {
  const auto it = std::lower_bound(slots_.begin(), slots_.end(), s.id, ById{});
  it->stream = nullptr;
  --live_;
  if (live_ == 0) {
    slots_.clear();
  } else if (slots_.size() >= 64 && live_ < slots_.size() / 2) {
    std::erase_if(slots_, [](const Slot& slot) { return slot.stream == nullptr; });
  }
  windows_.Erase(s);
  if (BlockedHeap::Contains(s)) blocked_.Erase(s);
  if (DeadlineHeap::Contains(s)) deadlines_.Erase(s);
  Charge(s, 0);
  s.deadline.reset();
  s.request.Release(kKeepBufferBytes);
  if (s.reply.capacity() > kKeepBufferBytes) std::string().swap(s.reply);
  if (s.path.capacity() > kKeepBufferBytes) std::string().swap(s.path);
  if (s.subtype.capacity() > kKeepBufferBytes) std::string().swap(s.subtype);
  free_.push_back(&s);
  CloseIfDrained();
}

void Connection::Impl::ResetStream(uint32_t id, ErrorCode code) { AppendRstStream(out_, id, code); }

Connection::Impl::Result Connection::Impl::ResetOpenStream(Stream& s, ErrorCode code) {
  const uint32_t id = s.id;
  Remove(s);
  return ForcedReset(id, code);
}

Connection::Impl::Result Connection::Impl::ForcedReset(uint32_t id, ErrorCode code) {
  ResetStream(id, code);
  if (forced_resets_.Overflows(now_)) return ConnError{ErrorCode::kEnhanceYourCalm, "too_many_server_resets"};
  return std::nullopt;
}

Connection::Impl::Result Connection::Impl::Idle() {
  if (idle_frames_.Overflows(now_)) return ConnError{ErrorCode::kEnhanceYourCalm, "too_many_empty_frames"};
  return std::nullopt;
}

// ---------------------------------------------------------------- facade

Connection::Connection(CallHandler& handler, const ConnectionOptions& options)
    : impl_(std::make_unique<Impl>(handler, options)) {}
Connection::~Connection() { impl_->Release(); }
void Connection::Start(Clock::time_point now) { impl_->Start(now); }
void Connection::Receive(std::span<const uint8_t> data, Clock::time_point now) {
  impl_->Receive(data, now);
  impl_->LogWrites();
}
void Connection::ReceiveEof(Clock::time_point now) { impl_->ReceiveEof(now); }
void Connection::OnTimer(Clock::time_point now) {
  impl_->OnTimer(now);
  impl_->LogWrites();
}
std::optional<Clock::time_point> Connection::NextTimer() const { return impl_->NextTimer(); }
std::span<const uint8_t> Connection::Output() const { return impl_->Output(); }
void Connection::ConsumeOutput(size_t n) { impl_->ConsumeOutput(n); }
bool Connection::WantRead() const { return impl_->WantRead(); }
bool Connection::InputPending() const { return impl_->InputPending(); }
size_t Connection::PeakMemoryHeld() const { return impl_->PeakMemoryHeld(); }
void Connection::ResumeInput(Clock::time_point now) {
  impl_->ResumeInput(now);
  impl_->LogWrites();
}
Connection::CloseMode Connection::ShouldClose() const { return impl_->ShouldClose(); }

}  // namespace http2
