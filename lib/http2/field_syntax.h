// The syntax HTTP/2 asks of a header field's octets (RFC 9113 §8.2.1):
// names are lower-case tokens, values hold no NUL, CR or LF.
//
// A field is classified once, when its octets arrive; the HPACK decoder keeps
// the classification beside each dynamic table entry, so a field that a
// header block references again and again, however long, is checked in
// constant time at each reference. Which pseudo-header fields a request may
// carry, and where, depends on the block and is left to the caller.
#pragma once

#include <cstdint>
#include <string_view>

namespace http2 {

struct FieldSyntax {
  enum class Name : uint8_t {
    kMalformed,  // empty, or an octet that is not a lower-case token character
    kRegular,    // a lower-case token: RFC 9110 §5.6.2 token characters, no upper case
    kPseudo,     // ':' then a lower-case token (RFC 9113 §8.3)
  };
  Name name = Name::kMalformed;
  bool value_ok = false;  // the value has no NUL, CR or LF

  bool operator==(const FieldSyntax&) const = default;
};

FieldSyntax::Name ClassifyFieldName(std::string_view name);
// Whether `value` is free of NUL, CR and LF; any other octet, 0x80 and up
// included, is allowed.
bool FieldValueOk(std::string_view value);

inline FieldSyntax ClassifyField(std::string_view name, std::string_view value) {
  return FieldSyntax{ClassifyFieldName(name), FieldValueOk(value)};
}

}  // namespace http2
