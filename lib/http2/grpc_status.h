// gRPC statuses: the standard codes and the status a call ends with. One
// vocabulary for the transport, which writes them into "grpc-status" and
// "grpc-message", and for the RPC layer, which makes them from errors.
#pragma once

#include <cstdint>
#include <string>

namespace http2 {

// The standard gRPC status codes, with their wire numbers.
enum class StatusCode : uint32_t {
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

// The outcome of a call: a code and the message for "grpc-message" (not yet
// percent-encoded; the transport does that).
struct Status {
  StatusCode code = StatusCode::OK;
  std::string message;

  bool ok() const { return code == StatusCode::OK; }
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace http2
