#include "lib/http2/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/http2/bdp.h"
#include "lib/http2/connection_test_util.h"

namespace http2 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ClientEncoder;
using testing::Fields;
using testing::Framed;
using testing::FrameReader;
using testing::Frames;
using testing::HelloRequest;
using testing::OutFrame;
using testing::RequestFields;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kPath = "/helloworld.Greeter/SayHello";

// Serves kPath like the greeter does (a HelloRequest in, "Hello " + name
// out), or a fixed reply or status when a test sets one.
class FakeHandler : public CallHandler {
 public:
  bool Route(const CallInfo& call, MethodRef& method, Status& reject) override {
    ++routes;
    last_subtype = std::string(call.content_subtype);
    if (call.path != kPath) {
      reject = {StatusCode::Unimplemented, "unknown service " + std::string(call.path)};
      return false;
    }
    method.method = this;
    return true;
  }
  Status Invoke(const MethodRef& method, const CallInfo&, std::span<const uint8_t> request,
                std::string& reply) override {
    EXPECT_EQ(method.method, this);
    EXPECT_EQ(reply.size(), 5u);
    ++invokes;
    last_request.assign(reinterpret_cast<const char*>(request.data()), request.size());
    if (!status.ok()) return status;
    if (fixed_reply) {
      reply += *fixed_reply;
      return {};
    }
    // Request: empty, or 0A <len> name (short names only).
    const std::string name = last_request.size() > 2 ? last_request.substr(2) : "";
    reply += "\x0a";
    reply.push_back(static_cast<char>(6 + name.size()));
    reply += "Hello " + name;
    return {};
  }

  int routes = 0;
  int invokes = 0;
  std::string last_request;
  std::string last_subtype;
  Status status;
  std::optional<std::string> fixed_reply;
};

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string U32(uint32_t v) {
  std::string s;
  AppendU32(s, v);
  return s;
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    current_ = &now_;
    Reopen(options_);
  }

  // Start, the client's preface and SETTINGS; checks our SETTINGS and ACK.
  void Handshake() { Handshake(Frames(enc_)); }
  void Handshake(const Frames& extra_settings_frames) {
    conn_->Start(now_);
    Frames f(enc_);
    f.Preface().Settings().RawBytes(extra_settings_frames.bytes());
    Send(f);
    const auto out = Take();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].type, FrameType::kSettings);
    EXPECT_EQ(Hex(out[0].payload), "00 05 00 00 40 00");
    EXPECT_EQ(out[1].type, FrameType::kSettings);
    EXPECT_EQ(out[1].flags, flags::kAck);
  }

  void Send(const Frames& f) { Send(f.bytes()); }
  void Send(std::string_view bytes) {
    conn_->Receive({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, now_);
    while (conn_->InputPending()) conn_->ResumeInput(now_);
  }

  // Takes the queued frames, leaving out our window-estimation PINGs (those
  // have their own test) unless asked.
  std::vector<OutFrame> Take(bool with_bdp_pings = false) {
    const auto out = conn_->Output();
    auto frames = reader_.Parse(out);
    conn_->ConsumeOutput(out.size());
    if (!with_bdp_pings) std::erase_if(frames, IsBdpPing);
    return frames;
  }
  static bool IsBdpPing(const OutFrame& f) {
    return f.type == FrameType::kPing && f.flags == 0 &&
           f.payload == std::string(BdpEstimator::kBdpPingPayload.begin(), BdpEstimator::kBdpPingPayload.end());
  }

  // A whole unary call from the client: HEADERS, then the framed request.
  Frames Call(uint32_t id, std::string_view message, bool end_stream = true) {
    Frames f(enc_);
    f.Headers(id, RequestFields()).Data(id, Framed(message), end_stream);
    return f;
  }

  static void ExpectTrailers(const OutFrame& f, uint32_t id, const Fields& fields) {
    EXPECT_EQ(f.type, FrameType::kHeaders);
    EXPECT_EQ(f.stream, id);
    EXPECT_EQ(f.flags, flags::kEndStream | flags::kEndHeaders);
    EXPECT_EQ(f.fields, fields);
  }
  static void ExpectRst(const OutFrame& f, uint32_t id, ErrorCode code) {
    EXPECT_EQ(f.type, FrameType::kRstStream);
    EXPECT_EQ(f.stream, id);
    EXPECT_EQ(f.payload, U32(static_cast<uint32_t>(code)));
  }
  static void ExpectGoAway(const OutFrame& f, uint32_t last, ErrorCode code) {
    ASSERT_EQ(f.type, FrameType::kGoAway);
    ASSERT_GE(f.payload.size(), 8u);
    EXPECT_EQ(f.payload.substr(0, 8), U32(last) + U32(static_cast<uint32_t>(code)));
  }
  // Trailers-only answer of a failed call.
  static Fields StatusFields(int code, std::string message, std::string http = "200",
                             std::string content_type = "application/grpc") {
    return {{":status", http},
            {"content-type", content_type},
            {"grpc-status", std::to_string(code)},
            {"grpc-message", message}};
  }

  // Starts over, with a new connection and other options (before
  // Handshake()).
  void Reopen(const ConnectionOptions& options) {
    options_ = options;
    // Checks that read the clock as they run see the test's time.
    options_.clock = [] { return *current_; };
    conn_ = std::make_unique<Connection>(handler_, options_);
    enc_.Reset();
    reader_.Reset();
  }
  // A request message split into frames of at most 16384 bytes.
  Frames LargeRequest(uint32_t id, size_t message_bytes, size_t send_bytes) {
    const std::string framed = Framed(std::string(message_bytes, 'm'));
    Frames f(enc_);
    f.Headers(id, RequestFields());
    for (size_t at = 0; at < send_bytes; at += 16384) {
      const size_t n = std::min<size_t>(16384, send_bytes - at);
      f.Data(id, std::string_view(framed).substr(at, n), at + n == framed.size());
    }
    return f;
  }

  static inline const Clock::time_point* current_ = nullptr;
  FakeHandler handler_;
  ConnectionOptions options_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  ClientEncoder enc_;
  FrameReader reader_;
  std::unique_ptr<Connection> conn_;
};

// ---------------------------------------------------------------- handshake

