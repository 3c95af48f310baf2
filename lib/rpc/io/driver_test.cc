// The event loops' side of the core's contract, against a stand-in core.
//
// This binary links its own http2::Connection (below) in place of the HTTP/2
// core, so that a test decides what the core does: how much input it works
// through per call, and how much it reports having held.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http2/connection.h"
#include "lib/rpc/io/allocator.h"
#include "lib/rpc/io/event_loop.h"
#include "lib/rpc/io/serve_test_util.h"

// ------------------------------------------------------ the stand-in core
//
// It speaks a toy protocol: the first byte a peer sends says what the
// connection does with the rest.
//   'e'  echoes it, working through at most kTurnBytes per call and taking
//        kTurnTime over each, as a core that bounds its work per call does;
//        the rest stays pending until the driver resumes it.
//   'p'  the same, and notes how many turns the process had taken when
//        its input arrived.
//   'h'  holds it, a block per read as a core assembling large messages
//        does, until the connection ends, and reports it as held.
// After the peer's EOF it closes once its output is written.
namespace fake {

constexpr size_t kTurnBytes = 1024;
constexpr auto kTurnTime = std::chrono::milliseconds(1);
constexpr size_t kOutputBound = 256 * 1024;

// Turns taken and bytes held, by every connection of the process.
std::atomic<size_t> turns{0};
std::atomic<size_t> held{0};
// The turn count when a 'p' connection's input last arrived.
std::atomic<size_t> probe_arrived{0};
// Calls that broke the driver's side of the contract: input given while
// input was pending, a resume without pending input.
std::atomic<int> misuses{0};
// Connections alive.
std::atomic<int> alive{0};
// The process budgets connections were given.
std::mutex budgets_mu;
std::set<const http2::ProcessMemoryBudget*> budgets;

}  // namespace fake

namespace http2 {

class Connection::Impl {
 public:
  Impl() { ++fake::alive; }
  ~Impl() {
    fake::held -= held_;
    --fake::alive;
  }

  void Receive(std::span<const uint8_t> data) {
    if (!pending_.empty()) ++fake::misuses;
    if (mode_ == 0 && !data.empty()) {
      mode_ = static_cast<char>(data[0]);
      data = data.subspan(1);
    }
    if (mode_ == 'h') {
      blocks_.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
      held_ += data.size();
      fake::held += data.size();
      peak_ = std::max(peak_, held_);
      return;
    }
    if (mode_ == 'p') fake::probe_arrived = fake::turns.load();
    pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (!pending_.empty()) Turn();
  }

  void Resume() {
    if (pending_.empty()) ++fake::misuses;
    Turn();
  }

  void Turn() {
    const size_t n = std::min(fake::kTurnBytes, pending_.size());
    std::this_thread::sleep_for(fake::kTurnTime);
    out_.append(pending_, 0, n);
    pending_.erase(0, n);
    ++fake::turns;
  }

  std::string pending_;
  std::string out_;
  std::deque<std::string> blocks_;
  size_t held_ = 0;
  size_t peak_ = 0;
  char mode_ = 0;
  bool eof_ = false;
};

Connection::Connection(CallHandler&, const ConnectionOptions& options) : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(fake::budgets_mu);
  fake::budgets.insert(options.process_budget);
}
Connection::~Connection() = default;
void Connection::Start(Clock::time_point) {}
void Connection::Receive(std::span<const uint8_t> data, Clock::time_point) { impl_->Receive(data); }
bool Connection::InputPending() const { return !impl_->pending_.empty(); }
void Connection::ResumeInput(Clock::time_point) { impl_->Resume(); }
void Connection::ReceiveEof(Clock::time_point) { impl_->eof_ = true; }
void Connection::OnTimer(Clock::time_point) {}
std::optional<Clock::time_point> Connection::NextTimer() const { return std::nullopt; }
std::span<const uint8_t> Connection::Output() const {
  return {reinterpret_cast<const uint8_t*>(impl_->out_.data()), impl_->out_.size()};
}
void Connection::ConsumeOutput(size_t n) { impl_->out_.erase(0, n); }
bool Connection::WantRead() const { return impl_->pending_.empty() && impl_->out_.size() < fake::kOutputBound; }
size_t Connection::PeakMemoryHeld() const { return impl_->peak_; }
Connection::CloseMode Connection::ShouldClose() const {
  return impl_->eof_ ? CloseMode::kAfterFlush : CloseMode::kNone;
}

}  // namespace http2

