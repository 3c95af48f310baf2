#include "lib/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/log/exit.h"

namespace logging {
namespace {

// Where zone names are looked up, in order.
constexpr const char* kZoneDirs[] = {
    "/usr/share/zoneinfo/",
    "/usr/share/lib/zoneinfo/",
    "/usr/lib/locale/TZ/",
    "/etc/zoneinfo/",
};

// True when `path` opens as a regular file that starts with the zone-file
// magic and a version byte; the C library reads it the same way later.
bool LoadsAsZoneFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[5];
  ssize_t got;
  do {
    got = ::read(fd, head, sizeof head);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof head)) return false;
  if (std::memcmp(head, "TZif", 4) != 0) return false;
  return head[4] == '\0' || head[4] == '2' || head[4] == '3' || head[4] == '4';
}

Zone DecideOnce() {
  static const Zone zone = [] {
    const Zone z = ZoneForTz(std::getenv("TZ"));
    // Make the C library read TZ now, while we know it is the value that
    // was decided on.
    if (z == Zone::kSystem) ::tzset();
    return z;
  }();
  return zone;
}

void AppendDigits(std::string& out, int value, int width) {
  char buf[16];
  int n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < width);
  if (value < 0) out += '-';
  while (n > 0) out += buf[--n];
}

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Zone ZoneForTz(const char* tz) {
  if (tz == nullptr) {
    return LoadsAsZoneFile("/etc/localtime") ? Zone::kSystem : Zone::kUtc;
  }
  std::string_view name = tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return Zone::kUtc;
  if (name.front() == '/') {
    return LoadsAsZoneFile(std::string(name)) ? Zone::kSystem : Zone::kUtc;
  }
  for (const char* dir : kZoneDirs) {
    if (LoadsAsZoneFile(std::string(dir).append(name))) return Zone::kSystem;
  }
  return Zone::kUtc;
}

void AppendTimePrefix(std::string& line, std::time_t t, Zone zone) {
  std::tm tm{};
  if (zone == Zone::kSystem) {
    ::localtime_r(&t, &tm);
  } else {
    ::gmtime_r(&t, &tm);
  }
  AppendDigits(line, tm.tm_year + 1900, 4);
  line += '/';
  AppendDigits(line, tm.tm_mon + 1, 2);
  line += '/';
  AppendDigits(line, tm.tm_mday, 2);
  line += ' ';
  AppendDigits(line, tm.tm_hour, 2);
  line += ':';
  AppendDigits(line, tm.tm_min, 2);
  line += ':';
  AppendDigits(line, tm.tm_sec, 2);
  line += ' ';
}

void AppendNowPrefix(std::string& line) {
  // The time is taken before anything else of the line is done.
  const std::time_t now = std::time(nullptr);
  AppendTimePrefix(line, now, DecideOnce());
}

void WriteLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteRaw(line);
}

void WriteRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  // Normally one write; a short write or an interrupted one is continued so
  // that no other line lands in the middle.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Print(std::string_view message) {
  PrintWith([message](std::string& line) { line.append(message); });
}

void Fatal(std::string_view message) {
  Print(message);
  ExitNow(1);
}

}  // namespace logging
