/*
 * Checks settings parsing from raw environment strings, the exact line bodies in text and JSON
 * form, and the full output of freshly started processes. Configure sets process-wide state and
 * Fatal ends the process. So the output tests run each scenario through RunInChild, which reports
 * the child's standard error, standard output and exit code.
 */
#include "lib/log/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/log/run_in_child.h"

namespace logging {
namespace {

using testing::RunInChild;
using ::testing::MatchesRegex;

// Covers null versus empty, each accepted spelling, signs, int overflow and near-miss spellings.
TEST(ComponentSettings, ReadFromEnvironmentValues) {
  struct Case {
    const char* severity;
    const char* verbosity;
    const char* format;
    Severity threshold;
    bool silenced;
    int verbosity_level;
    bool json;
  } const cases[] = {
      {nullptr, nullptr, nullptr, Severity::kError, false, 0, false},
      {"", "", "", Severity::kError, false, 0, false},
      {"ERROR", "2", "json", Severity::kError, false, 2, true},
      {"error", "-1", "JSON", Severity::kError, false, -1, true},
      {"WARNING", "+7", "Json", Severity::kWarning, false, 7, true},
      {"warning", "99", "text", Severity::kWarning, false, 99, false},
      {"INFO", "2x", "json ", Severity::kInfo, false, 0, false},
      {"info", "2147483648", nullptr, Severity::kInfo, false, 0, false},
      {"Info", " 2", nullptr, Severity::kError, true, 0, false},
      {"FATAL", "-", nullptr, Severity::kError, true, 0, false},
      {"none", "2147483647", nullptr, Severity::kError, true, 2147483647, false},
  };
  for (const auto& c : cases) {
    const ComponentSettings s = ParseComponentSettings(c.severity, c.verbosity, c.format);
    SCOPED_TRACE(std::string(c.severity ? c.severity : "(unset)") + " / " +
                 (c.verbosity ? c.verbosity : "(unset)"));
    EXPECT_EQ(s.silenced, c.silenced);
    // The threshold is checked only when not silenced, since a silenced logger never consults it.
    if (!c.silenced) {
      EXPECT_EQ(s.threshold, c.threshold);
    }
    EXPECT_EQ(s.verbosity, c.verbosity_level);
    EXPECT_EQ(s.json, c.json);
  }
}

// AppendComponentLine adds no time prefix, so the lines can be compared exactly.
TEST(ComponentLine, TextAndJsonForms) {
  struct Case {
    bool json;
    Severity severity;
    std::string message;
    std::string want;
  } const cases[] = {
      {false, Severity::kInfo, "Server created", "INFO: [core] Server created"},
      {false, Severity::kFatal, "x \"y\"", "FATAL: [core] x \"y\""},
      {true, Severity::kWarning, "Unsupported codec \"json\".",
       R"({"message":"[core] Unsupported codec \"json\".","severity":"WARNING"})"},
      {true, Severity::kError, "a\\b\n\t\x01<&>",
       R"({"message":"[core] a\\b\n\t\u0001\u003c\u0026\u003e","severity":"ERROR"})"},
      // Invalid UTF-8 becomes U+FFFD; valid runes stay; line separators are
      // escaped.
      {true, Severity::kInfo, "\xff\xC3\xA9\xE2\x80\xA8",
       "{\"message\":\"[core] \\ufffd\xC3\xA9\\u2028\",\"severity\":\"INFO\"}"},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendComponentLine(line, c.json, c.severity, "core", c.message);
    EXPECT_EQ(line, c.want);
  }
}

// The date and time vary, so text-form output is matched by a regex built on this prefix.
constexpr char kPrefix[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Logs one line of each severity from a fresh process with the settings
// these values ask for.
testing::ChildResult LogEachSeverity(const char* severity, const char* format) {
  // Captures by value; the child runs Configure, then logs one line per severity below FATAL.
  return RunInChild([=] {
    Configure(ParseComponentSettings(severity, nullptr, format));
    const Component core("core");
    core.Info("i");
    core.Warning("w");
    core.Error("e");
  });
}

TEST(Component, SeverityFiltersLines) {
  const std::string p = kPrefix;
  // With the defaults, only ERROR passes.
  EXPECT_THAT(LogEachSeverity(nullptr, nullptr).err, MatchesRegex(p + "ERROR: \\[core\\] e\n"));
  EXPECT_THAT(LogEachSeverity("warning", nullptr).err,
              MatchesRegex(p + "WARNING: \\[core\\] w\n" + p + "ERROR: \\[core\\] e\n"));
  EXPECT_THAT(LogEachSeverity("INFO", nullptr).err,
              MatchesRegex(p + "INFO: \\[core\\] i\n" + p + "WARNING: \\[core\\] w\n" + p +
                           "ERROR: \\[core\\] e\n"));
  // "off" is not a known severity, so every line is silenced.
  EXPECT_EQ(LogEachSeverity("off", nullptr).err, "");
  // JSON form has no time prefix, so an exact comparison works.
  EXPECT_EQ(LogEachSeverity("warning", "json").err,
            "{\"message\":\"[core] w\",\"severity\":\"WARNING\"}\n"
            "{\"message\":\"[core] e\",\"severity\":\"ERROR\"}\n");
}

TEST(Component, VerbosityAsConfigured) {
  auto r = RunInChild([] {
    Configure(ParseComponentSettings(nullptr, "2", nullptr));
    std::string seen;
    // With verbosity 2, levels 0 to 2 pass and level 3 fails, giving "1110" on standard output.
    for (int level = 0; level <= 3; ++level) seen += Component::V(level) ? '1' : '0';
    ::write(1, seen.data(), seen.size());
  });
  EXPECT_EQ(r.out, "1110");
}

TEST(Component, FatalExitsWithOneEvenWhenSilenced) {
  struct Case {
    const char* severity;
    const char* format;
    std::string want_regex;
  } const cases[] = {
      {nullptr, nullptr, std::string(kPrefix) + "FATAL: \\[core\\] dup\n"},
      {"error", "json", R"(\{"message":"\[core\] dup","severity":"FATAL"\})" "\n"},
      {"quiet", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = RunInChild([&] {
      Configure(ParseComponentSettings(c.severity, nullptr, c.format));
      Component("core").Fatal("dup");
    });
    EXPECT_EQ(r.exit_code, 1);
    if (c.want_regex.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, MatchesRegex(c.want_regex));
    }
  }
}

}  // namespace
}  // namespace logging