namespace rpc::io {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// Route and Invoke are never called: the stand-in core knows no calls.
class NoCalls : public http2::CallHandler {
 public:
  bool Route(const http2::CallInfo&, http2::MethodRef&, http2::Status&) override { return false; }
  http2::Status Invoke(const http2::MethodRef&, const http2::CallInfo&, std::span<const uint8_t>,
                       std::string&) override {
    return {};
  }
};

class DriverTest : public testing::ServingTest {
 protected:
  http2::CallHandler& Handler() override { return handler_; }
  void SetUp() override { fake::misuses = 0; }

  void StartLoops(unsigned loops) {
    ServeOptions o;
    o.loops = loops;
    StartServing(o);
  }

  // A connection in `mode` that has had its echo of `text` back.
  std::unique_ptr<Client> Echoing(const std::string& text, char mode = 'e') {
    auto c = std::make_unique<Client>(port_);
    EXPECT_TRUE(c->Send(std::string(1, mode)));
    EchoesBack(*c, text);
    return c;
  }

  static void EchoesBack(Client& c, const std::string& text) {
    std::string back;
    EXPECT_TRUE(c.Send(text));
    EXPECT_TRUE(c.ReadExactly(text.size(), back));
    EXPECT_EQ(back, text);
  }

  // Has `c` echo `input`, written by the thread returned, and waits for the
  // first byte of the echo: the core is then at work on it.
  static std::thread StartEcho(Client& c, const std::string& input) {
    std::thread sender([&c, &input] { c.Send("e" + input); });
    std::string first;
    EXPECT_TRUE(c.ReadExactly(1, first));
    EXPECT_EQ(first, input.substr(0, 1));
    return sender;
  }

  NoCalls handler_;
};

// A pattern that shows a lost, doubled or reordered piece.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A peer whose every read takes many of the core's turns does not hold up
// the other connections of its loop: input that arrives on another meanwhile
// is taken within a turn or two of the busy one's, each time. The busy one
// is worked through in full and in order, and the driver never feeds a core
// that has input pending.
TEST_F(DriverTest, PendingInputYieldsTheLoopToOtherConnections) {
  StartLoops(1);
  const std::string big = Pattern(1024 * fake::kTurnBytes);
  Client a(port_);
  std::thread sender = StartEcho(a, big);

  const auto probe = Echoing("x", 'p');
  size_t most_waited = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t sent_at = fake::turns;
    EchoesBack(*probe, "probe" + std::to_string(i));
    most_waited = std::max(most_waited, fake::probe_arrived - sent_at);
  }
  // Turns the busy peer took while the probe's input waited; a driver that
  // worked through a whole read's input at once would make it wait dozens.
  EXPECT_LE(most_waited, 8u);

  std::string rest;
  EXPECT_TRUE(a.ReadExactly(big.size() - 1, rest));
  sender.join();
  EXPECT_TRUE(rest == big.substr(1));
  EXPECT_EQ(fake::misuses.load(), 0);
}

// Closing, by the peer or by the serve loop stopping, while the driver's turn
// to resume input is queued.
TEST_F(DriverTest, ConnectionsWithPendingInputCloseCleanly) {
  StartLoops(1);
  const std::string big = Pattern(256 * fake::kTurnBytes);
  {
    Client gone(port_);
    const std::string part = big.substr(0, 64 * fake::kTurnBytes);
    StartEcho(gone, part).join();
  }
  // The loop goes on serving once the peer that left is dealt with.
  Echoing("after");

  Client stays(port_);
  std::thread sender = StartEcho(stays, big);
  EXPECT_EQ(BreakListener(), BrokenListenerText());
  EXPECT_TRUE(stays.ClosedByServer());
  shutdown(stays.fd(), SHUT_RDWR);
  sender.join();
  EXPECT_EQ(fake::alive.load(), 0);
  EXPECT_EQ(fake::misuses.load(), 0);
}

