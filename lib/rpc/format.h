// A small printf-like formatter for status messages and log lines.
//
// Verbs: %s a text unchanged; %v a value's usual text (an error's message,
// an integer in decimal); %q a text in double quotes with backslash escapes
// (logging::Quote); %d an integer in decimal; %% a percent sign. A verb that
// does not suit its argument, a missing argument and arguments left over are
// shown in place, as "%!d(string=abc)", "%!s(MISSING)" and
// "%!(EXTRA string=abc)", so a faulty format never loses text.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace rpc {

class Error;

// One argument of Format(); refers to the caller's value, so it must not
// outlive the full expression it was made in.
class FormatArg {
 public:
  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const char* text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  template <std::signed_integral T>
  FormatArg(T value) : kind_(Kind::kSigned), signed_(value) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T value) : kind_(Kind::kUnsigned), unsigned_(value) {}
  FormatArg(const Error& error) : kind_(Kind::kError), error_(&error) {}

  // Appends the argument formatted with `verb` to `out`.
  void AppendTo(std::string& out, char verb) const;
  // Appends "type=value", the form used where an argument does not fit.
  void AppendTyped(std::string& out) const;

 private:
  enum class Kind { kText, kSigned, kUnsigned, kError };
  std::string_view TypeName() const;
  void AppendPlain(std::string& out) const;

  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  const Error* error_ = nullptr;
};

// Returns `format` with its verbs replaced by `args`, in order.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace rpc
