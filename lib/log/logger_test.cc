/*
 * Tests the log line prefix and the printing calls. AppendTimePrefix is checked with fixed
 * instants in UTC, and ZoneForTz with a table of TZ texts. Each test that changes the environment,
 * writes to standard error or ends the process runs its body in a forked child through RunInChild.
 * The parent then matches the child's captured stderr, stdout and exit code. kPrefix is the regex
 * of a prefix for any instant, used where the current time leaves the digits unknown.
 */
#include "lib/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/log/run_in_child.h"

namespace logging {
namespace {

using testing::RunInChild;
using ::testing::MatchesRegex;

// 2024-05-06 07:08:09 UTC.
constexpr std::time_t kMay6 = 1714979289;

TEST(TimePrefix, UtcDigitsAndPadding) {
  struct Case {
    std::time_t t;
    const char* want;
  } const cases[] = {
      {kMay6, "2024/05/06 07:08:09 "},
      {0, "1970/01/01 00:00:00 "},
      {-30610310400, "0999/12/31 00:00:00 "},  // the year keeps four digits
      {253402300800, "10000/01/01 00:00:00 "},  // and may grow past them
  };
  for (const auto& c : cases) {
    // Starting empty means the comparison checks the prefix alone, including its trailing space.
    std::string line = "";
    AppendTimePrefix(line, c.t, Zone::kUtc);
    EXPECT_EQ(line, c.want) << c.t;
  }
}

TEST(TimePrefix, ZoneChosenByTz) {
  struct Case {
    const char* tz;
    Zone want;
  } const cases[] = {
      {"", Zone::kUtc},
      {":", Zone::kUtc},
      {"UTC", Zone::kUtc},
      {":UTC", Zone::kUtc},
      {"Asia/Tokyo", Zone::kSystem},
      {":Asia/Tokyo", Zone::kSystem},
      {"/usr/share/zoneinfo/Asia/Tokyo", Zone::kSystem},
      {":/usr/share/zoneinfo/Asia/Tokyo", Zone::kSystem},
      // A rule only the C library's own TZ parsing understands is no zone.
      {"ABC-3", Zone::kUtc},
      {"EST5EDT,M3.2.0,M11.1.0", Zone::kUtc},
      {"Nowhere/Zone", Zone::kUtc},
      {"Asia", Zone::kUtc},          // a directory
      {"/etc/hostname", Zone::kUtc},  // a file that is no zone file
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZoneForTz(c.tz), c.want) << '"' << c.tz << '"';
  }
}

// The prefix for `t` as a fresh process with this TZ writes it.
std::string LineWithTz(const char* tz, std::time_t t) {
  // Running in a child keeps setenv and tzset from changing the zone of the test process and of
  // later tests; only the child's captured stderr is returned.
  return RunInChild([&] {
           ::setenv("TZ", tz, 1);
           ::tzset();
           std::string line;
           AppendTimePrefix(line, t, ZoneForTz(tz));
           line += "x";
           WriteLine(line);
         })
      .err;
}

TEST(TimePrefix, LocalTimeFollowsZone) {
  EXPECT_EQ(LineWithTz("Asia/Tokyo", kMay6), "2024/05/06 16:08:09 x\n");
  // The C library alone would read ABC-3 as UTC+3, but ZoneForTz gives kUtc for it, so the hour
  // stays 07 as in UTC.
  EXPECT_EQ(LineWithTz("ABC-3", kMay6), "2024/05/06 07:08:09 x\n");
  EXPECT_EQ(LineWithTz("", kMay6), "2024/05/06 07:08:09 x\n");
}

constexpr char kPrefix[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(Print, NewlineAddedOnlyWhenMissing) {
  auto r = RunInChild([] {
    Print("one");
    Print("two\n");
    Print("");
    Print("three\n\n");
    PrintWith([](std::string& line) { line += "gRPC server listening on :50051\n"; });
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // MatchesRegex must match the whole of stderr, so nothing may come between these lines. An empty
  // message still gets its newline, and "three" keeps both of its own.
  EXPECT_THAT(r.err, MatchesRegex(std::string() + kPrefix + "one\n" + kPrefix + "two\n" + kPrefix +
                                  "\n" + kPrefix + "three\n\n" + kPrefix +
                                  "gRPC server listening on :50051\n"));
}

TEST(Print, PrefixFollowsTzOfTheProcess) {
  auto r = RunInChild([] {
    ::setenv("TZ", "ABC-3", 1);  // the C library alone would show UTC+3
    std::string line;
    AppendNowPrefix(line);
    // The UTC prefix of this same second must equal what AppendNowPrefix wrote while TZ held a
    // rule that ZoneForTz treats as no zone.
    const std::time_t now = std::time(nullptr);
    std::string utc;
    AppendTimePrefix(utc, now, Zone::kUtc);
    // Equal unless the second changed in between; then try once more.
    if (line != utc) {
      line.clear();
      AppendNowPrefix(line);
      utc.clear();
      AppendTimePrefix(utc, std::time(nullptr), Zone::kUtc);
    }
    Print(line == utc ? "same" : line + "!=" + utc);
  });
  EXPECT_THAT(r.err, MatchesRegex(std::string(kPrefix) + "same\n"));
}

TEST(Fatal, WritesLineAndExitsWithOne) {
  auto r = RunInChild([] {
    Fatal("failed to listen: boom");
    Print("not reached");
  });
  EXPECT_EQ(r.exit_code, 1);
  // The regex spans the whole of stderr, so it also shows that the Print after Fatal never ran.
  EXPECT_THAT(r.err, MatchesRegex(std::string(kPrefix) + "failed to listen: boom\n"));
}

}  // namespace
}  // namespace logging
