#include "server/greeter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/test_call.h"

namespace {

using rpc::testing::CallUnary;

constexpr std::string_view kPath = "/helloworld.Greeter/SayHello";
constexpr size_t kMaxRequest = 4194304;

// The request message carrying `name` in field 1.
std::string Request(std::string_view name) {
  std::string out = "\x0a";
  for (size_t n = name.size(); ; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return out.append(name);
}

class GreeterTest : public ::testing::Test {
 protected:
  GreeterTest() { helloworld::RegisterGreeterServer(rpc_server_, &impl_); }

  std::string Reply(std::string_view request) {
    const rpc::testing::CallResult got = CallUnary(rpc_server_, kPath, request);
    EXPECT_EQ(got.status.code, 0) << got.status.message;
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
  const std::string longest_short(121, 'n');
  EXPECT_EQ(Reply(Request(longest_short)), "\x0a\x7fHello " + longest_short);
  const std::string shortest_long(122, 'n');
  EXPECT_EQ(Reply(Request(shortest_long)), std::string("\x0a\x80\x01") + "Hello " + shortest_long);
}

// The longest name that fits the largest request: a tag byte and four length
// bytes precede it. The reply is 6 bytes longer than the request limit.
TEST_F(GreeterTest, LongestName) {
  const std::string name(kMaxRequest - 5, 'x');
  const std::string request = Request(name);
  ASSERT_EQ(request.size(), kMaxRequest);
  const std::string reply = Reply(request);
  ASSERT_EQ(reply.size(), kMaxRequest + 6);
  const size_t message_len = name.size() + 6;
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
// exactly 16384 bytes.
TEST_F(GreeterTest, FramedReplyOfOneFullFrame) {
  EXPECT_EQ(Reply(Request(std::string(16384 - 14, 'f'))).size() + 5, 16384u);
}

TEST_F(GreeterTest, ConcurrentCallsGetTheirOwnNames) {
  std::vector<std::thread> threads;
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
