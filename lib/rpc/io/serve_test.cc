#include "lib/rpc/io/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/rpc/io/event_loop.h"
#include "lib/rpc/io/serve_test_util.h"

namespace rpc::io {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ pure parts

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecondAndResetsOnSuccess) {
  AcceptBackoff b;
  const std::vector<int> want = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  for (int ms : want) EXPECT_EQ(b.Failed().count(), ms);
  b.Succeeded();
  EXPECT_EQ(b.Failed().count(), 5);
  EXPECT_EQ(b.Failed().count(), 10);
}

TEST(AcceptBackoff, OnlyResourceShortageAndTimeoutAreRetried) {
  const struct {
    int err;
    bool temporary;
  } cases[] = {
      {EMFILE, true},   {ENFILE, true},  {ETIMEDOUT, true}, {ECONNRESET, false},
      {EINVAL, false},  {ENOBUFS, false}, {ENOMEM, false},  {EBADF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryAcceptError(c.err), c.temporary) << strerror(c.err);
}

// ------------------------------------------------------ wire-level client

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum FrameType : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7 };
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// HPACK "literal header field without indexing, new name" (RFC 7541
// §6.2.2), no Huffman coding; every text here is shorter than 127 bytes.
std::string Literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

// A gRPC length-prefixed message: flag 0, 4-byte big-endian length, bytes.
std::string Framed(std::string_view message) {
  std::string framed(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) framed += static_cast<char>(message.size() >> shift);
  framed += message;
  return framed;
}

// The request frames of one SayHello call on `stream` whose message is
// `message` (sent as is).
std::string Call(uint32_t stream, std::string_view message) {
  const std::string block = Literal(":method", "POST") + Literal(":scheme", "http") +
                            Literal(":path", "/helloworld.Greeter/SayHello") + Literal(":authority", "test") +
                            Literal("content-type", "application/grpc") + Literal("te", "trailers");
  return Frame(kHeaders, kEndHeaders, stream, block) + Frame(kData, kEndStream, stream, Framed(message));
}

struct ReadFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// A loopback client that speaks raw frames.
class Client : public testing::Client {
 public:
  using testing::Client::Client;

  bool Handshake() { return Send(std::string(kPreface) + Frame(kSettings, 0, 0, "")); }

  // The next frame, or nothing on EOF or after `timeout`.
  std::optional<ReadFrame> Next(std::chrono::milliseconds timeout = 20s) {
    std::string head;
    if (!ReadExactly(9, head, timeout)) return std::nullopt;
    ReadFrame f;
    const size_t len = (uint8_t(head[0]) << 16) | (uint8_t(head[1]) << 8) | uint8_t(head[2]);
    f.type = uint8_t(head[3]);
    f.flags = uint8_t(head[4]);
    f.stream = ((uint8_t(head[5]) & 0x7f) << 24) | (uint8_t(head[6]) << 16) | (uint8_t(head[7]) << 8) | uint8_t(head[8]);
    if (!ReadExactly(len, f.payload, timeout)) return std::nullopt;
    return f;
  }
  // The next frame of `type`, skipping others.
  std::optional<ReadFrame> NextOf(uint8_t type, std::chrono::milliseconds timeout = 20s) {
    for (;;) {
      auto f = Next(timeout);
      if (!f || f->type == type) return f;
    }
  }
};

// Answers "Hello " followed by the request message's bytes, whatever they
// are, so that a reply shows exactly which request reached the handler. It
// notes which thread ran the last call.
class EchoHandler : public http2::CallHandler {
 public:
  bool Route(const http2::CallInfo&, http2::MethodRef& method, http2::Status&) override {
    method.method = this;
    return true;
  }
  http2::Status Invoke(const http2::MethodRef&, const http2::CallInfo&, std::span<const uint8_t> request,
                       std::string& reply) override {
    last_thread = static_cast<pid_t>(syscall(SYS_gettid));
    reply += "Hello ";
    reply.append(reinterpret_cast<const char*>(request.data()), request.size());
    return {};
  }
  std::atomic<pid_t> last_thread{0};
};

class ServeFixture : public testing::ServingTest {
 protected:
  http2::CallHandler& Handler() override { return handler_; }

  EchoHandler handler_;
};

// The framed reply payload of the echo handler for `message`.
std::string FramedReply(std::string_view message) {
  return Framed("Hello " + std::string(message));
}