TEST_F(ConnectionTest, HandshakeWholeAndByteByByte) {
  conn_->Start(now_);
  Frames f(enc_);
  f.Preface().Settings({{SettingId::kMaxFrameSize, 16384}});
  for (char c : f.bytes()) Send(std::string_view(&c, 1));
  const auto out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::kSettings);
  EXPECT_EQ(out[0].flags, 0);
  EXPECT_EQ(Hex(out[0].payload), "00 05 00 00 40 00");
  EXPECT_EQ(out[1].type, FrameType::kSettings);
  EXPECT_EQ(out[1].flags, flags::kAck);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
  EXPECT_TRUE(conn_->WantRead());
}

TEST_F(ConnectionTest, FailedHandshakeSendsOnlyOurSettings) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  ClientEncoder enc;
  const Case cases[] = {
      {"wrong preface", "PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n"},
      {"http/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"first frame PING", Frames(enc).Preface().Ping("12345678").bytes()},
      {"first frame SETTINGS ACK", Frames(enc).Preface().SettingsAck().bytes()},
      {"first frame HEADERS", Frames(enc).Preface().Headers(1, RequestFields()).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHandler handler;
    Connection conn(handler, options_);
    conn.Start(now_);
    conn.Receive({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}, now_);
    while (conn.InputPending()) conn.ResumeInput(now_);
    EXPECT_EQ(conn.ShouldClose(), Connection::CloseMode::kAfterFlush);
    const auto out = reader_.Parse(conn.Output());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, FrameType::kSettings);
    EXPECT_EQ(out[0].flags, 0);
    EXPECT_EQ(handler.routes, 0);
  }
}

TEST_F(ConnectionTest, LatePrefaceClosesAtTheHandshakeDeadline) {
  options_.handshake_timeout = 5s;
  conn_ = std::make_unique<Connection>(handler_, options_);
  conn_->Start(now_);
  Send(std::string_view(kClientPreface).substr(0, 10));
  ASSERT_EQ(conn_->NextTimer(), now_ + 5s);
  conn_->OnTimer(now_ + 4s);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
  conn_->OnTimer(now_ + 5s);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kAfterFlush);
  const auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FrameType::kSettings);
}

// ---------------------------------------------------------------- one call

TEST_F(ConnectionTest, UnaryCallExactReplyFrames) {
  struct Case {
    const char* name;
    std::string request;
    std::string framed_reply_hex;
  };
  const Case cases[] = {
      {"empty name", HelloRequest(""), "00 00 00 00 08 0A 06 48 65 6C 6C 6F 20"},
      {"abc", HelloRequest("abc"), "00 00 00 00 0B 0A 09 48 65 6C 6C 6F 20 61 62 63"},
  };
  uint32_t id = 1;
  Handshake();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(Call(id, c.request));
    const auto out = Take();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].type, FrameType::kHeaders);
    EXPECT_EQ(out[0].stream, id);
    EXPECT_EQ(out[0].flags, flags::kEndHeaders);
    EXPECT_EQ(out[0].fields, (Fields{{":status", "200"}, {"content-type", "application/grpc"}}));
    EXPECT_EQ(out[1].type, FrameType::kData);
    EXPECT_EQ(out[1].stream, id);
    EXPECT_EQ(out[1].flags, 0);
    EXPECT_EQ(Hex(out[1].payload), c.framed_reply_hex);
    ExpectTrailers(out[2], id, {{"grpc-status", "0"}, {"grpc-message", ""}});
    EXPECT_EQ(handler_.last_request, c.request);
    id += 2;
  }
  // The response header blocks are indexed: later calls' blocks are short.
  Send(Call(id, ""));
  const auto out = Take();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_LE(out[0].payload.size(), 2u);
  EXPECT_LE(out[2].payload.size(), 2u);
}

TEST_F(ConnectionTest, ResetFollowsTrailersOnlyWhenThePeerHadNotEnded) {
  Handshake();
  Send(Call(1, HelloRequest("x"), /*end_stream=*/false));
  auto out = Take();
  ASSERT_EQ(out.size(), 4u);
  ExpectTrailers(out[2], 1, {{"grpc-status", "0"}, {"grpc-message", ""}});
  ExpectRst(out[3], 1, ErrorCode::kNoError);
  // The peer's END_STREAM that arrives later is dropped quietly.
  Send(Frames(enc_).Data(1, "", true));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
}

TEST_F(ConnectionTest, ContentSubtypeIsEchoed) {
  Handshake();
  Frames f(enc_);
  f.Headers(1, RequestFields(std::string(kPath), "application/grpc+proto")).Data(1, Framed(""), true);
  f.Headers(3, RequestFields(std::string(kPath), "application/grpc;json")).Data(3, Framed(""), true);
  Send(f);
  const auto out = Take();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_THAT(out[0].fields[1], Pair("content-type", "application/grpc+proto"));
  EXPECT_THAT(out[3].fields[1], Pair("content-type", "application/grpc+json"));
}

TEST_F(ConnectionTest, WholeExchangeFedByteByByteGivesTheSameOutput) {
  const auto run = [&](size_t piece) {
    FakeHandler handler;
    Connection conn(handler, options_);
    ClientEncoder enc;
    FrameReader reader;
    conn.Start(now_);
    Frames f(enc);
    std::string big(40000, 'b');
    handler.fixed_reply = "r";
    f.Preface().Settings().Headers(1, RequestFields()).Data(1, "\0\0\0"s);
    f.Data(1, "\x9c\x40"s + big.substr(0, 100));
    for (size_t at = 100; at < big.size(); at += 9990) f.Data(1, big.substr(at, 9990), at + 9990 >= big.size());
    f.Headers(3, RequestFields()).Data(3, Framed("abc"), true);
    const std::string& b = f.bytes();
    for (size_t at = 0; at < b.size(); at += piece) {
      const auto n = std::min(piece, b.size() - at);
      conn.Receive({reinterpret_cast<const uint8_t*>(b.data()) + at, n}, now_);
      while (conn.InputPending()) conn.ResumeInput(now_);
    }
    EXPECT_EQ(handler.invokes, 2);
    EXPECT_EQ(handler.last_request, "abc");
    const auto out = conn.Output();
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  };
  const std::string whole = run(1 << 30);
  EXPECT_EQ(run(1), whole);
  EXPECT_EQ(run(7), whole);
  EXPECT_EQ(run(16393), whole);
}

