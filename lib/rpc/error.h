// Errors as values.
//
// An Error is a cheap, copyable handle that may be null (no error). A
// present error has a text and is one of:
//   - a status error, carrying a Status (made by StatusError or Errorf);
//   - a wrapping error, with a text of its own around another error (Wrap);
//   - the call context's deadline expiry ("context deadline exceeded") or
//     its cancellation ("context canceled");
//   - a plain error with a text (NewError).
// ToStatus() turns any of them into the status a call ends with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/rpc/format.h"
#include "lib/rpc/status.h"

namespace rpc {

class Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return impl_ != nullptr; }

  // The error's message; "" for no error.
  std::string_view Text() const;

  // The status this error itself carries, or null when it is no status error
  // (wrapped statuses are not looked at; see FindStatus).
  const Status* OwnStatus() const;

  // The error this one wraps, or no error. The reference lives as long as
  // this error's chain does.
  const Error& Unwrap() const;

  // Whether both handles refer to the same error (or both are null).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  friend Error NewError(std::string text);
  friend Error Wrap(std::string text, Error inner);
  friend Error StatusError(Status status);

  std::shared_ptr<const Impl> impl_;
};

// A plain error with `text`.
Error NewError(std::string text);

// An error whose message is `text` (usually the inner error's text with
// context around it) and which wraps `inner`; a null `inner` gives a plain
// error.
Error Wrap(std::string text, Error inner);

// An error carrying `status`; no error when the code is OK.
Error StatusError(Status status);

// The status-error constructor: a status of `code` with the message
// Format(format, args); no error for code OK.
template <typename... Args>
Error Errorf(Code code, std::string_view format, const Args&... args) {
  if (code == Code::OK) return Error();
  return StatusError(Status{code, Format(format, {FormatArg(args)...})});
}

// The call context's deadline expiry and cancellation. Each is one shared
// error, so Is() recognises it however deeply it is wrapped.
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrCanceled();          // "context canceled"

// Whether `err` is `target` or wraps it.
bool Is(const Error& err, const Error& target);

// The first status carried along the wrapping chain of `err`, or null.
const Status* FindStatus(const Error& err);

// The status a call ends with when its handler returns `err`:
//   no error                         -> OK, empty message;
//   an error carrying a status       -> that status;
//   an error wrapping a status       -> that status' code, the whole text;
//   the deadline expiry, or wrapping -> DeadlineExceeded, the error's text;
//   the cancellation, or wrapping    -> Canceled, the error's text;
//   anything else                    -> Unknown, the error's text.
Status ToStatus(const Error& err);

}  // namespace rpc
