/*
 * Decodes one UTF-8 sequence by checking the lead byte, the length and each continuation byte, so
 * that only shortest-form, non-surrogate runes up to U+10FFFF are accepted.
 */
#include "lib/log/utf8.h"

namespace logging {

size_t DecodeUtf8(std::string_view s, uint32_t& rune) {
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
    // Only the second byte has the narrowed range. For C3 A9, the rune is (0x03 << 6) | 0x29 =
    // 0xE9.
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  rune = r;
  return len;
}

}  // namespace logging
