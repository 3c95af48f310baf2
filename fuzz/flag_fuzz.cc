// Parses arbitrary argument vectors (the input split at NUL bytes) with the
// program's option set. Whatever the arguments, parsing must end in one of
// its three outcomes with the text that outcome promises: nothing on
// success, the usage text alone for help, and one of the misuse messages
// followed by the usage text otherwise.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/flag/flag.h"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!input.empty()) {
    const size_t nul = input.find('\0');
    args.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  flag::FlagSet set;
  std::string* port = set.String("port", "50051", "Port to listen on");
  const std::string usage = set.Usage("prog");
  const flag::ParseResult r = set.TryParse("prog", args);
  switch (r.outcome) {
    case flag::Outcome::kOk:
      if (!r.output.empty()) std::abort();
      // What parsing left behind is a tail of the arguments.
      if (set.Args().size() > args.size()) std::abort();
      for (size_t i = 0; i < set.Args().size(); ++i) {
        if (set.Args()[i] != args[args.size() - set.Args().size() + i]) std::abort();
      }
      break;
    case flag::Outcome::kHelp:
      if (r.output != usage) std::abort();
      break;
    case flag::Outcome::kMisuse: {
      const std::string_view out = r.output;
      if (out.size() < usage.size() || out.substr(out.size() - usage.size()) != usage) std::abort();
      const std::string_view message = out.substr(0, out.size() - usage.size());
      if (!StartsWith(message, "flag provided but not defined: -") && !StartsWith(message, "flag needs an argument: -") &&
          !StartsWith(message, "bad flag syntax: ")) {
        std::abort();
      }
      if (message.empty() || message.back() != '\n') std::abort();
      break;
    }
  }
  (void)port;
  return 0;
}
