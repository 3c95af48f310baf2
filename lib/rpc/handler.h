// The signatures that every unary method shares: the handler named in a
// service descriptor, the decode function it is given, and the optional
// interceptor around the implementation.
#pragma once

#include <functional>
#include <string_view>

#include "lib/log/function_ref.h"
#include "lib/rpc/context.h"
#include "lib/rpc/error.h"
#include "lib/rpc/value.h"

namespace rpc {

// Parameters called during the call they are passed to (lib/log/function_ref.h).
template <typename Signature>
using FunctionRef = logging::FunctionRef<Signature>;

// What a unary handler, an interceptor and the step it wraps return: the
// reply (type-erased, possibly owning it) and an error (null on success).
struct UnaryResult {
  Value reply;
  Error err;
};

// Call information handed to an interceptor.
struct UnaryServerInfo {
  Value server;                  // the implementation as the handler received it (not owned)
  std::string_view full_method;  // "/package.Service/Method"
};

// Fills the type-erased message from the call's request bytes.
using DecodeFunc = FunctionRef<Error(const Value& message)>;

// The step an interceptor wraps: calls the implementation with a request.
using UnaryHandler = std::function<UnaryResult(Context& ctx, const Value& request)>;

// Runs around the implementation; decides whether, how often and with what
// `handler` runs, and its results become the call's.
using UnaryServerInterceptor = std::function<UnaryResult(Context& ctx, const Value& request,
                                                         const UnaryServerInfo& info,
                                                         const UnaryHandler& handler)>;

// The handler of one unary method, as a service descriptor names it.
// `server` is the implementation as registered; `interceptor` may be null.
using MethodHandler = UnaryResult (*)(const Value& server, Context& ctx, DecodeFunc dec,
                                      const UnaryServerInterceptor* interceptor);

}  // namespace rpc
