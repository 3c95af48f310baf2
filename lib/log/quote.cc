/*
 * Builds the double-quoted, escaped form of a text for log messages. AppendQuoted walks the text
 * byte by byte, sending ASCII bytes to AppendAscii and handing any higher byte to DecodeUtf8. A
 * decoded rune is then kept as its own bytes or escaped, as IsPrintableRune and the kNonPrintable
 * table decide, and every hex escape is written by AppendHex.
 */
#include "lib/log/quote.h"

#include <cstdint>

#include "lib/log/utf8.h"

namespace logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Half-open ranges of code points that are shown escaped although they are
// valid: controls, non-ASCII space separators, line/paragraph separators,
// format characters, private use and non-characters. Sorted by start.
struct Range {
  uint32_t first;
  uint32_t last;  // inclusive
};
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintableRune(uint32_t r) {
  // U+nFFFE and U+nFFFF are non-characters in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Because the table is sorted, the first range that starts above r proves r lies outside all of
  // them. For U+00A1, the first range ends at U+00A0 and the next starts at U+00AD, so it is
  // printable.
  for (const Range& range : kNonPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void AppendHex(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  // Writes exactly `digits` hex digits, most significant first. For 0x2028 with 4 digits, the
  // shifts are 12, 8, 4 and 0, giving the digits 2028.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

void AppendAscii(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // This is only reached for bytes below 0x80, so the char comparison never sees a negative value.
  if (c < 0x20 || c == 0x7F) {
    AppendHex(out, 'x', static_cast<uint8_t>(c), 2);
    return;
  }
  out += c;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  // This is a lower bound, since escapes make the result longer.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      AppendAscii(out, text[i]);
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = DecodeUtf8(text.substr(i), rune);
    // Only the first byte is escaped and skipped, so the next byte is read anew; in "\xC3(" the
    // '(' stays as it is.
    if (len == 0) {
      AppendHex(out, 'x', b, 2);
      ++i;
      continue;
    }
    if (IsPrintableRune(rune)) {
      out.append(text.substr(i, len));
    } else if (rune <= 0xFFFF) {
      AppendHex(out, 'u', rune, 4);
    } else {
      AppendHex(out, 'U', rune, 8);
    }
    i += len;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace logging
