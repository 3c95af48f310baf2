#include "lib/log/quote.h"

#include <cstdint>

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
  for (const Range& range : kNonPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at the start of `s` (non-empty, first byte
// >= 0x80). Returns its length and stores the rune, or returns 0 when the
// first byte does not start a valid, shortest-form, non-surrogate sequence.
size_t DecodeRune(std::string_view s, uint32_t& rune) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t len;
  uint32_t r;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  rune = r;
  return len;
}

void AppendHex(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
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
  if (c < 0x20 || c == 0x7F) {
    AppendHex(out, 'x', static_cast<uint8_t>(c), 2);
    return;
  }
  out += c;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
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
    const size_t len = DecodeRune(text.substr(i), rune);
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
