// Every way a peer can break the protocol, against the connection: one table
// of connection errors (GOAWAY with the code and the fixed reason, then
// nothing more is read) and one of stream errors (RST_STREAM on that stream
// alone; the connection goes on serving).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/http2/bdp.h"
#include "lib/http2/connection.h"
#include "lib/http2/connection_test_util.h"

namespace http2 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace testing;  // the connection's test tools: http2::testing

// The one method OkHandler routes; every test request names it, so any reject or reset comes from
// the connection and not from routing.
constexpr std::string_view kPath = "/helloworld.Greeter/SayHello";
// One fixed instant passed to every Receive, Start and ResumeInput, so timers never fire unless a
// test calls OnTimer itself and runs stay repeatable.
const Clock::time_point kNow = Clock::time_point{} + 1000h;
// Every test stream id below this one; the call that shows the connection
// still serves uses it.
constexpr uint32_t kLaterStream = 101;

// The connection's own clock reads the same as the reads it is given.
Clock::time_point FixedClock() { return kNow; }

// Serves kPath with the reply "ok" and counts the calls that ran.
class OkHandler : public CallHandler {
 public:
  // A path other than kPath is refused through `reject` with Unimplemented; a match stores this
  // handler as the method so Invoke is reached.
  bool Route(const CallInfo& call, MethodRef& method, Status& reject) override {
    if (call.path != kPath) {
      reject = {StatusCode::Unimplemented, "unknown method"};
      return false;
    }
    method.method = this;
    return true;
  }
  // Appends "ok" as the reply and returns a default Status; `calls` counts each run so tests can
  // prove a broken request never got this far.
  Status Invoke(const MethodRef&, const CallInfo&, std::span<const uint8_t>, std::string& reply) override {
    ++calls;
    reply += "ok";
    return {};
  }
  int calls = 0;
};

// Gives the four bytes AppendU32 writes, so the payloads built here and the GOAWAY payload checked
// below use the same encoding.
std::string U32(uint32_t v) {
  std::string s;
  AppendU32(s, v);
  return s;
}

