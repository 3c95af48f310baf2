// The standard logger: one line per message on standard error, each behind
// a "YYYY/MM/DD HH:MM:SS " prefix in local time.
//
// Local time follows TZ the way the program's users expect it: unset means
// the system's zone (/etc/localtime); empty, or a name or path that does not
// load as a zone file (a POSIX rule string such as "ABC-3" included), means
// UTC; a leading ':' is ignored and "UTC" is UTC. The decision is made once,
// on the first line.
//
// Each line is formatted outside the lock, then written under the logger's
// mutex with one write(2), so lines of concurrent threads never interleave.
// Write failures are ignored. A newline is appended only when the line does
// not already end with one (or the message is empty).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace logging {

// Writes `message` as one line.
void Print(std::string_view message);

// Writes one line whose message `append_message(std::string& line)`
// appends to the line buffer, right behind the prefix; saves formatting the
// message into a temporary first.
template <class F>
void PrintWith(F&& append_message);

// Writes `message` as one line, then ends the process at once with exit
// status 1 (ExitNow in exit.h: no destructors, no exit handlers, nothing
// flushed).
[[noreturn]] void Fatal(std::string_view message);

// ---- building blocks, exposed for the component logger and for tests ----

enum class Zone {
  kSystem,  // the C library's local time, from /etc/localtime or TZ
  kUtc,
};

// Which zone a TZ value selects; `tz` is null when TZ is unset. Checks that
// the zone file exists and starts like a zone file; does not consult the
// process's cached decision.
Zone ZoneForTz(const char* tz);

// Appends "YYYY/MM/DD HH:MM:SS " for `t` in `zone` (the year has at least
// four digits).
void AppendTimePrefix(std::string& line, std::time_t t, Zone zone);

// Appends the prefix for the current time in the process's zone.
void AppendNowPrefix(std::string& line);

// Adds the newline if needed and writes `line` to standard error under the
// logger's lock.
void WriteLine(std::string& line);

// Writes `bytes` to standard error as they are, under the logger's lock
// (for texts that are no log lines, such as a usage text). Short and
// interrupted writes are continued; errors are dropped.
void WriteRaw(std::string_view bytes);

template <class F>
void PrintWith(F&& append_message) {
  std::string line;
  line.reserve(128);
  AppendNowPrefix(line);
  append_message(line);
  WriteLine(line);
}

}  // namespace logging