// ---------------------------------------------------------------- framing of the reply

TEST_F(ConnectionTest, ReplyOfExactly16384BytesTakesOneDataFrame) {
  Handshake();
  for (size_t framed : {size_t{16384}, size_t{16385}}) {
    SCOPED_TRACE(framed);
    handler_.fixed_reply = std::string(framed - 5, 'r');
    const uint32_t id = framed == 16384 ? 1 : 3;
    Send(Call(id, ""));
    const auto out = Take();
    std::vector<size_t> data_sizes;
    for (const auto& f : out) {
      if (f.type == FrameType::kData) data_sizes.push_back(f.payload.size());
    }
    if (framed == 16384) {
      EXPECT_THAT(data_sizes, ElementsAre(16384));
    } else {
      EXPECT_THAT(data_sizes, ElementsAre(16384, 1));
    }
    ExpectTrailers(out.back(), id, {{"grpc-status", "0"}, {"grpc-message", ""}});
  }
}

// ---------------------------------------------------------------- request message

TEST_F(ConnectionTest, RequestAcrossManyDataFramesAndTheSizeLimit) {
  Handshake();
  // Exactly the limit is taken; the peer keeps within our windows because
  // we give them back as we go.
  const std::string body(4194304, 'm');
  const std::string framed = Framed(body);
  Frames f(enc_);
  f.Headers(1, RequestFields());
  for (size_t at = 0; at < framed.size(); at += 16384) {
    f.Data(1, std::string_view(framed).substr(at, 16384), at + 16384 >= framed.size());
  }
  handler_.fixed_reply = "ok";
  Send(f);
  EXPECT_EQ(handler_.invokes, 1);
  EXPECT_EQ(handler_.last_request.size(), body.size());
  auto out = Take();
  int conn_updates = 0;
  for (const auto& o : out) conn_updates += o.type == FrameType::kWindowUpdate && o.stream == 0;
  EXPECT_GT(conn_updates, 0);
  ExpectTrailers(out.back(), 1, {{"grpc-status", "0"}, {"grpc-message", ""}});

  // One byte more is refused as soon as the prefix is in.
  Send(Frames(enc_).Headers(3, RequestFields()).Data(3, "\0"s + U32(4194305)));
  out = Take();
  ASSERT_EQ(out.size(), 2u);
  ExpectTrailers(out[0], 3, StatusFields(8, "grpc: received message larger than max (4194305 vs. 4194304)"));
  ExpectRst(out[1], 3, ErrorCode::kNoError);
  EXPECT_EQ(handler_.invokes, 1);
}

TEST_F(ConnectionTest, CallFailuresBeforeTheHandlerRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> data;  // DATA payloads; the last ends the stream
    bool headers_end_stream;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"END_STREAM on HEADERS", {}, true, 2, "EOF"},
      {"empty DATA ends", {""}, false, 2, "EOF"},
      {"inside the prefix", {"\0\0"s}, false, 2, "unexpected EOF"},
      {"inside the body", {"\0\0\0\0\x05"s, "ab"}, false, 2, "unexpected EOF"},
      {"compressed flag", {Framed("a", 1)}, false, 13, "grpc: compressed flag set with identity or empty encoding"},
      {"flag 2", {Framed("a", 2)}, false, 13, "grpc: received unexpected payload format 2"},
      {"flag 255", {Framed("", 255)}, false, 13, "grpc: received unexpected payload format 255"},
  };
  Handshake();
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f(enc_);
    f.Headers(id, RequestFields(), c.headers_end_stream);
    for (size_t i = 0; i < c.data.size(); ++i) f.Data(id, c.data[i], i + 1 == c.data.size());
    Send(f);
    const auto out = Take();
    ASSERT_EQ(out.size(), 1u);  // the peer has ended: no RST_STREAM
    ExpectTrailers(out[0], id, StatusFields(c.code, c.message));
    id += 2;
  }
  EXPECT_EQ(handler_.invokes, 0);
}

TEST_F(ConnectionTest, RouteRejectionAndRequestEncoding) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> encoding;
    int code;  // 0: the call runs
    std::string message;
  };
  const Case cases[] = {
      {"unknown path", "/x.Y/Z", std::nullopt, 12, "unknown service /x.Y/Z"},
      {"gzip", std::string(kPath), "gzip", 12, "grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
      {"identity", std::string(kPath), "identity", 0, ""},
      {"empty", std::string(kPath), "", 0, ""},
  };
  Handshake();
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields = RequestFields(c.path);
    if (c.encoding) fields.emplace_back("grpc-encoding", *c.encoding);
    Send(Frames(enc_).Headers(id, fields));
    auto out = Take();
    if (c.code != 0) {
      ASSERT_EQ(out.size(), 2u);
      ExpectTrailers(out[0], id, StatusFields(c.code, c.message));
      ExpectRst(out[1], id, ErrorCode::kNoError);
    } else {
      EXPECT_TRUE(out.empty());
      Send(Frames(enc_).Data(id, Framed(""), true));
      out = Take();
      ASSERT_EQ(out.size(), 3u);
    }
    id += 2;
  }
}

TEST_F(ConnectionTest, HandlerStatusIsSentAsTrailersOnlyPercentEncoded) {
  Handshake();
  handler_.status = {StatusCode::Internal, "grpc: error unmarshalling request: bad 100%\n"};
  Send(Call(1, "\xff"));
  const auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  ExpectTrailers(out[0], 1, StatusFields(13, "grpc: error unmarshalling request: bad 100%25%0A"));
}

TEST_F(ConnectionTest, DeadlineWhileWaitingForTheMessage) {
  Handshake();
  Fields fields = RequestFields();
  fields.emplace_back("grpc-timeout", "2S");
  Send(Frames(enc_).Headers(1, fields).Data(1, "\0\0"s));
  EXPECT_TRUE(Take().empty());
  ASSERT_TRUE(conn_->NextTimer().has_value());
  EXPECT_EQ(*conn_->NextTimer(), now_ + 2s);
  conn_->OnTimer(now_ + 1s);
  EXPECT_TRUE(Take().empty());
  conn_->OnTimer(now_ + 2s);
  const auto out = Take();
  ASSERT_EQ(out.size(), 2u);
  ExpectTrailers(out[0], 1, StatusFields(4, "context deadline exceeded"));
  ExpectRst(out[1], 1, ErrorCode::kNoError);
  EXPECT_EQ(handler_.invokes, 0);
}

