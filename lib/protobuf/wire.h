// Low-level Protocol Buffers wire format: varints, tags, field skipping and
// UTF-8 validation. Shared by the message codec and the descriptor reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protobuf::wire {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

inline constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

// Number of bytes the varint encoding of v takes (1..10).
constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Writes the varint at p (which must have room for VarintSize(v) bytes) and
// returns the position after it.
inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// A forward-only cursor over encoded bytes. Every Read* returns false when the
// input is malformed (truncated, overlong varint, bad tag); the cursor is
// then unspecified and the caller must stop.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  bool done() const { return p_ == end_; }
  const uint8_t* pos() const { return p_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // A varint of at most 10 bytes whose tenth byte carries no more than the
  // 64th bit.
  bool ReadVarint(uint64_t& v) {
    if (p_ != end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    return ReadVarintSlow(v);
  }

  // A tag: field number 1..2^29-1 and wire type 0..5.
  bool ReadTag(uint32_t& number, WireType& type) {
    uint64_t tag;
    if (!ReadVarint(tag)) return false;
    uint64_t n = tag >> 3;
    uint8_t t = static_cast<uint8_t>(tag & 7);
    if (n == 0 || n > kMaxFieldNumber || t > 5) return false;
    number = static_cast<uint32_t>(n);
    type = static_cast<WireType>(t);
    return true;
  }

  // A length-delimited payload (length varint, then that many bytes).
  bool ReadBytes(std::string_view& out) {
    uint64_t len;
    if (!ReadVarint(len) || len > remaining()) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return true;
  }

  bool Skip(size_t n) {
    if (n > remaining()) return false;
    p_ += n;
    return true;
  }

  // Skips the value of a field whose tag was just read. A start group is
  // skipped through its matching end group, nested groups included; an end
  // group here is stray (the caller handles the end of its own group).
  bool SkipValue(uint32_t number, WireType type, int depth = 0);

 private:
  bool ReadVarintSlow(uint64_t& v);

  const uint8_t* p_;
  const uint8_t* end_;
};

// True when s is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool ValidUtf8(std::string_view s);

}  // namespace protobuf::wire
