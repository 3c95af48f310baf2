#include "lib/rpc/io/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace rpc::io {
namespace {

// Guards the allocator's settings: UseAllocatorSettings() and the moment in
// GiveBackFreeMemory() when they are lowered and put back.
std::mutex settings_mu;
std::optional<AllocatorSettings> chosen;  // guarded by settings_mu

void Apply(const AllocatorSettings& s) {
  ::mallopt(M_MMAP_THRESHOLD, s.mmap_threshold);
  ::mallopt(M_TRIM_THRESHOLD, s.trim_threshold);
  ::mallopt(M_TOP_PAD, s.top_pad);
}

}  // namespace

void UseAllocatorSettings(const AllocatorSettings& settings) {
  std::lock_guard lock(settings_mu);
  Apply(settings);
  chosen = settings;
}

// malloc_trim releases the free pages inside every arena, but the free space
// at the top of a thread's own arena goes back only when free() finds it past
// the trim threshold, and even then down to the pad kept for growth; so
// threshold and pad are dropped for one free of a block large enough to make
// free() look at the top (64 KiB; it must also be under the mmap threshold,
// or it would not come from the arena at all). One thread's restored threshold must not land
// between another's drop and its free, hence the lock. Without chosen
// settings the allocator adjusts its threshold by itself, and setting it at
// all would stop that: the top is left to free().
void GiveBackFreeMemory() {
  std::lock_guard lock(settings_mu);
  ::malloc_trim(0);
  if (!chosen) return;
  ::mallopt(M_TRIM_THRESHOLD, 0);
  ::mallopt(M_TOP_PAD, 0);
  void* volatile block = std::malloc(64 * 1024);
  std::free(block);
  ::mallopt(M_TOP_PAD, chosen->top_pad);
  ::mallopt(M_TRIM_THRESHOLD, chosen->trim_threshold);
}

}  // namespace rpc::io
