// The one way the program's layers end the process on a fatal condition.
#pragma once

#include <unistd.h>

namespace logging {

// Ends the process at once with `status`: no destructors, no exit handlers,
// nothing flushed. Whatever must be seen is written with write(2) before the
// call, as the loggers do. Used where the rest of the process cannot be
// trusted to run on the way out: start-up half done, a fault found while
// other threads run, a misuse that the program reports and stops on.
[[noreturn]] inline void ExitNow(int status) { ::_exit(status); }

}  // namespace logging
