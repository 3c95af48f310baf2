/*
 * Tests the Greeter implementation through rpc::Server. It checks exact reply bytes for hand-built
 * requests, the length-varint boundary, the largest request, one full HTTP/2 exchange through a
 * Connection, and concurrent calls. Request writes field 1's tag, the name's length as a varint,
 * then the name. Replies are compared as encoded bytes, so the tests also pin down the codec's
 * output.
 */
#include "server/greeter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http2/connection.h"
#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"
#include "lib/rpc/test_call.h"

namespace {

using rpc::testing::CallUnary;

constexpr std::string_view kPath = "/helloworld.Greeter/SayHello";
// 4194304 is 2^22; LongestName builds a request of exactly this size.
constexpr size_t kMaxRequest = 4194304;

// The request message carrying `name` in field 1.
std::string Request(std::string_view name) {
  std::string out = "\x0a";
  // Each varint byte holds seven bits, low bits first, with the high bit set on every byte but the
  // last: a length of 200 gives 0xc8 then 0x01. The loop always writes at least one byte, so an
  // empty name gets length 0.
  for (size_t n = name.size(); ; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return out.append(name);
}

class GreeterTest : public ::testing::Test {
 protected:
  // impl_ is declared before rpc_server_, so it is built first and destroyed last, outliving the
  // server as greeter.h requires.
  GreeterTest() { helloworld::RegisterGreeterServer(rpc_server_, &impl_); }

  std::string Reply(std::string_view request) {
    const rpc::testing::CallResult got = CallUnary(rpc_server_, kPath, request);
    EXPECT_EQ(got.status.code, rpc::Code::OK) << got.status.message;
    EXPECT_EQ(got.status.message, "");
    return got.reply;
  }

  server impl_;
  rpc::Server rpc_server_;
};

TEST_F(GreeterTest, ReplyBytes) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // Each reply is field 1 holding "Hello " plus the name, with a one-byte length: "Hello abc" is 9
  // bytes, hence 0x09. An empty request decodes as an empty name, a repeated field 1 keeps its
  // last value, and the extra fields after the name are not echoed.
  const Case cases[] = {
      {"empty message", "", "\x0a\x06Hello "},
      {"empty name", Request(""), "\x0a\x06Hello "},
      {"abc", Request("abc"), "\x0a\x09Hello abc"},
      {"two-byte character", Request("\xc3\xa9"), "\x0a\x08Hello \xc3\xa9"},
      {"kept byte for byte", Request(std::string(" a\0\t\x7f ", 6)), std::string("\x0a\x0cHello  a\0\t\x7f ", 14)},
      {"last name wins", Request("first") + Request("second"), "\x0a\x0cHello second"},
      {"unknown fields stay out", Request("x") + "\x10\x05" + "\x1a\x01z", "\x0a\x07Hello x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reply(c.request), c.reply) << c.name;
  }
}

// The message length takes one varint byte up to 127 bytes: names up to 121.
TEST_F(GreeterTest, LengthVarintBoundary) {
  // 121 + 6 = 127, the largest length one varint byte holds; 122 + 6 = 128 needs the two bytes
  // 0x80 0x01.
  const std::string longest_short(121, 'n');
  EXPECT_EQ(Reply(Request(longest_short)), "\x0a\x7fHello " + longest_short);
  const std::string shortest_long(122, 'n');
  EXPECT_EQ(Reply(Request(shortest_long)), std::string("\x0a\x80\x01") + "Hello " + shortest_long);
}

// The longest name that fits the largest request: a tag byte and four length
// bytes precede it. The reply is 6 bytes longer than the request limit.
TEST_F(GreeterTest, LongestName) {
  // The name is 4194299 bytes, which needs a four-byte varint (at least 2^21, below 2^28), so tag,
  // length and name come to exactly kMaxRequest.
  const std::string name(kMaxRequest - 5, 'x');
  const std::string request = Request(name);
  ASSERT_EQ(request.size(), kMaxRequest);
  const std::string reply = Reply(request);
  // The reply adds the 6 bytes of "Hello ", and 4194305 still takes four varint bytes, so the
  // reply is exactly 6 bytes longer.
  ASSERT_EQ(reply.size(), kMaxRequest + 6);
  const size_t message_len = name.size() + 6;
  // The four length bytes go low seven bits first, with the continuation bit on all but the last;
  // message_len >> 21 is below 128, so that byte needs no mask.
  const std::string header = {'\x0a',
                              static_cast<char>((message_len & 0x7f) | 0x80),
                              static_cast<char>(((message_len >> 7) & 0x7f) | 0x80),
                              static_cast<char>(((message_len >> 14) & 0x7f) | 0x80),
                              static_cast<char>(message_len >> 21)};
  EXPECT_EQ(reply.substr(0, 5), header);
  EXPECT_EQ(reply.compare(5, 6, "Hello "), 0);
  EXPECT_EQ(reply.find_first_not_of('x', 11), std::string::npos);
}

// A name 14 bytes short of 16384 makes a framed reply (5 + encoded) of
// exactly 16384 bytes: through the transport, one DATA frame that the
// default frame size just holds, between the response headers and trailers
// that say OK.
TEST_F(GreeterTest, FramedReplyOfOneFullFrame) {
  using http2::FrameType;
  namespace flags = http2::flags;
  // A 16370-byte name gives a 16376-byte reply message, encoded as 1 tag byte + 2 length bytes +
  // 16376 = 16379; with the 5-byte gRPC prefix that is 16384.
  const std::string name(16384 - 14, 'f');
  const std::string request = Request(name);

  // The input is what a client sends: the preface, an empty SETTINGS frame, a HEADERS frame for
  // stream 1, and one DATA frame that ends the stream.
  std::string in(http2::kClientPreface);
  http2::AppendFrame(in, FrameType::kSettings, 0, 0, "");
  http2::HpackEncoder encoder;
  std::string block;
  const http2::HeaderField fields[] = {{":method", "POST"},     {":scheme", "http"},
                                       {":path", kPath},        {":authority", "localhost"},
                                       {"content-type", "application/grpc"}, {"te", "trailers"}};
  encoder.Encode(fields, block);
  http2::AppendFrame(in, FrameType::kHeaders, flags::kEndHeaders, 1, block);
  // The gRPC message prefix is a zero compression-flag byte followed by the message length in four
  // bytes.
  std::string framed_request(1, '\0');
  http2::AppendU32(framed_request, static_cast<uint32_t>(request.size()));
  http2::AppendFrame(in, FrameType::kData, flags::kEndStream, 1, framed_request + request);

  http2::Connection conn(rpc_server_, http2::ConnectionOptions{});
  const auto now = http2::Clock::now();
  conn.Start(now);
  // The response is read from Output right after this Receive, with no further calls, so the whole
  // exchange must be complete by then.
  conn.Receive({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, now);

  // The frames on stream 1, with the trailers' fields decoded.
  struct Frame {
    FrameType type;
    uint8_t flags;
    std::string payload;
  };
  std::vector<Frame> frames;
  const auto out = conn.Output();
  // Walks the output frame by frame and stops when fewer bytes than a frame header remain; frames
  // on other streams, such as connection-level SETTINGS, are skipped.
  for (size_t at = 0; at + http2::kFrameHeaderSize <= out.size();) {
    const http2::FrameHeader h = http2::ParseFrameHeader(out.data() + at);
    const auto* payload = reinterpret_cast<const char*>(out.data()) + at + http2::kFrameHeaderSize;
    if (h.stream_id == 1) frames.push_back({h.type, h.flags, std::string(payload, h.length)});
    at += http2::kFrameHeaderSize + h.length;
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, FrameType::kHeaders);
  EXPECT_EQ(frames[0].flags, flags::kEndHeaders);
  EXPECT_EQ(frames[1].type, FrameType::kData);
  // Flags 0: the DATA frame does not end the stream; the trailers do.
  EXPECT_EQ(frames[1].flags, 0);
  ASSERT_EQ(frames[1].payload.size(), 16384u);
  // The reply message has the request's shape: field 1, "Hello " + name.
  std::string framed_reply(1, '\0');
  http2::AppendU32(framed_reply, 16384 - 5);
  // The reply encodes like a request whose name is "Hello " + name, so Request builds the expected
  // bytes.
  EXPECT_TRUE(frames[1].payload == framed_reply + Request("Hello " + name));
  EXPECT_EQ(frames[2].type, FrameType::kHeaders);
  EXPECT_EQ(frames[2].flags, flags::kEndStream | flags::kEndHeaders);

  // The blocks decode in order: response headers, then the trailers.
  http2::HpackDecoder decoder;
  std::vector<std::pair<std::string, std::string>> decoded;
  // One decoder reads both blocks in order, because HPACK's dynamic table carries entries from one
  // block to the next.
  for (const Frame* f : {&frames[0], &frames[2]}) {
    decoder.BeginBlock(1 << 16);
    const auto on_field = [&](std::string_view n, std::string_view v, http2::FieldSyntax) { decoded.emplace_back(n, v); };
    ASSERT_EQ(decoder.Feed({reinterpret_cast<const uint8_t*>(f->payload.data()), f->payload.size()}, on_field),
              http2::HpackDecoder::Result::kOk);
    ASSERT_EQ(decoder.EndBlock(), http2::HpackDecoder::Result::kOk);
  }
  // On success grpc-message is sent, with an empty value.
  EXPECT_EQ(decoded, (std::vector<std::pair<std::string, std::string>>{{":status", "200"},
                                                                      {"content-type", "application/grpc"},
                                                                      {"grpc-status", "0"},
                                                                      {"grpc-message", ""}}));
}

TEST_F(GreeterTest, ConcurrentCallsGetTheirOwnNames) {
  std::vector<std::thread> threads;
  // Four threads each make 200 calls on the same server and instance, and each must get its own
  // name back: "caller0" is 7 bytes, so its length byte is 6 + 7 = 13.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string name = "caller" + std::to_string(t);
      const std::string want = "\x0a" + std::string(1, static_cast<char>(6 + name.size())) + "Hello " + name;
      for (int i = 0; i < 200; ++i) {
        const auto got = CallUnary(rpc_server_, kPath, Request(name));
        ASSERT_EQ(got.reply, want);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
