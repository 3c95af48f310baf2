/*
 * Turns the logging and HTTP/2 debug environment variables into one EnvironmentSettings.
 * Settings() reads them once through a function-local static, so its first caller, on any thread,
 * also configures the logger. CoreLog calls Settings() first, so that configuration is in place
 * before any core line is written.
 */
#include "lib/rpc/settings.h"

#include <cstdlib>
#include <string_view>

namespace rpc {

EnvironmentSettings ParseEnvironmentSettings(const char* severity, const char* verbosity, const char* format,
                                             const char* http2_debug) {
  EnvironmentSettings s;
  s.log = logging::ParseComponentSettings(severity, verbosity, format);
  const std::string_view debug = http2_debug != nullptr ? http2_debug : "";
  // Only the exact strings "1" and "2" count; "3", " 1", "" or unset give 0.
  s.http2_debug = debug == "1" ? 1 : debug == "2" ? 2 : 0;
  return s;
}

const EnvironmentSettings& Settings() {
  static const EnvironmentSettings settings = [] {
    EnvironmentSettings s = ParseEnvironmentSettings(std::getenv("RPC_LOG_SEVERITY"), std::getenv("RPC_LOG_VERBOSITY"),
                                                     std::getenv("RPC_LOG_FORMAT"), std::getenv("HTTP2_DEBUG"));
    logging::Configure(s.log);
    return s;
  }();
  return settings;
}

const logging::Component& CoreLog() {
  static constexpr logging::Component kCore("core");
  Settings();
  return kCore;
}

}  // namespace rpc
