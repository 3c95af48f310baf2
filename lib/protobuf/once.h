// A once-guard: a step that runs exactly once, on first need. A caller that
// finds the done mark set takes no lock; callers that come while the step
// runs wait on the lock; the mark is set only after the step's result is
// stored, so whoever sees it set also sees the result.
#pragma once

#include <atomic>
#include <mutex>

namespace protobuf {

struct OnceGuard {
  std::atomic<bool> done{false};
  std::mutex mu;

  template <typename Step>
  void Do(Step&& step) {
    if (done.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    step();
    done.store(true, std::memory_order_release);
  }
};

}  // namespace protobuf
