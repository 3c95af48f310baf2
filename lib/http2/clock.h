// The one clock of the serving road: monotonic, so that deadlines and
// timeouts do not move when the wall clock is set.
#pragma once

#include <chrono>

namespace http2 {

using Clock = std::chrono::steady_clock;

}  // namespace http2