// The rest of the message arrives after the deadline has passed but before
// the timer ran: the call still ends with the deadline, not with a reply.
TEST_F(ConnectionTest, MessageCompletedAfterTheDeadlineIsNotRun) {
  Handshake();
  Fields fields = RequestFields();
  fields.emplace_back("grpc-timeout", "2S");
  Send(Frames(enc_).Headers(1, fields).Data(1, "\0\0"s));
  EXPECT_TRUE(Take().empty());
  now_ += 3s;
  Send(Frames(enc_).Data(1, "\0\0\0"s, true));
  const auto out = Take();
  ASSERT_FALSE(out.empty());
  ExpectTrailers(out[0], 1, StatusFields(4, "context deadline exceeded"));
  EXPECT_EQ(handler_.invokes, 0);
}

// ---------------------------------------------------------------- header failures

TEST_F(ConnectionTest, RequestHeaderFailuresOnTheWire) {
  struct Case {
    const char* name;
    Fields fields;
    bool end_stream;
    std::vector<std::string> expect;  // "status/code/message" for HEADERS, "RST <code>"
  };
  Fields upper = RequestFields();
  upper.emplace_back("X-Upper", "v");
  Fields conn_field = RequestFields();
  conn_field.emplace_back("connection", "close");
  Fields get = RequestFields();
  get[0].second = "GET";
  Fields bad_ct = RequestFields(std::string(kPath), "text/plain");
  Fields two_auth = RequestFields();
  two_auth.insert(two_auth.begin() + 4, {":authority", "b"});
  Fields pseudo_late = RequestFields();
  pseudo_late.emplace_back(":path", "/again");
  Fields bad_timeout = RequestFields();
  bad_timeout.emplace_back("grpc-timeout", "xx");
  Fields bad_value = RequestFields();
  bad_value.emplace_back("x", std::string("a\nb"));
  const Case cases[] = {
      {"uppercase name", upper, false, {"RST 1"}},
      {"pseudo after regular", pseudo_late, false, {"RST 1"}},
      {"newline in value", bad_value, false, {"RST 1"}},
      {"connection field", conn_field, false, {"RST 1"}},
      {"two authorities", two_auth, true, {"400/13"}},
      {"bad content type", bad_ct, false, {"415/3", "RST 0"}},
      {"bad timeout", bad_timeout, false, {"400/13", "RST 0"}},
      {"GET", get, true, {"405/13"}},
  };
  Handshake();
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(Frames(enc_).Headers(id, c.fields, c.end_stream));
    const auto out = Take();
    std::vector<std::string> got;
    for (const auto& f : out) {
      EXPECT_EQ(f.stream, id);
      if (f.type == FrameType::kRstStream) {
        got.push_back("RST " + std::to_string(static_cast<uint8_t>(f.payload[3])));
      } else if (f.type == FrameType::kHeaders) {
        EXPECT_EQ(f.flags, flags::kEndStream | flags::kEndHeaders);
        ASSERT_EQ(f.fields.size(), 4u);
        EXPECT_THAT(f.fields[1], Pair("content-type", "application/grpc"));
        got.push_back(f.fields[0].second + "/" + f.fields[2].second);
      }
    }
    EXPECT_EQ(got, c.expect);
    id += 2;
  }
  EXPECT_EQ(handler_.routes, 0);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
  // The connection still serves.
  Send(Call(id, ""));
  EXPECT_EQ(Take().size(), 3u);
}

TEST_F(ConnectionTest, OversizedHeaderListIsResetAlone) {
  Handshake();
  // 17 fields of 1 MiB each: over the 16777216-byte list limit, sent as
  // HEADERS + CONTINUATION frames.
  Fields fields = RequestFields();
  for (int i = 0; i < 17; ++i) fields.emplace_back("x-big-" + std::to_string(i), std::string(1 << 20, 'v'));
  const std::string block = enc_.Encode(fields);
  Frames f(enc_);
  for (size_t at = 0; at < block.size(); at += 16384) {
    const bool last = at + 16384 >= block.size();
    f.Raw(at == 0 ? FrameType::kHeaders : FrameType::kContinuation, last ? flags::kEndHeaders : 0, 1,
          std::string_view(block).substr(at, 16384));
  }
  Send(f);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  ExpectRst(out[0], 1, ErrorCode::kFrameSizeError);
  Send(Call(3, ""));
  EXPECT_EQ(Take().size(), 3u);
}

// ---------------------------------------------------------------- connection errors

