// The static Huffman code of HPACK (RFC 7541 §5.2, Appendix B): string
// literals may be sent Huffman-coded, padded to a whole octet with the most
// significant bits of the EOS symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http2 {

// Number of octets HuffmanEncode() appends for `text`.
size_t HuffmanEncodedLength(std::string_view text);

// Appends the Huffman coding of `text` to `out`, padded with one bits.
void HuffmanEncode(std::string_view text, std::string& out);

// A resumable decoder for one Huffman-coded string: the coded octets may
// arrive in any number of pieces.
//
//   HuffmanDecoder d;                 // or d.Reset() before each string
//   d.Decode(piece1, out); d.Decode(piece2, out); ...
//   if (!d.Finish()) -> COMPRESSION_ERROR
class HuffmanDecoder {
 public:
  // Prepares for a new string.
  void Reset() {
    bits_ = 0;
    bit_count_ = 0;
  }

  // Appends the symbols completed by `in` to `out`; the bits of a code left
  // incomplete are kept for the next call. false: the EOS symbol was decoded
  // (RFC 7541 §5.2: a decoding error).
  [[nodiscard]] bool Decode(std::span<const uint8_t> in, std::string& out);

  // Ends the string. false when the bits left over are not valid padding:
  // more than 7 bits, or bits that are not all ones (RFC 7541 §5.2).
  [[nodiscard]] bool Finish() const;

 private:
  uint64_t bits_ = 0;    // pending bits, left-aligned: the next code starts at bit 63
  unsigned bit_count_ = 0;
};

}  // namespace http2
