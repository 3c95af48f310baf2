// A non-owning reference to a callable, for parameters that are called
// during the call they are passed to and not kept: no allocation, one
// indirect call. It lives in the lowest library so that every layer uses the
// same one.
#pragma once

#include <type_traits>
#include <utility>

namespace logging {

template <typename Signature>
class FunctionRef;

// Valid only while the callable it refers to lives (a lambda written in the
// call's argument list does for that call).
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

}  // namespace logging