TEST_F(ConnectionTest, ConnectionErrorsSendGoAway) {
  struct Case {
    const char* name;
    std::function<void(Frames&)> frames;
    uint32_t last;
    ErrorCode code;
  };
  const Case cases[] = {
      {"even stream id", [](Frames& f) { f.Headers(2, RequestFields()); }, 0, ErrorCode::kProtocolError},
      {"stream id not above the highest",
       [](Frames& f) { f.Headers(5, RequestFields(), true).Headers(3, RequestFields()); }, 5,
       ErrorCode::kProtocolError},
      {"PING inside a header block",
       [](Frames& f) {
         f.Raw(FrameType::kHeaders, 0, 1, f.encoder().Encode(RequestFields())).Ping("12345678");
       },
       1, ErrorCode::kProtocolError},
      {"CONTINUATION on another stream",
       [](Frames& f) {
         f.Raw(FrameType::kHeaders, 0, 1, f.encoder().Encode(RequestFields()))
             .Raw(FrameType::kContinuation, flags::kEndHeaders, 3, "");
       },
       1, ErrorCode::kProtocolError},
      {"CONTINUATION without HEADERS", [](Frames& f) { f.Raw(FrameType::kContinuation, flags::kEndHeaders, 1, ""); },
       0, ErrorCode::kProtocolError},
      {"frame over 16384", [](Frames& f) { f.Raw(FrameType::kData, 0, 1, std::string(16385, 'x')); }, 0,
       ErrorCode::kFrameSizeError},
      {"DATA on an idle stream", [](Frames& f) { f.Data(7, "x"); }, 0, ErrorCode::kProtocolError},
      {"PING of 7 bytes", [](Frames& f) { f.Ping("1234567"); }, 0, ErrorCode::kFrameSizeError},
      {"SETTINGS of 5 bytes", [](Frames& f) { f.Raw(FrameType::kSettings, 0, 0, "12345"); }, 0,
       ErrorCode::kFrameSizeError},
      {"bad MAX_FRAME_SIZE", [](Frames& f) { f.Settings({{SettingId::kMaxFrameSize, 16383}}); }, 0,
       ErrorCode::kProtocolError},
      {"bad INITIAL_WINDOW_SIZE", [](Frames& f) { f.Settings({{SettingId::kInitialWindowSize, 0x80000000}}); }, 0,
       ErrorCode::kFlowControlError},
      {"WINDOW_UPDATE of 0", [](Frames& f) { f.WindowUpdate(0, 0); }, 0, ErrorCode::kProtocolError},
      {"connection window overflow", [](Frames& f) { f.WindowUpdate(0, 0x7fffffff); }, 0,
       ErrorCode::kFlowControlError},
      {"PUSH_PROMISE", [](Frames& f) { f.Raw(FrameType::kPushPromise, 0, 1, "0000"); }, 0,
       ErrorCode::kProtocolError},
      {"bad HPACK", [](Frames& f) { f.Raw(FrameType::kHeaders, flags::kEndHeaders, 1, "\xff\xff\xff\xff\xff\xff"); },
       1, ErrorCode::kCompressionError},
      {"padding past the end", [](Frames& f) {
         f.Headers(1, RequestFields()).Raw(FrameType::kData, flags::kPadded, 1, "\x05" "ab");
       },
       1, ErrorCode::kProtocolError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHandler handler;
    ClientEncoder enc;
    FrameReader reader;
    Connection conn(handler, options_);
    conn.Start(now_);
    Frames f(enc);
    f.Preface().Settings();
    c.frames(f);
    conn.Receive({reinterpret_cast<const uint8_t*>(f.bytes().data()), f.bytes().size()}, now_);
    while (conn.InputPending()) conn.ResumeInput(now_);
    const auto out = reader.Parse(conn.Output());
    ASSERT_FALSE(out.empty());
    ExpectGoAway(out.back(), c.last, c.code);
    EXPECT_EQ(conn.ShouldClose(), Connection::CloseMode::kAfterFlush);
    EXPECT_FALSE(conn.WantRead());
  }
}

TEST_F(ConnectionTest, UnknownFramesAndPriorityAreIgnored) {
  Handshake();
  Frames f(enc_);
  f.Raw(static_cast<FrameType>(0xbb), 0xff, 1, "whatever").Raw(FrameType::kPriority, 0, 9, "\0\0\0\x01\x10"s);
  f.Headers(1, RequestFields()).Data(1, Framed(""), true);
  Send(f);
  EXPECT_EQ(Take().size(), 3u);
}

TEST_F(ConnectionTest, PaddedAndContinuedRequest) {
  Handshake();
  const std::string block = enc_.Encode(RequestFields());
  Frames f(enc_);
  // HEADERS padded with priority, the block split into three frames.
  f.Raw(FrameType::kHeaders, flags::kPadded | flags::kPriority, 1,
        "\x03" "\0\0\0\0\x10"s + block.substr(0, 3) + "pad");
  f.Raw(FrameType::kContinuation, 0, 1, block.substr(3, 5));
  f.Raw(FrameType::kContinuation, flags::kEndHeaders, 1, block.substr(8));
  f.Raw(FrameType::kData, flags::kPadded | flags::kEndStream, 1, "\x02"s + Framed(HelloRequest("p")) + "xx");
  Send(f);
  const auto out = Take();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].payload.substr(5), "\x0a\x07Hello p");
}

// ---------------------------------------------------------------- flow control

TEST_F(ConnectionTest, ReplyWaitsForThePeersWindows) {
  Frames settings(enc_);
  settings.Settings({{SettingId::kInitialWindowSize, 10}});
  Handshake(std::move(settings));
  handler_.fixed_reply = std::string(30, 'r');  // 35 bytes framed
  Send(Call(1, ""));
  auto out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::kHeaders);
  EXPECT_EQ(out[1].type, FrameType::kData);
  EXPECT_EQ(out[1].payload.size(), 10u);
  // A larger initial window opens the stream further (RFC 9113 §6.9.2).
  Send(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 30}}));
  out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::kSettings);
  EXPECT_EQ(out[1].payload.size(), 20u);
  Send(Frames(enc_).WindowUpdate(1, 100));
  out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload.size(), 5u);
  ExpectTrailers(out[1], 1, {{"grpc-status", "0"}, {"grpc-message", ""}});
}

TEST_F(ConnectionTest, ConnectionWindowIsSharedAndResumedInOrder) {
  Handshake();
  handler_.fixed_reply = std::string(40000 - 5, 'r');
  Send(Call(1, ""));
  Send(Call(3, ""));
  auto out = Take();
  size_t sent = 0;
  for (const auto& f : out) sent += f.type == FrameType::kData ? f.payload.size() : 0;
  EXPECT_EQ(sent, 65535u);  // the connection window is used up
  Send(Frames(enc_).WindowUpdate(0, 20000));
  out = Take();
  sent = 0;
  for (const auto& f : out) {
    if (f.type == FrameType::kData) {
      EXPECT_EQ(f.stream, 3u);
      sent += f.payload.size();
    }
  }
  EXPECT_EQ(sent, 14465u);  // stream 3 is done, its stream window allowed it
  ExpectTrailers(out.back(), 3, {{"grpc-status", "0"}, {"grpc-message", ""}});
}

TEST_F(ConnectionTest, StreamWindowOverflowResetsTheStream) {
  Handshake();
  Send(Frames(enc_).Headers(1, RequestFields()).WindowUpdate(1, 0x7fffffff));
  const auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  ExpectRst(out[0], 1, ErrorCode::kFlowControlError);
}

