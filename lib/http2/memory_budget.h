// What the server lets its peers make it hold.
//
// Every connection counts the bytes it keeps for its peer: the state of each
// open stream, request messages being assembled, a header block being
// received, replies that wait for flow-control window and output not yet
// written. Each connection has its own budget (ConnectionOptions); the
// process as a whole has one more, shared by every connection on every loop,
// so that many connections together cannot exhaust the machine.
//
// A connection draws on the process budget in whole grants, not per byte, and
// its first grant's worth is not drawn at all, so that the usual small call
// never touches the shared counter: the atomic operations happen only when a
// connection's holding crosses a grant boundary above that. What goes
// uncounted is at most one grant per connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace http2 {

// Default per-connection budget.
inline constexpr size_t kConnectionMemoryBudget = size_t{64} << 20;
// The floor of the default process budget (see DefaultProcessBudget()).
inline constexpr size_t kMinProcessMemoryBudget = size_t{256} << 20;

class ProcessMemoryBudget {
 public:
  // The unit in which connections draw on the budget.
  static constexpr size_t kGrant = size_t{64} << 10;
  // Connections holding less than this are not pushed back before the
  // budget is spent.
  static constexpr size_t kSmallHolding = size_t{4} << 20;

  explicit ProcessMemoryBudget(size_t limit) : limit_(limit) {}
  ProcessMemoryBudget(const ProcessMemoryBudget&) = delete;
  ProcessMemoryBudget& operator=(const ProcessMemoryBudget&) = delete;

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Adds `bytes` to what is held. Never fails: bytes already received must
  // be counted; the callers refuse new work instead (see Admits()).
  void Add(size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void Release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  // Whether a connection that already holds `held` bytes may take on new
  // work. Past three quarters of the limit, the connections that hold the
  // most are pushed back first: only those under an even share of what is
  // left keep going; past the limit, nobody does.
  bool Admits(size_t held) const {
    const size_t used = this->used();
    if (used >= limit_) return false;
    if (used < limit_ / 4 * 3) return true;
    return held < kSmallHolding;
  }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// A quarter of physical memory, at least kMinProcessMemoryBudget.
size_t DefaultProcessBudget();

}  // namespace http2
