/*
 * Holds the out-of-line parts of the wire reader and the UTF-8 check: the slow path of varint
 * decoding, the skipping of one field's value, and a validator that scans ASCII eight bytes at a
 * time and hands any other byte to the logging library's decoder.
 */
#include "lib/protobuf/wire.h"

#include <cstring>

#include "lib/log/utf8.h"

namespace protobuf::wire {

namespace {
// Groups nest like messages; a bound keeps hostile input from exhausting the
// stack through recursion.
constexpr int kMaxGroupDepth = 100;
}  // namespace

bool Reader::ReadVarintSlow(uint64_t& v) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return false;
    uint8_t b = *p_++;
    // At i == 9 the shift is 63, so only bit 0 fits; a byte of 0 or 1 also ends the varint, so a
    // continuation bit there fails.
    if (i == 9 && b > 1) return false;  // would overflow 64 bits
    // For example 300 arrives as 0xAC 0x02: i=0 gives 0x2C and continues, i=1 adds 2<<7 = 256,
    // total 300.
    result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      v = result;
      return true;
    }
  }
  return false;
}

bool Reader::SkipValue(uint32_t number, WireType type, int depth) {
  switch (type) {
    case WireType::kVarint: {
      uint64_t ignored;
      return ReadVarint(ignored);
    }
    case WireType::kFixed64:
      return Skip(8);
    case WireType::kFixed32:
      return Skip(4);
    case WireType::kBytes: {
      std::string_view ignored;
      return ReadBytes(ignored);
    }
    case WireType::kStartGroup: {
      // depth counts enclosing groups, so input nested past the limit fails instead of recursing
      // further.
      if (depth >= kMaxGroupDepth) return false;
      for (;;) {
        uint32_t n;
        WireType t;
        if (!ReadTag(n, t)) return false;
        if (t == WireType::kEndGroup) return n == number;  // must close this group
        if (!SkipValue(n, t, depth + 1)) return false;
      }
    }
    case WireType::kEndGroup:
      return false;
  }
  return false;
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (p != end) {
    // ASCII runs are the common case: test eight bytes at a time.
    while (end - p >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      // Any byte with its top bit set stops the fast scan; memcpy reads the eight bytes with no
      // alignment requirement on p.
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    uint32_t rune;
    const size_t n = logging::DecodeUtf8(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)), rune);
    // A zero length from the decoder marks a byte sequence it rejects.
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace protobuf::wire
