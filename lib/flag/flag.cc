/*
 * Keeps named text options in a map ordered by name, each behind a unique_ptr so that the value
 * pointer String() hands out stays put as the map grows. ParseOne() takes one argument at a time,
 * moving a shared index and filling a ParseResult. TryParse() keeps whatever is left over in
 * rest_, and Parse() turns help or misuse into output on standard error and an exit.
 */
#include "lib/flag/flag.h"

#include <cstdlib>

#include "lib/log/logger.h"
#include "lib/log/quote.h"

namespace flag {

std::string* FlagSet::String(std::string_view name, std::string_view default_value, std::string_view usage) {
  // try_emplace leaves an existing entry alone, so a repeated name is caught before anything is
  // overwritten.
  auto [it, inserted] = options_.try_emplace(std::string(name));
  if (!inserted) {
    // A fault of the program, not of its user: abort (a signal, and a core
    // where enabled) rather than an exit status, which a caller could take
    // for the program's answer to its arguments.
    logging::WriteRaw("flag redefined: " + std::string(name) + "\n");
    std::abort();
  }
  it->second = std::make_unique<Option>(
      Option{std::string(usage), std::string(default_value), std::string(default_value)});
  return &it->second->value;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -";
    out += name;
    out += " string\n    \t";
    // Every newline in the usage text gets the same indent after it, so a usage of several lines
    // lines up under its first line.
    for (char c : option->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!option->default_value.empty()) {
      out += " (default ";
      logging::AppendQuoted(out, option->default_value);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

bool FlagSet::ParseOne(std::string_view program, std::span<const std::string_view> args, size_t& i,
                       ParseResult& result) {
  const std::string_view arg = args[i];
  // An empty argument or a lone "-" ends parsing with the outcome left at kOk, and that argument
  // stays in rest_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      return false;
    }
  }
  std::string_view name = arg.substr(dashes);
  const auto misuse = [&](std::string message) {
    result.outcome = Outcome::kMisuse;
    result.output = std::move(message) + "\n" + Usage(program);
    return false;
  };
  // This rejects a third dash, as in "---port=1", and an equals sign with no name before it, as in
  // "-=1" or "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return misuse("bad flag syntax: " + std::string(arg));
  }
  ++i;
  std::string_view value;
  bool has_value = false;
  // The search starts at 1 and splits on the first '=' after the name, so "-port=a=b" stores
  // "a=b".
  if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const auto it = options_.find(name);
  if (it == options_.end()) {
    // Help is tried only when no defined option matched, so an option named "h" or "help" wins
    // over it; "-help=yes" still asks for help.
    if (name == "help" || name == "h") {
      result.outcome = Outcome::kHelp;
      result.output = Usage(program);
      return false;
    }
    return misuse("flag provided but not defined: -" + std::string(name));
  }
  if (!has_value) {
    if (i >= args.size()) return misuse("flag needs an argument: -" + std::string(name));
    value = args[i++];
  }
  it->second->value.assign(value);
  return true;
}

ParseResult FlagSet::TryParse(std::string_view program, std::span<const std::string_view> args) {
  ParseResult result;
  size_t i = 0;
  while (i < args.size() && ParseOne(program, args, i, result)) {
  }
  // When "--" ended parsing, i already points past it, so "--" never lands in rest_.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

void FlagSet::Parse(int argc, const char* const* argv) {
  // An empty argument vector has no program name either; both are empty.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  const ParseResult result = TryParse(program, args);
  switch (result.outcome) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      logging::WriteRaw(result.output);
      std::exit(0);
    case Outcome::kMisuse:
      logging::WriteRaw(result.output);
      std::exit(2);
  }
}

FlagSet& CommandLine() {
  static FlagSet set;
  return set;
}

}  // namespace flag