TEST_F(ConnectionTest, WindowsGrowFromTheBandwidthEstimate) {
  Handshake();
  const std::string bdp_payload(BdpEstimator::kBdpPingPayload.begin(), BdpEstimator::kBdpPingPayload.end());
  Frames f(enc_);
  f.Headers(1, RequestFields()).Data(1, "\0"s + U32(200000));
  for (int i = 0; i < 3; ++i) f.Data(1, std::string(16384, 'm'));
  Send(f);
  auto out = Take(/*with_bdp_pings=*/true);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].type, FrameType::kPing);
  EXPECT_EQ(out[0].payload, bdp_payload);
  // The estimation PING's ACK is not answered and is no ping strike; the
  // sample (about 49 KB in one round trip) grows both windows.
  now_ += 10ms;
  Send(Frames(enc_).Ping(bdp_payload, /*ack=*/true));
  out = Take(true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::kSettings);
  ASSERT_EQ(out[0].payload.size(), 6u);
  EXPECT_EQ(out[0].payload.substr(0, 2), "\0\x04"s);
  const uint32_t window = ReadU32(reinterpret_cast<const uint8_t*>(out[0].payload.data()) + 2);
  EXPECT_GT(window, 65535u);
  EXPECT_EQ(out[1].type, FrameType::kWindowUpdate);
  EXPECT_EQ(out[1].stream, 0u);
  EXPECT_EQ(out[1].payload, U32(window - 65535));
}

// ---------------------------------------------------------------- pings and keepalive

TEST_F(ConnectionTest, PingsAreAnsweredAndTooManyEndTheConnection) {
  Handshake();
  for (int i = 0; i < 3; ++i) {
    Send(Frames(enc_).Ping("abcdefgh"));
    const auto out = Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, FrameType::kPing);
    EXPECT_EQ(out[0].flags, flags::kAck);
    EXPECT_EQ(out[0].payload, "abcdefgh");
  }
  // A response between PINGs clears the strikes; then the third strike
  // ends the connection.
  Send(Call(1, ""));
  Take();
  for (int i = 0; i < 3; ++i) {
    Send(Frames(enc_).Ping("abcdefgh"));
    Take();
  }
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
  Send(Frames(enc_).Ping("abcdefgh"));
  const auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  ExpectGoAway(out[0], 1, ErrorCode::kEnhanceYourCalm);
  EXPECT_EQ(out[0].payload.substr(8), "too_many_pings");
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kAfterFlush);
}

TEST_F(ConnectionTest, RefusedRequestsDoNotClearPingStrikes) {
  Handshake();
  Fields get = RequestFields();
  get[0].second = "GET";
  Send(Frames(enc_).Ping("abcdefgh").Ping("abcdefgh").Headers(1, get, true).Ping("abcdefgh").Ping("abcdefgh"));
  const auto out = Take();
  ExpectGoAway(out.back(), 1, ErrorCode::kEnhanceYourCalm);
}

TEST_F(ConnectionTest, KeepalivePingAndCloseWhenUnanswered) {
  Handshake();
  EXPECT_EQ(conn_->NextTimer(), now_ + 2h);
  conn_->OnTimer(now_ + 2h);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FrameType::kPing);
  EXPECT_EQ(out[0].flags, 0);
  EXPECT_EQ(out[0].payload, std::string(8, '\0'));
  EXPECT_EQ(conn_->NextTimer(), now_ + 2h + 20s);
  // An answer puts the idle clock back.
  now_ += 2h + 5s;
  Send(Frames(enc_).Ping(std::string(8, '\0'), true));
  EXPECT_EQ(conn_->NextTimer(), now_ + 2h);
  conn_->OnTimer(now_ + 2h);
  Take();
  conn_->OnTimer(now_ + 2h + 20s);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNow);
  EXPECT_TRUE(Take().empty());  // no GOAWAY
}

// ---------------------------------------------------------------- peer's end

TEST_F(ConnectionTest, PeerResetLeavesNothingBehind) {
  Handshake();
  Frames f(enc_);
  for (uint32_t id = 1; id < 2001; id += 2) f.Headers(id, RequestFields()).RstStream(id, ErrorCode::kCancel);
  Send(f);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(handler_.invokes, 0);
  EXPECT_EQ(conn_->NextTimer(), now_ + 2h);
  Send(Call(2001, ""));
  EXPECT_EQ(Take().size(), 3u);
}

TEST_F(ConnectionTest, PeerGoAwayFinishesOpenStreamsThenCloses) {
  Handshake();
  Send(Frames(enc_).Headers(1, RequestFields()).GoAway(0, ErrorCode::kNoError).Headers(3, RequestFields(), true));
  EXPECT_TRUE(Take().empty());  // stream 3 came after GOAWAY: not taken
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
  Send(Frames(enc_).Data(1, Framed(""), true));
  EXPECT_EQ(Take().size(), 3u);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kAfterFlush);
}

TEST_F(ConnectionTest, PeerEofCloses) {
  Handshake();
  conn_->ReceiveEof(now_);
  EXPECT_NE(conn_->ShouldClose(), Connection::CloseMode::kNone);
}

// ---------------------------------------------------------------- bounded memory

TEST_F(ConnectionTest, StopsReadingWhileTheOutputBacklogIsLarge) {
  Handshake();
  Frames f(enc_);
  // SETTINGS that change something each time: frames that change nothing
  // are cut short as abuse, which is not what this test is about.
  for (int i = 0; i < 40000; ++i) f.Settings({{SettingId::kInitialWindowSize, 65535u + (i % 2)}});
  Send(f);
  EXPECT_FALSE(conn_->WantRead());
  conn_->ConsumeOutput(conn_->Output().size());
  EXPECT_TRUE(conn_->WantRead());
}

