/*
 * Computes the default process memory budget from the physical memory size that sysconf reports.
 */
#include "lib/http2/memory_budget.h"

#include <unistd.h>

#include <algorithm>

namespace http2 {

size_t DefaultProcessBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kMinProcessMemoryBudget;
  // Pages are divided before multiplying, so 10 pages of 4096 bytes give 2 * 4096 = 8192 bytes.
  const size_t quarter = static_cast<size_t>(pages) / 4 * static_cast<size_t>(page_size);
  return std::max(quarter, kMinProcessMemoryBudget);
}

}  // namespace http2
