// The settings the RPC layer and the layers under it read from the
// environment, read in this one place and handed down: to the component
// logger (logging::Configure) and to the transport (ConnectionOptions).
//
//   RPC_LOG_SEVERITY   lowest severity written (see logging::ParseComponentSettings)
//   RPC_LOG_VERBOSITY  verbosity; 2 or more adds the transport's lines
//   RPC_LOG_FORMAT     "json" in any case: lines as JSON objects
//   HTTP2_DEBUG        "1": each rejected request header block; "2": also
//                      every frame read and written and every decoded field
#pragma once

#include "lib/log/component.h"

namespace rpc {

struct EnvironmentSettings {
  logging::ComponentSettings log;
  int http2_debug = 0;  // 0, 1 or 2
};

// The settings the given values ask for (null: unset).
EnvironmentSettings ParseEnvironmentSettings(const char* severity, const char* verbosity, const char* format,
                                             const char* http2_debug);

// Read from the environment on first use (thread-safe, once); that first use
// also configures the component logger.
const EnvironmentSettings& Settings();

// The RPC layer's "core" component logger, with the settings in place.
const logging::Component& CoreLog();

}  // namespace rpc