// A peer that holds the budget: new streams are refused, and so is a message
// that does not fit; the streams already admitted finish, and once they have,
// new streams are taken again.
TEST_F(ConnectionTest, OverBudgetNewStreamsAndMessagesAreRefused) {
  ConnectionOptions options;
  options.memory_budget = 1 << 20;
  Reopen(options);
  Handshake();
  // Two messages of 400 KiB each, their last frame held back: 800 KiB held.
  const size_t kMessage = 400 * 1024;
  Send(LargeRequest(1, kMessage, kMessage));
  Send(LargeRequest(3, kMessage, kMessage));
  Take();
  EXPECT_EQ(handler_.invokes, 0);
  // A third message of that size does not fit: refused when it begins, and
  // what follows for it is dropped.
  Send(LargeRequest(5, kMessage, 32768));
  auto out = Take();
  const auto rst = std::find_if(out.begin(), out.end(), [](const OutFrame& f) { return f.type == FrameType::kRstStream; });
  ASSERT_NE(rst, out.end());
  ExpectRst(*rst, 5, ErrorCode::kRefusedStream);
  // A small call still fits beside them.
  Send(Call(7, "small"));
  out = Take();
  ASSERT_EQ(out.size(), 3u);
  ExpectTrailers(out[2], 7, {{"grpc-status", "0"}, {"grpc-message", ""}});
  // The admitted messages complete.
  const std::string rest = Framed(std::string(kMessage, 'm')).substr(kMessage);
  Send(Frames(enc_).Data(1, rest, true).Data(3, rest, true));
  EXPECT_EQ(handler_.invokes, 3);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
}

// Held replies count: a peer that grants no window and keeps calling gets
// its new streams refused once the replies it does not take fill the budget.
TEST_F(ConnectionTest, RepliesHeldByFlowControlCountAgainstTheBudget) {
  ConnectionOptions options;
  options.memory_budget = 256 * 1024;
  Reopen(options);
  Handshake(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 0}}));
  handler_.fixed_reply = std::string(15000, 'r');
  uint32_t id = 1;
  int refused = 0;
  for (int i = 0; i < 40 && refused == 0; ++i, id += 2) {
    Send(Call(id, "x"));
    for (const OutFrame& f : Take()) refused += f.type == FrameType::kRstStream;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_GT(handler_.invokes, 10);
  EXPECT_LE(conn_->PeakMemoryHeld(), options.memory_budget + 64 * 1024);
}

// A header block that arrives over budget is decoded (the dynamic table
// stays in step with the peer) but refused; the next request, which refers to
// the table entries that block added, is understood.
TEST_F(ConnectionTest, HeaderBlockOverBudgetIsRefusedAndHpackStaysInStep) {
  ConnectionOptions options;
  options.memory_budget = 256 * 1024;
  Reopen(options);
  Handshake();
  // A message admitted whole fills the budget but for a few hundred bytes.
  Send(LargeRequest(1, options.memory_budget - 400, 16384 * 2));
  Take();
  Fields fields = RequestFields();
  fields.push_back({"x-extra", std::string(2000, 'e')});
  fields.push_back({"grpc-timeout", "1H"});
  Send(Frames(enc_).Headers(3, fields, true));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  ExpectRst(out[0], 3, ErrorCode::kRefusedStream);
  Send(Frames(enc_).RstStream(1, ErrorCode::kCancel));
  Take();
  Send(Frames(enc_).Headers(5, fields).Data(5, Framed(HelloRequest("again")), true));
  out = Take();
  ASSERT_EQ(out.size(), 3u);
  ExpectTrailers(out[2], 5, {{"grpc-status", "0"}, {"grpc-message", ""}});
}

// The process budget is shared by every connection: past three quarters of
// it, the connections holding the most are refused first; past it, all are;
// and a connection gives back what it drew when it ends.
TEST_F(ConnectionTest, ProcessBudgetPushesBackTheLargestHoldersFirst) {
  ProcessMemoryBudget process(8 << 20);
  ConnectionOptions options;
  options.process_budget = &process;
  Reopen(options);
  Handshake();
  // Does `conn` refuse a message of 1 MiB on stream `id`?
  const auto refuses = [this](Connection& conn, ClientEncoder& enc, uint32_t id) {
    const std::string framed = Framed(std::string(1 << 20, 'm'));
    Frames f(enc);
    f.Headers(id, RequestFields()).Data(id, std::string_view(framed).substr(0, 16384));
    conn.Receive({reinterpret_cast<const uint8_t*>(f.bytes().data()), f.bytes().size()}, now_);
    const auto frames = FrameReader().Parse(conn.Output());
    conn.ConsumeOutput(conn.Output().size());
    return std::any_of(frames.begin(), frames.end(), [&](const OutFrame& out) {
      return out.type == FrameType::kRstStream && out.stream == id &&
             out.payload == U32(static_cast<uint32_t>(ErrorCode::kRefusedStream));
    });
  };
  uint32_t id = 1;
  while (!refuses(*conn_, enc_, id)) id += 2;
  EXPECT_GE(process.used(), 6u << 20);
  EXPECT_LE(process.used(), 8u << 20);

  // A second connection that holds little is still served...
  FakeHandler other_handler;
  Connection other(other_handler, options);
  ClientEncoder other_enc;
  other.Start(now_);
  const std::string hello = Frames(other_enc).Preface().Settings().bytes();
  other.Receive({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, now_);
  EXPECT_FALSE(refuses(other, other_enc, 1));
  // ... until the process budget is spent.
  uint32_t other_id = 3;
  while (!refuses(other, other_enc, other_id)) other_id += 2;
  EXPECT_LE(process.used(), (8u << 20) + 2 * ProcessMemoryBudget::kGrant);

  // What the first connection drew goes back when it ends.
  conn_.reset();
  EXPECT_LE(process.used(), 4u << 20);
  EXPECT_FALSE(refuses(other, other_enc, other_id + 2));
}

// The stall rule: holding a stream and making no progress for the stall
// timeout ends the connection; a connection that holds nothing is left to
// keepalive.
TEST_F(ConnectionTest, StalledConnectionIsClosedIdleOneIsNot) {
  Handshake();
  EXPECT_EQ(conn_->NextTimer(), now_ + 2h);
  Send(Frames(enc_).Headers(1, RequestFields()).Data(1, Framed("abc").substr(0, 4)));
  Take();
  EXPECT_EQ(conn_->NextTimer(), now_ + 60s);
  now_ += 59s;
  conn_->OnTimer(now_);
  EXPECT_TRUE(Take().empty());
  // A finished header block is progress.
  Send(Frames(enc_).Headers(3, RequestFields()));
  EXPECT_EQ(conn_->NextTimer(), now_ + 60s);
  now_ += 60s;
  conn_->OnTimer(now_);
  const auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  ExpectGoAway(out[0], 3, ErrorCode::kEnhanceYourCalm);
  EXPECT_EQ(out[0].payload.substr(8), "stalled");
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kAfterFlush);
}

