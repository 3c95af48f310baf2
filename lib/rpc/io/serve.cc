#include "lib/rpc/io/serve.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "lib/http2/memory_budget.h"
#include "lib/rpc/io/event_loop.h"

namespace rpc::io {
namespace {

unsigned LoopCount(unsigned requested) {
  if (requested != 0) return requested;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::chrono::milliseconds AcceptBackoff::Failed() {
  next_ = next_.count() == 0 ? kFirst : std::min(next_ * 2, kMax);
  return next_;
}

bool IsTemporaryAcceptError(int err) { return err == EMFILE || err == ENFILE || err == ETIMEDOUT; }

std::string Serve(net::Listener& lis, http2::CallHandler& handler, const ServeOptions& options) {
  // One budget for the process, however many listeners it serves; it
  // outlives every loop, whose connections give back what they drew from it
  // as they close.
  static http2::ProcessMemoryBudget budget(http2::DefaultProcessBudget());
  http2::ConnectionOptions connection = options.connection;
  if (connection.process_budget == nullptr) connection.process_budget = &budget;

  std::vector<std::unique_ptr<EventLoop>> loops;
  const unsigned count = LoopCount(options.loops);
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<EventLoop>(handler, connection));
    loops.back()->Run();
  }

  AcceptBackoff backoff;
  size_t next = 0;
  for (;;) {
    const int fd = net::Accept(lis);
    if (fd >= 0) {
      backoff.Succeeded();
      // Before the loop writes our first frame: the socket options (the TCP
      // user timeout among them) must already be in force.
      net::ConfigureAccepted(fd);
      loops[next]->Adopt(fd);
      next = (next + 1) % loops.size();
      continue;
    }
    const int err = -fd;
    if (IsTemporaryAcceptError(err)) {
      std::this_thread::sleep_for(backoff.Failed());
      continue;
    }
    std::string text = net::AcceptErrorText(lis, err);
    lis.Close();
    for (auto& loop : loops) loop->Stop();
    return text;
  }
}

}  // namespace rpc::io