// A peer that sends but does not read: once the socket's buffers are full
// the core gets no more turns, so what it queues stays small, and the peer
// holds up nobody but itself. Once it reads, everything comes in order.
TEST_F(DriverTest, PeerThatDoesNotReadHoldsUpOnlyItsOwnInput) {
  StartLoops(1);
  Client a(port_, 4096);
  EXPECT_TRUE(a.Send("e"));
  EchoesBack(a, "x");
  const int server_side = testing::ServerSocketOf(a);
  ASSERT_GE(server_side, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(server_side, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  const std::string big = Pattern(1024 * fake::kTurnBytes);
  const size_t start = fake::turns;
  std::thread sender([&] { a.Send(big); });
  // Until the turns stop.
  for (size_t seen = ~size_t{0}; seen != fake::turns;) {
    seen = fake::turns;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT((fake::turns - start) * fake::kTurnBytes, fake::kOutputBound / 2);
  Echoing("other");

  std::string echoed;
  EXPECT_TRUE(a.ReadExactly(big.size(), echoed));
  sender.join();
  EXPECT_TRUE(echoed == big);
  EXPECT_EQ(fake::misuses.load(), 0);
}

// Every connection, on every loop, is given the same process budget: the
// process's own of the default size, or the caller's.
TEST_F(DriverTest, ConnectionsShareOneProcessBudget) {
  const auto budgets_after_connections = [this](const ServeOptions& o) {
    {
      std::lock_guard lock(fake::budgets_mu);
      fake::budgets.clear();
    }
    StartServing(o);
    for (int i = 0; i < 3; ++i) Echoing("x");
    EXPECT_EQ(BreakListener(), BrokenListenerText());
    std::lock_guard lock(fake::budgets_mu);
    return fake::budgets;
  };
  ServeOptions o;
  o.loops = 2;
  const auto own = budgets_after_connections(o);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_NE(*own.begin(), nullptr);
  EXPECT_EQ((*own.begin())->limit(), http2::DefaultProcessBudget());

  http2::ProcessMemoryBudget callers(1 << 20);
  o.connection.process_budget = &callers;
  EXPECT_EQ(budgets_after_connections(o), std::set<const http2::ProcessMemoryBudget*>{&callers});
}

// After a connection that held much closes, its memory goes back to the
// system although every loop still serves other connections (so none goes
// idle), under allocator settings that otherwise keep freed memory in the
// heap.
TEST_F(DriverTest, MemoryOfALargeConnectionGoesBackWhileOthersStayOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
  UseAllocatorSettings({.mmap_threshold = 32 << 20, .trim_threshold = 64 << 20, .top_pad = 128 << 10});
  StartLoops(2);
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 2; ++i) others.push_back(Echoing("other" + std::to_string(i)));
  const size_t before = testing::ResidentBytes();

  constexpr size_t kHeld = size_t{96} << 20;
  {
    Client big(port_);
    const std::string chunk = Pattern(1 << 20);
    ASSERT_TRUE(big.Send("h"));
    for (size_t sent = 0; sent < kHeld; sent += chunk.size()) ASSERT_TRUE(big.Send(chunk));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fake::held < kHeld && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(fake::held.load(), kHeld);
    ASSERT_GT(testing::ResidentBytes(), before + kHeld / 2);
  }
  const size_t limit = before + before / 10 + (size_t{8} << 20);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  size_t now = testing::ResidentBytes();
  while ((fake::alive > 2 || now > limit) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = testing::ResidentBytes();
  }
  EXPECT_LE(now, limit) << "RSS " << (now >> 20) << " MiB, " << (before >> 20) << " MiB before";
  for (auto& c : others) EchoesBack(*c, "still");
}

}  // namespace
}  // namespace rpc::io
