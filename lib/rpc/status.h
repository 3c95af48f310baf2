// The RPC layer's names for the gRPC status vocabulary, which it shares with
// the transport (lib/http2/grpc_status.h).
#pragma once

#include "lib/http2/grpc_status.h"

namespace rpc {

using Code = http2::StatusCode;
using Status = http2::Status;

}  // namespace rpc