// ---------------------------------------------------------------- bounded work

// Flow control with many replies waiting: window changes serve the replies
// they unblock, and the RFC's overflow rule still holds.
TEST_F(ConnectionTest, BlockedRepliesFollowWindowChanges) {
  Handshake(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 0}}));
  for (uint32_t id = 1; id <= 9; id += 2) Send(Call(id, "x"));
  auto out = Take();
  ASSERT_EQ(out.size(), 5u);  // response headers only
  // A stream's own window opens: that reply alone goes out.
  Send(Frames(enc_).WindowUpdate(5, 100));
  out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::kData);
  EXPECT_EQ(out[0].stream, 5u);
  // A stream reset while blocked is gone for good.
  Send(Frames(enc_).RstStream(7, ErrorCode::kCancel));
  // Every window opens at once: the three others are served.
  Send(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 100}}));
  out = Take();
  std::vector<uint32_t> served;
  for (const OutFrame& f : out) {
    if (f.type == FrameType::kData) served.push_back(f.stream);
  }
  std::sort(served.begin(), served.end());
  EXPECT_THAT(served, ElementsAre(1u, 3u, 9u));
  // Open streams' windows past 2^31-1 are a connection error.
  Send(Frames(enc_).Headers(11, RequestFields()).WindowUpdate(11, kMaxWindowSize - 100));
  EXPECT_TRUE(Take().empty());
  Send(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 101}}));
  out = Take();
  ASSERT_FALSE(out.empty());
  ExpectGoAway(out.back(), 11, ErrorCode::kFlowControlError);
}

// Once its message is in, a stream's receive window is not given back: a
// peer that goes on sending past it breaks flow control.
TEST_F(ConnectionTest, StreamWindowIsNotRenewedAfterTheMessage) {
  Handshake(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 0}}));
  Send(Call(1, "x", false));
  EXPECT_EQ(Take().size(), 1u);  // response headers; the reply waits for window
  Frames f(enc_);
  const std::string chunk(16384, 'd');
  for (int i = 0; i < 3; ++i) f.Data(1, chunk);
  Send(f);
  for (const OutFrame& out : Take()) EXPECT_NE(out.stream, 1u);
  Send(Frames(enc_).Data(1, chunk));
  const auto out = Take();
  ASSERT_FALSE(out.empty());
  ExpectRst(out.back(), 1, ErrorCode::kFlowControlError);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
}

// The overflow rule reads the windows as they are now: a window that grew
// and has since been spent does not count at its old size.
TEST_F(ConnectionTest, WindowOverflowIsJudgedOnTheWindowsAsTheyAre) {
  Handshake(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 0}}));
  handler_.fixed_reply = std::string(100000, 'r');
  Send(Call(1, "x"));
  Take();
  // The stream's window grows almost to the maximum; the connection window
  // lets 65535 bytes of the reply out, and the stream stays open.
  Send(Frames(enc_).WindowUpdate(1, kMaxWindowSize - 100));
  Take();
  Send(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 1000}}));
  for (const OutFrame& f : Take()) EXPECT_NE(f.type, FrameType::kGoAway);
  EXPECT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
  // What is left of the window still counts.
  Send(Frames(enc_).Settings({{SettingId::kInitialWindowSize, 66000}}));
  const auto out = Take();
  ASSERT_FALSE(out.empty());
  ExpectGoAway(out.back(), 1, ErrorCode::kFlowControlError);
}

// A large input is worked through in bounded turns; the outcome is the same
// as in one go.
TEST_F(ConnectionTest, LargeInputIsServedInTurns) {
  Handshake();
  Frames f(enc_);
  constexpr int kCalls = 3000;
  for (int i = 0; i < kCalls; ++i) f.Headers(2 * i + 1, RequestFields()).Data(2 * i + 1, Framed("n"), true);
  const std::string bytes = f.bytes();
  conn_->Receive({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, now_);
  EXPECT_TRUE(conn_->InputPending());
  EXPECT_FALSE(conn_->WantRead());
  EXPECT_LT(handler_.invokes, kCalls);
  int turns = 1;
  for (; conn_->InputPending(); ++turns) conn_->ResumeInput(now_);
  EXPECT_GT(turns, 2);
  EXPECT_EQ(handler_.invokes, kCalls);
  EXPECT_TRUE(conn_->WantRead() || conn_->Output().size() > 0);
}

// Resets and frames that do nothing: an honest pace goes on for ever, a
// flood ends the connection with ENHANCE_YOUR_CALM.
TEST_F(ConnectionTest, ResetAndEmptyFrameFloodsEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Frames&, uint32_t)> frame;  // one event on stream id
    std::string_view debug;
  };
  const Case cases[] = {
      {"peer resets", [](Frames& f, uint32_t id) { f.Headers(id, RequestFields()).RstStream(id, ErrorCode::kCancel); },
       "too_many_resets"},
      {"forced resets",
       [](Frames& f, uint32_t id) { f.Headers(id, RequestFields()).WindowUpdate(id, 0); },
       "too_many_server_resets"},
      {"empty frames", [](Frames& f, uint32_t) { f.Raw(FrameType::kPriority, 0, 1, std::string(5, '\0')); },
       "too_many_empty_frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen(options_);
    Handshake();
    uint32_t id = 1;
    // 1,000 events a second for a minute: never too many.
    for (int second = 0; second < 60; ++second, now_ += 1s) {
      Frames f(enc_);
      for (int i = 0; i < 1000; ++i, id += 2) c.frame(f, id);
      Send(f);
      Take();
      ASSERT_EQ(conn_->ShouldClose(), Connection::CloseMode::kNone);
    }
    // 100,000 at once: the flood is cut short.
    Frames f(enc_);
    for (int i = 0; i < 100000; ++i, id += 2) c.frame(f, id);
    Send(f);
    const auto out = Take();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back().type, FrameType::kGoAway);
    EXPECT_EQ(out.back().payload.substr(4, 4), U32(static_cast<uint32_t>(ErrorCode::kEnhanceYourCalm)));
    EXPECT_EQ(out.back().payload.substr(8), c.debug);
  }
}

}  // namespace
}  // namespace http2