// The request fields with `extra` added after them and the fields named in
// `drop` left out.
Fields Request(const Fields& extra, std::initializer_list<std::string_view> drop = {},
               const std::string& content_type = "application/grpc") {
  // Each base field whose name is in `drop` is skipped; `extra` goes after all the rest, so a
  // pseudo-header passed in `extra` ends up behind the regular fields.
  Fields fields;
  for (const auto& f : RequestFields(std::string(kPath), content_type)) {
    if (std::find(drop.begin(), drop.end(), f.first) == drop.end()) fields.push_back(f);
  }
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// The request fields with `pseudo` added among the pseudo-header fields.
Fields WithPseudo(const std::string& name, const std::string& value) {
  Fields fields = RequestFields();
  // Index 3 puts the new field inside the leading pseudo-header run the cases need; this requires
  // RequestFields() to return at least three fields.
  fields.insert(fields.begin() + 3, {name, value});
  return fields;
}

// A client connection whose handshake is done and answered.
struct Peer {
  // FixedClock makes the connection's own time checks read kNow, like the reads it is given.
  Peer() {
    ConnectionOptions options;
    options.clock = &FixedClock;
    conn = std::make_unique<Connection>(handler, options);
    // Start comes before any Receive, as the connection requires, and queues the server SETTINGS.
    conn->Start(kNow);
    Frames f(enc);
    Send(f.Preface().Settings());
    // Drops the handshake's frames, our SETTINGS and the answer to the client's, so each test's
    // Take() sees only what its own frames caused.
    Take();
  }

  // With byte_by_byte each byte is its own Receive, which shows the connection accepts a frame
  // split at any point, even inside its nine-byte header.
  void Send(const Frames& f, bool byte_by_byte = false) {
    const std::string& b = f.bytes();
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    if (!byte_by_byte) {
      // Drain follows every Receive because Receive stops after a bounded amount of work and
      // leaves the rest pending.
      conn->Receive({p, b.size()}, kNow);
      Drain();
      return;
    }
    for (size_t i = 0; i < b.size(); ++i) {
      conn->Receive({p + i, 1}, kNow);
      Drain();
    }
  }
  // Works off input left for later turns, as the event loop does.
  void Drain() {
    while (conn->InputPending()) conn->ResumeInput(kNow);
  }

  std::vector<OutFrame> Take() {
    // The view is valid only until another method is called, so it is parsed before ConsumeOutput,
    // which then marks all of it written.
    const auto out = conn->Output();
    auto frames = reader.Parse(out);
    conn->ConsumeOutput(out.size());
    // Our window-estimation PINGs are no answer to anything here.
    const std::string bdp(BdpEstimator::kBdpPingPayload.begin(), BdpEstimator::kBdpPingPayload.end());
    // Only PINGs whose payload equals kBdpPingPayload are removed; a PING with any other payload
    // still reaches the test.
    std::erase_if(frames, [&](const OutFrame& f) { return f.type == FrameType::kPing && f.payload == bdp; });
    return frames;
  }

  Frames Call(uint32_t id) {
    Frames f(enc);
    // HEADERS then one empty framed message with END_STREAM: a complete unary call that OkHandler
    // answers.
    f.Headers(id, RequestFields()).Data(id, Framed(""), true);
    return f;
  }

  // Declared before `conn`, so the handler is built first and destroyed after the connection, as
  // the constructor requires.
  OkHandler handler;
  ClientEncoder enc;
  FrameReader reader;
  std::unique_ptr<Connection> conn;
};

// The frames sent on stream `id`, one word each: "HEADERS", "DATA",
// "WINDOW_UPDATE", or "RST <code>".
std::vector<std::string> OnStream(const std::vector<OutFrame>& frames, uint32_t id) {
  // Keeps only frames on stream `id`, in the order written; an RST_STREAM is shown with the error
  // code read from its first four payload bytes.
  std::vector<std::string> out;
  for (const OutFrame& f : frames) {
    if (f.stream != id) continue;
    switch (f.type) {
      case FrameType::kHeaders: out.push_back("HEADERS"); break;
      case FrameType::kData: out.push_back("DATA"); break;
      case FrameType::kWindowUpdate: out.push_back("WINDOW_UPDATE"); break;
      case FrameType::kRstStream:
        out.push_back("RST " + std::to_string(ReadU32(reinterpret_cast<const uint8_t*>(f.payload.data()))));
        break;
      // Any other frame type becomes "type N", so an unexpected frame makes a comparison fail
      // instead of being skipped.
      default: out.push_back("type " + std::to_string(static_cast<int>(f.type))); break;
    }
  }
  return out;
}

// The call on kLaterStream is served in full.
void ExpectServed(Peer& peer) {
  // The count is taken first so the check below holds however many calls earlier frames already
  // ran.
  const int calls = peer.handler.calls;
  peer.Send(peer.Call(kLaterStream));
  const auto out = peer.Take();
  // Response HEADERS, the reply message, then trailing HEADERS: a call that ran to the end on a
  // connection still in step.
  EXPECT_EQ(OnStream(out, kLaterStream), (std::vector<std::string>{"HEADERS", "DATA", "HEADERS"}));
  // Guards back() below against an empty output.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().fields, (Fields{{"grpc-status", "0"}, {"grpc-message", ""}}));
  EXPECT_EQ(peer.handler.calls, calls + 1);
}

// The header of a PING frame of `length` bytes.
std::string FrameHeaderBytes(uint32_t length) {
  // Only the nine-byte header of a PING on stream 0; its length field claims 16385 bytes that are
  // never sent, so the size error must be raised from the header alone.
  std::string out;
  AppendFrameHeader(out, length, FrameType::kPing, 0, 0);
  return out;
}

// A header block of one literal field whose value is `length` bytes long,
// of which only the first `have` bytes are in the block.
std::string LongLiteral(uint64_t length, size_t have) {
  // `length` must be at least 127: the value length is an HPACK integer whose 7-bit prefix is
  // filled and whose remainder follows.
  std::string block = "\x00\x01x"s;  // literal without indexing, new name "x"
  block += '\x7f';                    // value length, 7-bit prefix full
  // The remainder goes out in 7-bit groups, lowest first, with the high bit set on every group but
  // the last; for length 200 the remainder is 73, below 0x80, so one byte 73 is written and the
  // loop ends.
  for (uint64_t n = length - 127; ; n >>= 7) {
    block += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  // With `have` below `length` the field is cut short: the decoder must wait for more bytes or
  // fail if the block ends.
  return block + std::string(have, 'v');
}

// ---------------------------------------------------------------- connection errors

TEST(ConnectionErrorsTest, GoAwayWithCodeAndReasonThenNothingMoreIsRead) {
  // One row per protocol violation; the loop below runs each row on a fresh peer.
  struct Case {
    const char* name;
    std::function<void(Frames&)> frames;
    uint32_t last;  // the GOAWAY's last stream id
    ErrorCode code;
    std::string reason;
    bool byte_by_byte = false;
  };
  // HEADERS without END_STREAM, so the stream stays open for later frames to break a rule on it.
  const auto open = [](Frames& f, uint32_t id) { f.Headers(id, RequestFields()); };
  // Builds a row's frames as one SETTINGS frame carrying a single setting.
  const auto settings = [](SettingId id, uint32_t value) {
    return [id, value](Frames& f) { f.Settings({{id, value}}); };
  };
  // A header block that passes twice the largest header list, in frames.
  const std::string huge = LongLiteral(uint64_t{40} << 20, (size_t{32} << 20) + 1);
  const Case cases[] = {
      {"frame over 16384", [](Frames& f) { f.Raw(FrameType::kData, 0, 1, std::string(16385, 'x')); }, 0,
       ErrorCode::kFrameSizeError, "frame too large"},
      // Known from its header alone: nothing of it is buffered.
      {"frame over 16384, its header read in pieces", [](Frames& f) { f.RawBytes(FrameHeaderBytes(16385) + "x"); }, 0,
       ErrorCode::kFrameSizeError, "frame too large", true},
      {"PING inside a header block",
       [](Frames& f) { f.Raw(FrameType::kHeaders, 0, 1, f.encoder().Encode(RequestFields())).Ping("12345678"); }, 1,
       ErrorCode::kProtocolError, "frame inside a header block"},
      {"HEADERS inside a header block",
       [](Frames& f) {
         // The first HEADERS lacks END_HEADERS, so its block on stream 1 is still open when the
         // HEADERS for stream 3 arrives.
         f.Raw(FrameType::kHeaders, 0, 1, f.encoder().Encode(RequestFields())).Headers(3, RequestFields());
       },
       1, ErrorCode::kProtocolError, "frame inside a header block"},
      {"PUSH_PROMISE", [](Frames& f) { f.Raw(FrameType::kPushPromise, 0, 1, U32(2)); }, 0, ErrorCode::kProtocolError,
       "PUSH_PROMISE from a client"},
      // DATA
      {"DATA on stream 0", [](Frames& f) { f.Data(0, "x"); }, 0, ErrorCode::kProtocolError, "DATA on stream 0"},
      {"DATA on an idle stream", [&](Frames& f) { open(f, 1); f.Data(3, "x"); }, 1, ErrorCode::kProtocolError,
       "DATA on an idle stream"},
      {"DATA padding past the end", [&](Frames& f) { open(f, 1); f.Raw(FrameType::kData, flags::kPadded, 1, "\x02x"); },
       1, ErrorCode::kProtocolError, "bad padding"},
      // HEADERS and CONTINUATION
      {"HEADERS on stream 0", [](Frames& f) { f.Headers(0, RequestFields()); }, 0, ErrorCode::kProtocolError,
       "HEADERS on stream 0"},
      {"HEADERS padding past the end",
       [](Frames& f) { f.Raw(FrameType::kHeaders, flags::kPadded | flags::kEndHeaders, 1, "\x05" "abc"); }, 0,
       ErrorCode::kProtocolError, "bad padding"},
      {"HEADERS priority cut short",
       [](Frames& f) { f.Raw(FrameType::kHeaders, flags::kPriority | flags::kEndHeaders, 1, U32(0)); }, 0,
       ErrorCode::kFrameSizeError, "short HEADERS priority"},
      {"even stream id", [&](Frames& f) { open(f, 2); }, 0, ErrorCode::kProtocolError, "bad stream id"},
      {"stream id below the highest", [&](Frames& f) { open(f, 5); open(f, 3); }, 5, ErrorCode::kProtocolError,
       "bad stream id"},
      {"stream id reused", [&](Frames& f) { open(f, 1); f.Headers(1, RequestFields(), true); }, 1,
       ErrorCode::kProtocolError, "bad stream id"},
      {"CONTINUATION without HEADERS", [](Frames& f) { f.Raw(FrameType::kContinuation, flags::kEndHeaders, 1, ""); },
       0, ErrorCode::kProtocolError, "unexpected CONTINUATION"},
      {"CONTINUATION on another stream",
       [](Frames& f) {
         // The CONTINUATION names stream 3 while the block begun on stream 1 is unfinished; the
         // GOAWAY reports 1 because that stream was begun.
         f.Raw(FrameType::kHeaders, 0, 1, f.encoder().Encode(RequestFields()))
             .Raw(FrameType::kContinuation, flags::kEndHeaders, 3, "");
       },
       1, ErrorCode::kProtocolError, "unexpected CONTINUATION"},
      {"header block that never ends", [&](Frames& f) { f.Block(1, huge, false, /*end_headers=*/false); }, 1,
       ErrorCode::kEnhanceYourCalm, "header block too large"},
      {"header block that does not decode",
       [](Frames& f) { f.Raw(FrameType::kHeaders, flags::kEndHeaders, 1, "\xff\xff\xff\xff\xff\xff"); }, 1,
       ErrorCode::kCompressionError, "header block does not decode"},
      {"header block that ends inside a field",
       [](Frames& f) { f.Raw(FrameType::kHeaders, flags::kEndHeaders, 1, LongLiteral(200, 10)); }, 1,
       ErrorCode::kCompressionError, "header block ends inside a field"},
      // PRIORITY
      {"PRIORITY on stream 0", [](Frames& f) { f.Raw(FrameType::kPriority, 0, 0, U32(1) + "\x10"); }, 0,
       ErrorCode::kProtocolError, "PRIORITY on stream 0"},
      // RST_STREAM
      {"RST_STREAM of 3 bytes", [&](Frames& f) { open(f, 1); f.Raw(FrameType::kRstStream, 0, 1, "\0\0\x08"s); }, 1,
       ErrorCode::kFrameSizeError, "RST_STREAM length"},
      {"RST_STREAM of 5 bytes", [&](Frames& f) { open(f, 1); f.Raw(FrameType::kRstStream, 0, 1, U32(8) + "x"); }, 1,
       ErrorCode::kFrameSizeError, "RST_STREAM length"},
      {"RST_STREAM on stream 0", [](Frames& f) { f.RstStream(0, ErrorCode::kCancel); }, 0, ErrorCode::kProtocolError,
       "RST_STREAM on stream 0"},
      {"RST_STREAM on an idle stream", [&](Frames& f) { open(f, 1); f.RstStream(3, ErrorCode::kNoError); }, 1,
       ErrorCode::kProtocolError, "RST_STREAM on an idle stream"},
      // SETTINGS
      {"SETTINGS on a stream", [](Frames& f) { f.Raw(FrameType::kSettings, 0, 1, ""); }, 0, ErrorCode::kProtocolError,
       "SETTINGS on a stream"},
      {"SETTINGS ACK with a payload", [](Frames& f) { f.Raw(FrameType::kSettings, flags::kAck, 0, "\0\x02\0\0\0\0"s); },
       0, ErrorCode::kFrameSizeError, "SETTINGS ACK with payload"},
      {"SETTINGS of 7 bytes", [](Frames& f) { f.Raw(FrameType::kSettings, 0, 0, "\0\x02\0\0\0\0\0"s); }, 0,
       ErrorCode::kFrameSizeError, "SETTINGS length"},
      {"ENABLE_PUSH 2", settings(SettingId::kEnablePush, 2), 0, ErrorCode::kProtocolError, "bad ENABLE_PUSH"},
      {"INITIAL_WINDOW_SIZE 2^31", settings(SettingId::kInitialWindowSize, 0x80000000), 0,
       ErrorCode::kFlowControlError, "bad INITIAL_WINDOW_SIZE"},
      {"INITIAL_WINDOW_SIZE pushes an open stream's window past 2^31-1",
       [&](Frames& f) {
         // The WINDOW_UPDATE raises stream 1's window to kMaxWindowSize; a change of
         // INITIAL_WINDOW_SIZE moves every open stream's window by the difference, so any raise
         // then overflows it.
         open(f, 1);
         f.WindowUpdate(1, kMaxWindowSize - kDefaultWindowSize).Settings({{SettingId::kInitialWindowSize, 65536}});
       },
       1, ErrorCode::kFlowControlError, "window overflow"},
      {"MAX_FRAME_SIZE 16383", settings(SettingId::kMaxFrameSize, 16383), 0, ErrorCode::kProtocolError,
       "bad MAX_FRAME_SIZE"},
      {"MAX_FRAME_SIZE 2^24", settings(SettingId::kMaxFrameSize, 16777216), 0, ErrorCode::kProtocolError,
       "bad MAX_FRAME_SIZE"},
      // PING
      {"PING of 7 bytes", [](Frames& f) { f.Ping("1234567"); }, 0, ErrorCode::kFrameSizeError, "PING length"},
      {"PING of 9 bytes", [](Frames& f) { f.Ping("123456789"); }, 0, ErrorCode::kFrameSizeError, "PING length"},
      {"PING on a stream", [](Frames& f) { f.Raw(FrameType::kPing, 0, 1, "12345678"); }, 0, ErrorCode::kProtocolError,
       "PING on a stream"},
      // GOAWAY
      {"GOAWAY on a stream", [](Frames& f) { f.Raw(FrameType::kGoAway, 0, 1, U32(0) + U32(0)); }, 0,
       ErrorCode::kProtocolError, "GOAWAY on a stream"},
      {"GOAWAY of 7 bytes", [](Frames& f) { f.Raw(FrameType::kGoAway, 0, 0, U32(0) + "\0\0\0"s); }, 0,
       ErrorCode::kFrameSizeError, "GOAWAY length"},
      // WINDOW_UPDATE
      {"WINDOW_UPDATE of 3 bytes", [](Frames& f) { f.Raw(FrameType::kWindowUpdate, 0, 0, "\0\0\x01"s); }, 0,
       ErrorCode::kFrameSizeError, "WINDOW_UPDATE length"},
      {"WINDOW_UPDATE of 5 bytes on a stream",
       [&](Frames& f) { open(f, 1); f.Raw(FrameType::kWindowUpdate, 0, 1, U32(1) + "x"); }, 1,
       ErrorCode::kFrameSizeError, "WINDOW_UPDATE length"},
      {"connection WINDOW_UPDATE of 0", [](Frames& f) { f.WindowUpdate(0, 0); }, 0, ErrorCode::kProtocolError,
       "WINDOW_UPDATE of 0"},
      {"connection window past 2^31-1", [](Frames& f) { f.WindowUpdate(0, kMaxWindowSize - kDefaultWindowSize + 1); },
       0, ErrorCode::kFlowControlError, "window overflow"},
      {"WINDOW_UPDATE on an idle stream", [&](Frames& f) { open(f, 1); f.WindowUpdate(3, 1); }, 1,
       ErrorCode::kProtocolError, "WINDOW_UPDATE on an idle stream"},
  };
  // A new Peer for each row keeps one row's stream and HPACK state out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Frames f(peer.enc);
    c.frames(f);
    // Only the "header read in pieces" row sets byte_by_byte; every other row arrives in one read.
    peer.Send(f, c.byte_by_byte);
    const auto out = peer.Take();
    ASSERT_FALSE(out.empty());
    // The GOAWAY must be the last frame queued: nothing is written after it.
    const OutFrame& goaway = out.back();
    ASSERT_EQ(goaway.type, FrameType::kGoAway);
    EXPECT_EQ(goaway.stream, 0u);
    // The payload is the last stream id, the error code and then the fixed reason text, each built
    // here exactly as the connection is expected to write it.
    EXPECT_EQ(goaway.payload, U32(c.last) + U32(static_cast<uint32_t>(c.code)) + c.reason);
    // A connection error resets no single stream; the GOAWAY alone answers it.
    for (const OutFrame& o : out) EXPECT_NE(o.type, FrameType::kRstStream);
    // kAfterFlush, not kNow: the GOAWAY is still to be written before the socket closes.
    EXPECT_EQ(peer.conn->ShouldClose(), Connection::CloseMode::kAfterFlush);
    EXPECT_FALSE(peer.conn->WantRead());
    // Whatever follows is not read.
    peer.Send(peer.Call(kLaterStream));
    EXPECT_TRUE(peer.Take().empty());
    EXPECT_EQ(peer.handler.calls, 0);
  }
}

// ---------------------------------------------------------------- stream errors

TEST(ConnectionErrorsTest, StreamErrorsResetTheStreamAndTheConnectionServesOn) {
  // `answer` is compared with the whole list of frames on `stream`, not just the reset.
  struct Case {
    const char* name;
    std::function<void(Frames&)> frames;
    uint32_t stream;
    std::vector<std::string> answer;  // what the stream gets, in order
  };
  // A reset with code 1, PROTOCOL_ERROR in RFC 9113; most rows expect it as the stream's only
  // frame.
  const std::vector<std::string> kProtocol = {"RST 1"};
  // The request's message follows unless HEADERS ended the stream; a reset
  // stream drops it.
  const auto reset_for = [](Fields fields, bool end_stream = false) {
    // Unless HEADERS ended the stream, an empty message with END_STREAM follows, so the request
    // would be complete if the stream were not reset.
    return [fields, end_stream](Frames& f) {
      f.Headers(1, fields, end_stream);
      if (!end_stream) f.Data(1, Framed(""), true);
    };
  };
  // The last DATA of `data` carries END_STREAM; with {""} that is one empty DATA frame.
  const auto with_length = [](std::string length, std::vector<std::string> data) {
    return [length, data](Frames& f) {
      f.Headers(1, Request({{"content-length", length}}));
      for (size_t i = 0; i < data.size(); ++i) f.Data(1, data[i], i + 1 == data.size());
    };
  };
  // Seventeen values of 1 MiB each put more than 17 MiB in one header list.
  Fields big = RequestFields();
  for (int i = 0; i < 17; ++i) big.emplace_back("x-big-" + std::to_string(i), std::string(1 << 20, 'v'));
  const Case cases[] = {
      // Fields RFC 9113 §8.2 does not allow.
      {"upper-case name", reset_for(Request({{"X-Upper", "v"}})), 1, kProtocol},
      {"space in a name", reset_for(Request({{"x y", "v"}})), 1, kProtocol},
      {"NUL in a value", reset_for(Request({{"x", "a\0b"s}})), 1, kProtocol},
      {"CR in a value", reset_for(Request({{"x", "a\rb"}})), 1, kProtocol},
      {"LF in a value", reset_for(Request({{"x", "a\nb"}})), 1, kProtocol},
      {"unknown pseudo-header field", reset_for(WithPseudo(":protocol", "x")), 1, kProtocol},
      {"response pseudo-header field", reset_for(WithPseudo(":status", "200")), 1, kProtocol},
      {"pseudo-header field after a regular one", reset_for(Request({{":path", "/x"}})), 1, kProtocol},
      {"header list over the limit", [&](Frames& f) { f.Block(1, f.encoder().Encode(big)).Data(1, Framed(""), true); },
       1, {"RST 6"}},
      // Malformed requests (RFC 9113 §8.1.1), whatever their content type.
      {"connection", reset_for(Request({{"connection", "close"}})), 1, kProtocol},
      {"keep-alive", reset_for(Request({{"keep-alive", "5"}})), 1, kProtocol},
      {"proxy-connection", reset_for(Request({{"proxy-connection", "close"}})), 1, kProtocol},
      {"transfer-encoding", reset_for(Request({{"transfer-encoding", "chunked"}})), 1, kProtocol},
      {"upgrade", reset_for(Request({{"upgrade", "h2c"}}, {}, "text/plain")), 1, kProtocol},
      {"te other than trailers", reset_for(Request({{"te", "gzip"}}, {"te"})), 1, kProtocol},
      {"te other than trailers, ending the stream", reset_for(Request({{"te", "gzip"}}, {"te"}), true), 1, kProtocol},
      {"two :method", reset_for(WithPseudo(":method", "POST")), 1, kProtocol},
      {"two :scheme", reset_for(WithPseudo(":scheme", "http"), true), 1, kProtocol},
      {"two :path", reset_for(WithPseudo(":path", std::string(kPath))), 1, kProtocol},
      {"no :scheme", reset_for(Request({}, {":scheme"}, "text/plain")), 1, kProtocol},
      {"content-length not a number", reset_for(Request({{"content-length", "1e3"}})), 1, kProtocol},
      {"content-length on HEADERS that end the stream", reset_for(Request({{"content-length", "10"}}), true), 1,
       kProtocol},
      {"DATA past the content-length", with_length("9", {Framed("abcde")}), 1, kProtocol},
      {"DATA past the content-length in its second frame", with_length("6", {"\0\0\0"s, "\0\x03xyz"s}), 1, kProtocol},
      {"END_STREAM short of the content-length", with_length("11", {Framed("abcde")}), 1, kProtocol},
      {"END_STREAM on empty DATA short of the content-length", with_length("5", {""}), 1, kProtocol},
      // Priorities.
      {"HEADERS depending on itself",
       [](Frames& f) {
         // The priority fields name stream 1 as the dependency of stream 1 itself, followed by a
         // weight byte.
         f.Raw(FrameType::kHeaders, flags::kPriority | flags::kEndHeaders, 1,
               U32(1) + "\x10" + f.encoder().Encode(RequestFields()));
         f.Data(1, Framed(""), true);
       },
       1, kProtocol},
      {"PRIORITY depending on itself",
       [](Frames& f) { f.Headers(1, RequestFields()).Raw(FrameType::kPriority, 0, 1, U32(0x80000001) + "\x10"); }, 1,
       kProtocol},
      {"PRIORITY of 4 bytes", [](Frames& f) { f.Headers(1, RequestFields()).Raw(FrameType::kPriority, 0, 1, U32(3)); },
       1, {"RST 6"}},
      {"PRIORITY of 6 bytes on a closed stream",
       [](Frames& f) {
         // Stream 1 is answered in full before the PRIORITY of the wrong length arrives, so its
         // expected list holds the reply and then the reset.
         f.Headers(1, RequestFields()).Data(1, Framed(""), true).Raw(FrameType::kPriority, 0, 1, U32(3) + "\x10\x10");
       },
       1, {"HEADERS", "DATA", "HEADERS", "RST 6"}},
      // Flow control and stream states.
      {"WINDOW_UPDATE of 0", [](Frames& f) { f.Headers(1, RequestFields()).WindowUpdate(1, 0); }, 1, kProtocol},
      {"stream window past 2^31-1",
       [](Frames& f) { f.Headers(1, RequestFields()).WindowUpdate(1, kMaxWindowSize - kDefaultWindowSize + 1); }, 1,
       {"RST 3"}},
      // The request is whole and ended; its reply waits for window.
      {"DATA on a half-closed stream",
       [](Frames& f) {
         // An initial window of 0 lets only the reply's HEADERS out; the DATA after END_STREAM
         // resets the stream, and the final SETTINGS, which would free window for the reply
         // message, then sends nothing on it.
         f.Settings({{SettingId::kInitialWindowSize, 0}})
             .Headers(1, RequestFields())
             .Data(1, Framed(""), true)
             .Data(1, "x")
             .Settings({{SettingId::kInitialWindowSize, 65535}});
       },
       1, {"HEADERS", "RST 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Frames f(peer.enc);
    c.frames(f);
    peer.Send(f);
    const auto out = peer.Take();
    // The exact sequence on the stream: a reply sent before the reset, or a reply after it, fails
    // the check.
    EXPECT_EQ(OnStream(out, c.stream), c.answer);
    // No GOAWAY at all, and a reset only on the row's own stream.
    for (const OutFrame& o : out) {
      EXPECT_NE(o.type, FrameType::kGoAway);
      if (o.type == FrameType::kRstStream) {
        EXPECT_EQ(o.stream, c.stream);
      }
    }
    // A stream error keeps the connection open.
    EXPECT_EQ(peer.conn->ShouldClose(), Connection::CloseMode::kNone);
    // Only rows answered by the protocol reset alone are sure to leave the handler unrun; in
    // others the call completed before its reset.
    if (c.answer == kProtocol) {
      EXPECT_EQ(peer.handler.calls, 0);
    }
    // The block was decoded in any case: HPACK is still in step.
    ExpectServed(peer);
  }
}

// Frames for streams that are idle or already closed are dropped: RFC 9113
// §6.4 forbids RST_STREAM on an idle stream, and a closed one has nothing
// left to answer for.
TEST(ConnectionErrorsTest, FramesOnIdleAndClosedStreamsGetNoAnswer) {
  // Each row is sent after stream 1 is opened, and expects no frame at all in reply.
  struct Case {
    const char* name;
    std::function<void(Frames&)> frames;
  };
  const Case cases[] = {
      {"PRIORITY of 4 bytes on an idle stream", [](Frames& f) { f.Raw(FrameType::kPriority, 0, 9, U32(3)); }},
      {"PRIORITY of 6 bytes on an idle stream", [](Frames& f) { f.Raw(FrameType::kPriority, 0, 9, U32(3) + "ab"); }},
      {"PRIORITY depending on itself, idle", [](Frames& f) { f.Raw(FrameType::kPriority, 0, 9, U32(9) + "a"); }},
      {"WINDOW_UPDATE of 0 on a closed stream",
       [](Frames& f) { f.RstStream(1, ErrorCode::kCancel).WindowUpdate(1, 0); }},
      {"RST_STREAM on a closed stream",
       [](Frames& f) { f.RstStream(1, ErrorCode::kCancel).RstStream(1, ErrorCode::kCancel); }},
      {"DATA on a closed stream", [](Frames& f) { f.RstStream(1, ErrorCode::kCancel).Data(1, "x", true); }},
      // A client cancelling a call it numbered but has not opened yet.
      {"RST_STREAM CANCEL on an idle stream", [](Frames& f) { f.RstStream(3, ErrorCode::kCancel); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Frames f(peer.enc);
    // Opens stream 1 so rows can close it with their own RST_STREAM before breaking a rule on it.
    f.Headers(1, RequestFields());
    c.frames(f);
    peer.Send(f);
    // Not even RST_STREAM: these frames are dropped without an answer.
    EXPECT_TRUE(peer.Take().empty());
    EXPECT_EQ(peer.conn->ShouldClose(), Connection::CloseMode::kNone);
    ExpectServed(peer);
  }
}

// The content-length counts DATA without its padding, over every frame.
TEST(ConnectionErrorsTest, ContentLengthThatMatchesTheDataIsServed) {
  // One request whose declared length matches its DATA once padding is left out, and one that
  // declares 0 and ends with HEADERS.
  Peer peer;
  const std::string message = Framed("abcdefgh");
  Frames f(peer.enc);
  f.Headers(1, Request({{"content-length", std::to_string(message.size())}}));
  // The first byte is the pad length 3: four message bytes are content and the three bytes "pad"
  // are not, so the declared length counts the message alone.
  f.Raw(FrameType::kData, flags::kPadded, 1, "\x03"s + message.substr(0, 4) + "pad");
  f.Data(1, message.substr(4), true);
  // content-length 0 with END_STREAM on HEADERS is allowed, unlike a non-zero length there.
  f.Headers(3, Request({{"content-length", "0"}}), true);
  peer.Send(f);
  const auto out = peer.Take();
  EXPECT_EQ(OnStream(out, 1), (std::vector<std::string>{"HEADERS", "DATA", "HEADERS"}));
  // No content at all is a well-formed request; the call fails for want of
  // a message.
  EXPECT_EQ(OnStream(out, 3), std::vector<std::string>{"HEADERS"});
  // Only stream 1's call reached the handler.
  EXPECT_EQ(peer.handler.calls, 1);
}

// With END_STREAM on HEADERS and a timeout that has run out by the time the
// check runs, the answer is the deadline's, as without END_STREAM.
TEST(ConnectionErrorsTest, DeadlineThatRanOutBeforeTheCheck) {
  // Both ways a request can start must meet the same deadline answer.
  for (bool end_stream : {true, false}) {
    SCOPED_TRACE(end_stream);
    ConnectionOptions options;
    // The connection's own clock is 1ms past the time of the read, so a 1ns timeout has run out
    // when the request is checked.
    options.clock = [] { return kNow + 1ms; };
    OkHandler handler;
    Connection conn(handler, options);
    ClientEncoder enc;
    FrameReader reader;
    conn.Start(kNow);
    Frames f(enc);
    f.Preface().Settings().Headers(1, Request({{"grpc-timeout", "1n"}}), end_stream);
    conn.Receive({reinterpret_cast<const uint8_t*>(f.bytes().data()), f.bytes().size()}, kNow);
    while (conn.InputPending()) conn.ResumeInput(kNow);
    // Without END_STREAM the request is still open, so the deadline is found only when OnTimer
    // runs past it.
    if (!end_stream) conn.OnTimer(kNow + 1ns);
    // Parsed without ConsumeOutput, since each pass builds its own connection.
    const auto out = reader.Parse(conn.Output());
    ASSERT_FALSE(out.empty());
    // The first frame on stream 1 is the only answer: one HEADERS carrying both the status and the
    // deadline's grpc-status.
    const auto it = std::find_if(out.begin(), out.end(), [](const OutFrame& o) { return o.stream == 1; });
    ASSERT_NE(it, out.end());
    EXPECT_EQ(it->fields, (Fields{{":status", "200"},
                                  {"content-type", "application/grpc"},
                                  {"grpc-status", "4"},
                                  {"grpc-message", "context deadline exceeded"}}));
    // The handler never runs for a call whose deadline passed before the request was complete.
    EXPECT_EQ(handler.calls, 0);
  }
}

}  // namespace
}  // namespace http2
