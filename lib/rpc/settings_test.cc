#include "lib/rpc/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/log/run_in_child.h"

namespace rpc {
namespace {

TEST(SettingsTest, Http2DebugLevel) {
  struct Case {
    const char* value;
    int want;
  } const cases[] = {{nullptr, 0}, {"1", 1}, {"2", 2}, {"0", 0}, {"3", 0}, {"", 0}, {" 1", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseEnvironmentSettings(nullptr, nullptr, nullptr, c.value).http2_debug, c.want)
        << (c.value ? c.value : "(unset)");
  }
}

// The environment is read once, on first use, and the component logger is
// configured with what it says.
TEST(SettingsTest, ReadFromTheEnvironmentAndHandedToTheLogger) {
  auto r = logging::testing::RunInChild([] {
    ::setenv("RPC_LOG_SEVERITY", "info", 1);
    ::setenv("RPC_LOG_VERBOSITY", "2", 1);
    ::setenv("RPC_LOG_FORMAT", "JSON", 1);
    ::setenv("HTTP2_DEBUG", "2", 1);
    const EnvironmentSettings& s = Settings();
    ::setenv("HTTP2_DEBUG", "1", 1);  // too late: read once
    const std::string seen = std::to_string(Settings().http2_debug) + std::to_string(s.log.verbosity);
    ::write(1, seen.data(), seen.size());
    CoreLog().Info("up");
  });
  EXPECT_EQ(r.out, "22");
  EXPECT_EQ(r.err, "{\"message\":\"[core] up\",\"severity\":\"INFO\"}\n");
}

}  // namespace
}  // namespace rpc