TEST_F(ServeFixture, AcceptFailureClosesListenerAndConnectionsAndReturnsItsText) {
  StartServing();
  Client c(port_);
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.NextOf(kSettings));

  EXPECT_EQ(BreakListener(), BrokenListenerText());
  EXPECT_EQ(listener_.fd, -1);
  EXPECT_EQ(fcntl(listener_fd_, F_GETFD), -1);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServeFixture, CallsOnManyConnectionsEachGetTheirOwnReply) {
  StartServing();
  constexpr int kConnections = 12;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->connected());
    // Two calls per connection, both written before anything is read, so
    // the loops' shared read buffer serves many sockets between replies.
    ASSERT_TRUE(clients.back()->Send(std::string(kPreface) + Frame(kSettings, 0, 0, "") +
                                     Call(1, "conn" + std::to_string(i) + "a") +
                                     Call(3, "conn" + std::to_string(i) + "b")));
  }
  for (int i = 0; i < kConnections; ++i) {
    std::vector<std::string> got;
    for (int k = 0; k < 2; ++k) {
      auto f = clients[i]->NextOf(kData);
      ASSERT_TRUE(f) << "connection " << i;
      got.push_back(f->payload);
    }
    EXPECT_EQ(got[0], FramedReply("conn" + std::to_string(i) + "a"));
    EXPECT_EQ(got[1], FramedReply("conn" + std::to_string(i) + "b"));
  }
}

TEST_F(ServeFixture, LargeRequestAndReplyCrossManyReadsAndWrites) {
  StartServing();
  Client c(port_);
  ASSERT_TRUE(c.Handshake());
  // 60000 bytes fit the initial flow-control windows (65535) both ways.
  std::string name(60000, 'x');
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
  std::string frames;
  const std::string framed = Framed(name);
  const std::string block = Literal(":method", "POST") + Literal(":scheme", "http") +
                            Literal(":path", "/helloworld.Greeter/SayHello") + Literal(":authority", "test") +
                            Literal("content-type", "application/grpc");
  frames += Frame(kHeaders, kEndHeaders, 1, block);
  for (size_t at = 0; at < framed.size(); at += 16384) {
    const bool last = at + 16384 >= framed.size();
    frames += Frame(kData, last ? kEndStream : 0, 1, std::string_view(framed).substr(at, 16384));
  }
  ASSERT_TRUE(c.Send(frames));
  std::string reply;
  while (reply.size() < FramedReply(name).size()) {
    auto f = c.NextOf(kData);
    ASSERT_TRUE(f);
    reply += f->payload;
  }
  EXPECT_EQ(reply, FramedReply(name));
}

// A peer that sends much faster than it reads: the server's answers back up,
// it stops reading, and resumes once the peer reads again; nothing is lost
// or reordered on the way.
TEST_F(ServeFixture, BackloggedPeerIsHeldOffAndThenServedInFull) {
  StartServing();
  Client c(port_, 4096);
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.NextOf(kSettings));
  // Small kernel buffers on the server's side too, so that its answers back
  // up in the connection's own output long before the flood is read.
  const int server_side = testing::ServerSocketOf(c);
  ASSERT_GE(server_side, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(server_side, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  // SETTINGS frames, each answered with a 9-byte SETTINGS ACK, written
  // without reading until the server stops taking them. Each one changes the
  // initial window: frames that change nothing are cut short as abuse.
  constexpr int kFrames = 200000;
  const std::string settings[2] = {Frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\xff\xff", 6)),
                                   Frame(kSettings, 0, 0, std::string("\x00\x04\x00\x01\x00\x00", 6))};
  std::atomic<bool> stalled{false};
  std::thread writer([&] {
    std::string all;
    for (int i = 0; i < kFrames; ++i) all += settings[i % 2];
    std::string_view rest(all);
    fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    while (!rest.empty()) {
      const ssize_t n = send(c.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      stalled = true;
      pollfd p{c.fd(), POLLOUT, 0};
      if (poll(&p, 1, 20000) != 1) break;
    }
    stalled = true;
  });
  while (!stalled) std::this_thread::sleep_for(1ms);

  // Reading on a non-blocking socket: Next() waits with poll().
  int acks = 0;
  for (; acks < kFrames; ++acks) {
    auto f = c.Next();
    if (!f) break;
    if (f->type != kSettings || f->flags != kAck) {
      ADD_FAILURE() << "unexpected frame type " << int(f->type);
      break;
    }
  }
  writer.join();
  // The handshake's own SETTINGS was acknowledged too.
  EXPECT_GE(acks, kFrames);
}

// A peer that ends its side right after its request still gets the answer,
// and then the server closes: nothing more can come from that peer.
TEST_F(ServeFixture, HalfClosedPeerGetsItsAnswerThenTheConnectionCloses) {
  StartServing();
  Client c(port_);
  ASSERT_TRUE(c.Send(std::string(kPreface) + Frame(kSettings, 0, 0, "") + Call(1, "bye")));
  ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
  auto data = c.NextOf(kData);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, FramedReply("bye"));
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServeFixture, SilentPeerIsClosedAtTheHandshakeDeadline) {
  ServeOptions o;
  o.connection.handshake_timeout = 200ms;
  StartServing(o);
  Client c(port_);
  auto settings = c.Next();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->type, kSettings);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServeFixture, IdlePeerIsPingedAndClosedWhenItDoesNotAnswer) {
  ServeOptions o;
  o.connection.keepalive_time = 200ms;
  o.connection.keepalive_timeout = 200ms;
  StartServing(o);
  Client c(port_);
  ASSERT_TRUE(c.Handshake());
  auto ping = c.NextOf(kPing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->flags & kAck, 0);
  EXPECT_EQ(ping->payload, std::string(8, '\0'));
  EXPECT_TRUE(c.ClosedByServer());
}

