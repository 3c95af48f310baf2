#include "lib/http2/hpack_huffman.h"

#include <array>

namespace http2 {
namespace {

constexpr int kSymbolCount = 257;  // 256 octets and EOS
constexpr int kEos = 256;
constexpr int kMaxCodeLength = 30;
constexpr int kFastBits = 8;

// Code length in bits of each symbol, from RFC 7541 Appendix B. The code is
// canonical: codes of one length are consecutive in symbol order, and each
// length starts where the previous one ended, shifted left. The lengths
// alone therefore fix every code (BuildTables() rebuilds them).
constexpr std::array<uint8_t, kSymbolCount> kCodeLength = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  //
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  //
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  //
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  //
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  //
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  //
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  //
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  //
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  //
    30};

struct FastEntry {
  uint16_t symbol = 0;
  uint8_t length = 0;  // 0: the code is longer than kFastBits
};

struct Tables {
  std::array<uint32_t, kSymbolCount> code{};  // right-aligned code of each symbol
  // Symbols sorted by (length, symbol): canonical order.
  std::array<uint16_t, kSymbolCount> sorted{};
  // Per length L: the first code of that length, the index in `sorted` of
  // its symbol, and the exclusive upper bound of codes of length <= L, left-
  // aligned in 32 bits (so a 32-bit window below it holds a code of length
  // <= L).
  std::array<uint32_t, kMaxCodeLength + 1> first_code{};
  std::array<uint16_t, kMaxCodeLength + 1> first_index{};
  std::array<uint64_t, kMaxCodeLength + 1> limit{};
  std::array<FastEntry, 1 << kFastBits> fast{};
};

constexpr Tables BuildTables() {
  Tables t;
  int n = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    for (int sym = 0; sym < kSymbolCount; ++sym) {
      if (kCodeLength[sym] == len) t.sorted[n++] = static_cast<uint16_t>(sym);
    }
  }
  uint32_t code = 0;
  int prev_len = kCodeLength[t.sorted[0]];
  for (int i = 0; i < kSymbolCount; ++i) {
    const int sym = t.sorted[i];
    const int len = kCodeLength[sym];
    if (i > 0) code = (code + 1) << (len - prev_len);
    if (i == 0 || len != prev_len) {
      t.first_code[len] = code;
      t.first_index[len] = static_cast<uint16_t>(i);
    }
    prev_len = len;
    t.code[sym] = code;
    t.limit[len] = static_cast<uint64_t>(code + 1) << (32 - len);
  }
  // Lengths with no code inherit the bound below them.
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    if (t.limit[len] == 0) t.limit[len] = t.limit[len - 1];
  }
  for (int sym = 0; sym < kSymbolCount; ++sym) {
    const int len = kCodeLength[sym];
    if (len > kFastBits) continue;
    const uint32_t base = t.code[sym] << (kFastBits - len);
    for (uint32_t fill = 0; fill < (1u << (kFastBits - len)); ++fill) {
      t.fast[base | fill] = FastEntry{static_cast<uint16_t>(sym), static_cast<uint8_t>(len)};
    }
  }
  return t;
}

constexpr Tables kTables = BuildTables();

// The symbol whose code starts the 32-bit window `window` (missing bits
// beyond the input are ones), and that code's length.
inline FastEntry Lookup(uint32_t window) {
  const FastEntry fast = kTables.fast[window >> (32 - kFastBits)];
  if (fast.length != 0) return fast;
  for (int len = kFastBits + 1;; ++len) {
    if (window < kTables.limit[len]) {
      const uint32_t code = window >> (32 - len);
      const int index = kTables.first_index[len] + static_cast<int>(code - kTables.first_code[len]);
      return FastEntry{kTables.sorted[index], static_cast<uint8_t>(len)};
    }
  }
}

}  // namespace

size_t HuffmanEncodedLength(std::string_view text) {
  uint64_t bits = 0;
  for (unsigned char c : text) bits += kCodeLength[c];
  return static_cast<size_t>((bits + 7) / 8);
}

void HuffmanEncode(std::string_view text, std::string& out) {
  const size_t start = out.size();
  out.resize(start + HuffmanEncodedLength(text));
  char* p = out.data() + start;
  uint64_t acc = 0;  // right-aligned pending bits, fewer than 8 between symbols
  unsigned count = 0;
  for (unsigned char c : text) {
    acc = (acc << kCodeLength[c]) | kTables.code[c];
    count += kCodeLength[c];
    while (count >= 8) {
      count -= 8;
      *p++ = static_cast<char>(acc >> count);
    }
  }
  if (count > 0) {
    // Pad with the leading (all one) bits of EOS.
    *p++ = static_cast<char>((acc << (8 - count)) | (0xffu >> count));
  }
}

bool HuffmanDecoder::Decode(std::span<const uint8_t> in, std::string& out) {
  // At most one symbol per 5 bits (the shortest code).
  const size_t start = out.size();
  out.resize(start + (bit_count_ + 8 * in.size()) / 5);
  char* const first = out.data() + start;
  char* p = first;
  size_t i = 0;
  bool ok = true;
  for (;;) {
    while (bit_count_ <= 56 && i < in.size()) {
      bits_ |= static_cast<uint64_t>(in[i++]) << (56 - bit_count_);
      bit_count_ += 8;
    }
    if (bit_count_ == 0) break;
    const uint64_t padded = bit_count_ >= 64 ? bits_ : bits_ | (~uint64_t{0} >> bit_count_);
    const FastEntry e = Lookup(static_cast<uint32_t>(padded >> 32));
    if (e.length > bit_count_) break;  // incomplete: all input is taken
    if (e.symbol == kEos) {
      ok = false;
      break;
    }
    *p++ = static_cast<char>(e.symbol);
    bits_ <<= e.length;
    bit_count_ -= e.length;
  }
  out.resize(start + static_cast<size_t>(p - first));
  return ok;
}

bool HuffmanDecoder::Finish() const {
  if (bit_count_ == 0) return true;
  if (bit_count_ > 7) return false;
  const uint64_t mask = ~uint64_t{0} << (64 - bit_count_);
  return (bits_ & mask) == mask;
}

}  // namespace http2
