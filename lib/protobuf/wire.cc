#include "lib/protobuf/wire.h"

#include <cstring>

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
    if (i == 9 && b > 1) return false;  // would overflow 64 bits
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
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lo = 0xa0;  // overlong
      if (b == 0xed) hi = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;  // overlong
      if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= need; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

}  // namespace protobuf::wire
