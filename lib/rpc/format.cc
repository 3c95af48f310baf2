/*
 * Implements Format as one pass over the format bytes that copies plain text and hands each verb
 * the next FormatArg in order. FormatArg::AppendTo picks the plain, quoted or "%!verb(type=value)"
 * form by matching the verb against the argument's kind, and AppendTyped supplies the type=value
 * form also used for leftover arguments.
 */
#include "lib/rpc/format.h"

#include "lib/log/quote.h"
#include "lib/rpc/error.h"

namespace rpc {

std::string_view FormatArg::TypeName() const {
  switch (kind_) {
    case Kind::kText: return "string";
    case Kind::kSigned: return "int";
    case Kind::kUnsigned: return "uint";
    case Kind::kError: return "error";
  }
  return "";
}

void FormatArg::AppendPlain(std::string& out) const {
  switch (kind_) {
    case Kind::kText: out += text_; return;
    case Kind::kSigned: out += std::to_string(signed_); return;
    case Kind::kUnsigned: out += std::to_string(unsigned_); return;
    case Kind::kError:
      // A null error reads "<nil>", so a message never hides that there was none.
      if (*error_) {
        out += error_->Text();
      } else {
        out += "<nil>";
      }
      return;
  }
}

void FormatArg::AppendTo(std::string& out, char verb) const {
  const bool integer = kind_ == Kind::kSigned || kind_ == Kind::kUnsigned;
  const bool textual = kind_ == Kind::kText || kind_ == Kind::kError;
  // %v fits every kind, %s and %q only text and errors, %d only integers; so Format("%d", {"x"})
  // falls through to "%!d(string=x)".
  if (verb == 'v' || (verb == 's' && textual) || (verb == 'd' && integer)) {
    AppendPlain(out);
    return;
  }
  if (verb == 'q' && textual) {
    std::string plain;
    AppendPlain(plain);
    logging::AppendQuoted(out, plain);
    return;
  }
  out += "%!";
  out += verb;
  out += '(';
  AppendTyped(out);
  out += ')';
}

void FormatArg::AppendTyped(std::string& out) const {
  out += TypeName();
  out += '=';
  AppendPlain(out);
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A trailing lone '%' has no verb to read, so it is marked and scanning stops.
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument keeps its verb, as "%!s(MISSING)", and each later verb is marked the same
    // way.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    (next++)->AppendTo(out, verb);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (auto it = next; it != args.end(); ++it) {
      if (it != next) out += ", ";
      it->AppendTyped(out);
    }
    out += ')';
  }
  return out;
}

}  // namespace rpc
