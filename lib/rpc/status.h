// gRPC status codes and the status a call ends with.
#pragma once

#include <cstdint>
#include <string>

namespace rpc {

// The standard gRPC status codes, with their wire numbers.
enum class Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The outcome of a call: a code and a message for "grpc-message".
struct Status {
  Code code = Code::OK;
  std::string message;

  bool ok() const { return code == Code::OK; }
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace rpc
