// The signatures that every unary method shares: the handler named in a
// service descriptor, the decode function it is given, and the optional
// interceptor around the implementation.
#pragma once

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/rpc/context.h"
#include "lib/rpc/error.h"
#include "lib/rpc/value.h"

namespace rpc {

// A non-owning reference to a callable; valid while the callable lives.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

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
