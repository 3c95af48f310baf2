// UTF-8 decoding shared by the quoting and JSON escaping of log texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace logging {

// Decodes one UTF-8 sequence at the start of non-empty `s` whose first byte
// is >= 0x80. Returns its length (2 to 4) and stores the rune, or returns 0
// when the bytes are not a valid, shortest-form, non-surrogate sequence of
// a rune up to U+10FFFF (then only the first byte should be consumed).
size_t DecodeUtf8(std::string_view s, uint32_t& rune);

}  // namespace logging
