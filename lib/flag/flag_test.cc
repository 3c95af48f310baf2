/*
 * Tests FlagSet's parsing, its usage layout and how Parse() writes and exits. A table of argument
 * lists runs TryParse() on a fresh set with one "port" option per case. Each case is checked
 * against its outcome, the port value, the leftover arguments or the full output. The exit cases
 * run Parse() in a child process and compare its standard error, standard output and exit status.
 */
#include "lib/flag/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log/logger.h"
#include "lib/log/run_in_child.h"

namespace flag {
namespace {

// This is the usage text of the one "port" option that every table case defines; help and misuse
// output must match it exactly.
constexpr char kUsage[] =
    "Usage of ./greeter_server:\n"
    "  -port string\n"
    "    \tPort to listen on (default \"50051\")\n";

// Only the fields that the outcome reads matter in a row: message for kMisuse, port and rest for
// kOk.
struct Case {
  std::vector<std::string_view> args;
  Outcome outcome;
  std::string message;  // the misuse line, without its newline
  std::string port;     // value after a successful parse
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesByTable) {
  const Case cases[] = {
      {{}, Outcome::kOk, "", "50051", {}},
      {{"-port=8080"}, Outcome::kOk, "", "8080", {}},
      {{"--port=8080"}, Outcome::kOk, "", "8080", {}},
      {{"-port", "8080"}, Outcome::kOk, "", "8080", {}},
      {{"--port", "8080"}, Outcome::kOk, "", "8080", {}},
      {{"-port", "1", "-port", "8080"}, Outcome::kOk, "", "8080", {}},
      {{"-port="}, Outcome::kOk, "", "", {}},
      {{"-port", ""}, Outcome::kOk, "", "", {}},
      {{"-port=+050051"}, Outcome::kOk, "", "+050051", {}},
      {{"-port=a=b"}, Outcome::kOk, "", "a=b", {}},
      // The next argument is the value, whatever it holds.
      {{"-port", "-h"}, Outcome::kOk, "", "-h", {}},
      {{"-port", "--"}, Outcome::kOk, "", "--", {}},
      // Parsing stops at a non-option, a lone dash, an empty argument and
      // "--" (consumed); the rest is left alone.
      {{"serve", "-port", "1"}, Outcome::kOk, "", "50051", {"serve", "-port", "1"}},
      {{"--", "-port", "1"}, Outcome::kOk, "", "50051", {"-port", "1"}},
      {{"-", "-port", "1"}, Outcome::kOk, "", "50051", {"-", "-port", "1"}},
      {{"", "-port", "1"}, Outcome::kOk, "", "50051", {"", "-port", "1"}},
      {{"-port", "7", "x", "-bogus"}, Outcome::kOk, "", "7", {"x", "-bogus"}},
      // Help.
      {{"-h"}, Outcome::kHelp, "", "", {}},
      {{"--help"}, Outcome::kHelp, "", "", {}},
      {{"-help=yes"}, Outcome::kHelp, "", "", {}},
      {{"--h"}, Outcome::kHelp, "", "", {}},
      {{"-port", "1", "-h", "-x"}, Outcome::kHelp, "", "", {}},
      // Misuse.
      {{"-x"}, Outcome::kMisuse, "flag provided but not defined: -x", "", {}},
      {{"--Port=1"}, Outcome::kMisuse, "flag provided but not defined: -Port", "", {}},
      {{"-hh"}, Outcome::kMisuse, "flag provided but not defined: -hh", "", {}},
      {{"-port"}, Outcome::kMisuse, "flag needs an argument: -port", "", {}},
      {{"--port"}, Outcome::kMisuse, "flag needs an argument: -port", "", {}},
      {{"---port=1"}, Outcome::kMisuse, "bad flag syntax: ---port=1", "", {}},
      {{"-=1"}, Outcome::kMisuse, "bad flag syntax: -=1", "", {}},
      {{"--=x"}, Outcome::kMisuse, "bad flag syntax: --=x", "", {}},
      // The first problem decides.
      {{"-x", "-h"}, Outcome::kMisuse, "flag provided but not defined: -x", "", {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Each argument is shown in brackets, so an empty argument can be seen in the trace of a
    // failing case.
    for (auto a : c.args) trace += "[" + std::string(a) + "]";
    SCOPED_TRACE(trace);
    // Each case gets a new set, so a value stored by one case never carries into the next.
    FlagSet set;
    std::string* port = set.String("port", "50051", "Port to listen on");
    const ParseResult r = set.TryParse("./greeter_server", c.args);
    // ASSERT ends the test on a wrong outcome, because the checks below depend on it being right.
    ASSERT_EQ(r.outcome, c.outcome);
    switch (c.outcome) {
      case Outcome::kOk:
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(*port, c.port);
        EXPECT_EQ(set.Args(), c.rest);
        break;
      case Outcome::kHelp:
        EXPECT_EQ(r.output, kUsage);
        break;
      case Outcome::kMisuse:
        EXPECT_EQ(r.output, c.message + "\n" + kUsage);
        break;
    }
  }
}

TEST(FlagSet, UsageLayout) {
  FlagSet set;
  set.String("port", "50051", "Port to listen on");
  // The empty default adds no "(default ...)" part, the newline gets the indent after it, and
  // names come out in map order: "a", "name", "port".
  set.String("a", "", "first\nsecond line");
  // A default holding a tab and quotes shows the escaping that the usage text applies.
  set.String("name", "tab\there \"q\"", "Who");
  EXPECT_EQ(set.Usage("/usr/bin/prog"),
            "Usage of /usr/bin/prog:\n"
            "  -a string\n"
            "    \tfirst\n"
            "    \tsecond line\n"
            "  -name string\n"
            "    \tWho (default \"tab\\there \\\"q\\\"\")\n"
            "  -port string\n"
            "    \tPort to listen on (default \"50051\")\n");
}

TEST(FlagSet, ParseWritesToStderrAndExits) {
  struct ExitCase {
    std::vector<const char*> argv;
    std::string err;
    int exit_code;
  } const cases[] = {
      {{"./greeter_server", "-port", "9"}, "ok 9", 0},
      {{"./greeter_server", "--help"}, kUsage, 0},
      {{"./greeter_server", "-x"}, std::string("flag provided but not defined: -x\n") + kUsage, 2},
      {{"./greeter_server", "-port"}, std::string("flag needs an argument: -port\n") + kUsage, 2},
      {{}, "ok 50051", 0},
  };
  for (const auto& c : cases) {
    // Parse() may call std::exit, so each case runs in a child; the "ok" line appears only when
    // Parse() returned.
    auto r = logging::testing::RunInChild([&] {
      FlagSet set;
      std::string* port = set.String("port", "50051", "Port to listen on");
      // An empty argv gives argc 0, which Parse() treats as no program name and no arguments, so
      // the default "50051" stays.
      set.Parse(static_cast<int>(c.argv.size()), c.argv.data());
      logging::WriteRaw("ok " + *port);
    });
    EXPECT_EQ(r.err, c.err);
    // Standard output stays empty, because usage, messages and the "ok" line all go to standard
    // error.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace flag
