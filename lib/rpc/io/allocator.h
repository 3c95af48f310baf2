// The allocator's settings and giving freed memory back to the system.
//
// The allocator's settings are the whole process's, so they are the
// program's to choose, not the serve loop's: a program that serves alongside
// other work may want other trade-offs. The loops need to know the choice
// only because giving memory back means lowering the trim threshold for a
// moment, after which the chosen values must be put back.
#pragma once

#include <cstddef>

namespace rpc::io {

// mallopt values; see mallopt(3).
struct AllocatorSettings {
  // Blocks at least this large are mapped apart from the heap, and unmapped
  // when freed.
  int mmap_threshold;
  // Free space at the top of an arena past this size goes back to the
  // system when a block is freed.
  int trim_threshold;
  // Room added whenever an arena grows, and kept when it shrinks.
  int top_pad;
};

// Applies `settings` to the process's allocator and records them for
// GiveBackFreeMemory(). Call before serving starts. A process that never
// calls it keeps the allocator's own settings, which the loops leave alone.
void UseAllocatorSettings(const AllocatorSettings& settings);

// Gives the allocator's free memory back to the system: the free pages of
// every arena, and the free top of the calling thread's own arena. Threads
// that call it together take turns, since it changes process-wide settings
// for a moment (and only when UseAllocatorSettings() has recorded what to put
// back). Costs a walk over every arena's free blocks: call it when much was
// freed, never per call.
void GiveBackFreeMemory();

}  // namespace rpc::io
