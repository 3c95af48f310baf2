#include "lib/rpc/io/serve.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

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

// Request and reply buffers of up to a few MiB are taken and dropped on every
// large call. Left to the allocator's defaults they are mapped and unmapped
// each time, and every call pays for fresh zeroed pages; kept in the heap
// they are reused. The loops give memory back themselves once idle.
static void TuneAllocatorForServing() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, kServingTrimThreshold);
  mallopt(M_TOP_PAD, kServingTopPad);
}

std::string Serve(net::Listener& lis, http2::CallHandler& handler, const ServeOptions& options) {
  TuneAllocatorForServing();
  std::vector<std::unique_ptr<EventLoop>> loops;
  const unsigned count = LoopCount(options.loops);
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<EventLoop>(handler, options.connection));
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
