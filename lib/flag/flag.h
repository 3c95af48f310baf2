// Command-line options: a set of named text options, parsed from the
// arguments after the program name, with the usual usage text and misuse
// messages on standard error.
//
// Syntax: "-name value", "-name=value", "--name value", "--name=value";
// the value after a separate argument is taken whatever it holds (it may
// start with a dash or be empty); the last occurrence wins. Parsing stops,
// without a message, at the first argument that is empty, a lone "-", or
// does not start with "-"; and at "--", which is consumed. The names "h" and
// "help" ask for the usage text unless an option bears them.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flag {

enum class Outcome {
  kOk,      // all options stored; Args() holds what was not parsed
  kHelp,    // "-h" or "-help": the usage text is to be shown, exit status 0
  kMisuse,  // a message and the usage text are to be shown, exit status 2
};

struct ParseResult {
  Outcome outcome = Outcome::kOk;
  // What goes to standard error: empty for kOk; the usage text for kHelp;
  // the message, "\n" and the usage text for kMisuse.
  std::string output;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text option and returns where its value lives; the pointer
  // stays valid for the set's life and holds `default_value` until parsing
  // stores another. Defining a name twice is a programming error: the
  // process writes "flag redefined: <name>" and aborts.
  std::string* String(std::string_view name, std::string_view default_value, std::string_view usage);

  // Parses `args` (the arguments after the program name) without side
  // effects beyond storing values; `program` names the program in the usage
  // text. Stops at the first problem.
  ParseResult TryParse(std::string_view program, std::span<const std::string_view> args);

  // Parses argv[1..argc) with argv[0] as the program name. Returns only on
  // success; on help writes the usage text to standard error and exits
  // with 0, on misuse writes the message and the usage text and exits
  // with 2.
  void Parse(int argc, const char* const* argv);

  // The usage text: "Usage of <program>:\n", then for each option, in name
  // order, "  -<name> string\n    \t<usage>" with " (default \"...\")" when
  // the default is not empty, and "\n".
  std::string Usage(std::string_view program) const;

  // The arguments left once parsing stopped ("--" not included).
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Option {
    std::string usage;
    std::string default_value;
    std::string value;
  };

  // Takes one option off `args` from position i; returns false when parsing
  // ends (normally, or with `result` set to help or misuse).
  bool ParseOne(std::string_view program, std::span<const std::string_view> args, size_t& i,
                ParseResult& result);

  std::map<std::string, std::unique_ptr<Option>, std::less<>> options_;
  std::vector<std::string> rest_;
};

// The process's option set.
FlagSet& CommandLine();

// Shorthands on CommandLine().
inline std::string* String(std::string_view name, std::string_view default_value, std::string_view usage) {
  return CommandLine().String(name, default_value, usage);
}
inline void Parse(int argc, const char* const* argv) { CommandLine().Parse(argc, argv); }

}  // namespace flag