// A send that fails with EPIPE costs the server that connection only: the
// sockets are written with MSG_NOSIGNAL, without which the SIGPIPE would end
// the process. Shutting down the sending side of the server's own socket
// makes every later send fail so, deterministically.
TEST_F(ServeFixture, BrokenPipeClosesTheConnectionOnly) {
  StartServing();
  Client c(port_);
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.NextOf(kSettings));
  ASSERT_TRUE(c.NextOf(kSettings));  // the ACK of ours: the server is idle now
  const int server_side = testing::ServerSocketOf(c);
  ASSERT_GE(server_side, 0);
  ASSERT_EQ(shutdown(server_side, SHUT_WR), 0);
  ASSERT_TRUE(c.Send(Frame(kSettings, 0, 0, "")));  // its ACK cannot be sent
  EXPECT_TRUE(c.ClosedByServer());

  Client next(port_);
  ASSERT_TRUE(next.Send(std::string(kPreface) + Frame(kSettings, 0, 0, "") + Call(1, "again")));
  auto data = next.NextOf(kData);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, FramedReply("again"));
  EXPECT_TRUE(StillServing());
}

// A call on a fresh connection to a loop that went idle: `idle` after the
// previous connection closed.
std::string CallAfterIdle(uint16_t port, std::chrono::milliseconds idle, const std::string& name) {
  std::this_thread::sleep_for(idle);
  Client c(port);
  if (!c.Send(std::string(kPreface) + Frame(kSettings, 0, 0, "") + Call(1, name))) return "send failed";
  auto data = c.NextOf(kData);
  return data ? data->payload : "no reply";
}

// Once a loop has been idle for a moment its io_context moves to a fresh
// thread (the old one ends, and its allocator cache with it). Whatever
// arrives afterwards, or while that happens, is served, and the loop still
// stops cleanly at any point of the hand-over.
TEST_F(ServeFixture, IdleLoopMovesToAFreshThreadAndKeepsServing) {
  ServeOptions o;
  o.loops = 1;
  StartServing(o);
  {
    Client c(port_);
    ASSERT_TRUE(c.Send(std::string(kPreface) + Frame(kSettings, 0, 0, "") + Call(1, "first")));
    auto data = c.NextOf(kData);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, FramedReply("first"));
  }
  const pid_t before = handler_.last_thread;
  EXPECT_EQ(CallAfterIdle(port_, EventLoop::kIdleTrimDelay + 500ms, "second"), FramedReply("second"));
  const pid_t after = handler_.last_thread;
  EXPECT_NE(after, before);
  // Connections that arrive around the moment of the next hand-over.
  for (auto idle : {EventLoop::kIdleTrimDelay - 2ms, EventLoop::kIdleTrimDelay + 0ms, EventLoop::kIdleTrimDelay + 2ms}) {
    EXPECT_EQ(CallAfterIdle(port_, idle, "again"), FramedReply("again")) << idle.count() << " ms";
  }
  EXPECT_TRUE(StillServing());
}

TEST_F(ServeFixture, StopsCleanlyWhileAnIdleLoopHandsOver) {
  for (auto idle : {EventLoop::kIdleTrimDelay - 1ms, EventLoop::kIdleTrimDelay + 0ms, EventLoop::kIdleTrimDelay + 1ms}) {
    ServeOptions o;
    o.loops = 2;
    StartServing(o);
    {
      Client c(port_);
      ASSERT_TRUE(c.Send(std::string(kPreface) + Frame(kSettings, 0, 0, "") + Call(1, "x")));
      ASSERT_TRUE(c.NextOf(kData));
    }
    std::this_thread::sleep_for(idle);
    EXPECT_EQ(BreakListener(), BrokenListenerText());
  }
}

// With the process out of descriptors the accept loop waits and retries; the
// connection that was pending is served once a descriptor is free again.
TEST_F(ServeFixture, AcceptRetriesWhenOutOfDescriptors) {
  StartServing();
  {  // warm up: every loop has its descriptors before the limit is lowered
    Client c(port_);
    ASSERT_TRUE(c.Send(std::string(kPreface) + Frame(kSettings, 0, 0, "") + Call(1, "warm")));
    ASSERT_TRUE(c.NextOf(kData));
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int highest = [] {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
  }();
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  close(fillers.back());  // room for the client's own socket, none for the server's
  fillers.pop_back();

  Client c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Handshake());
  // Several failed attempts pass, with pauses growing to 80 ms and more.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(StillServing());
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(c.Send(Call(1, "after")));
  auto data = c.NextOf(kData);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, FramedReply("after"));
}

}  // namespace
}  // namespace rpc::io
