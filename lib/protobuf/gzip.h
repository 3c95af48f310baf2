// gzip (RFC 1952) without compression: one member whose data is DEFLATE
// stored blocks (RFC 1951 §3.2.4). A binding's Descriptor() accessors hand
// out its serialized descriptor in this form, which makes it part of the
// binding's contract (for callers that take a schema as compressed
// descriptor bytes). Serving never makes the copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace protobuf {

// One gzip member holding `data`: the header 1f 8b 08 00 00000000 00 ff
// (deflate, no flags, no time, no extra flags, operating system unknown),
// stored blocks of 65535 bytes while at least 65535 bytes remain and a last
// block with the rest (possibly none: an input that is an exact multiple of
// 65535, 0 included, ends with an empty last block), then the CRC-32 and
// the length (mod 2^32), little-endian. data.size() + 23 bytes plus 5 for
// every whole 65535 bytes. Never fails.
std::string Gzip(std::span<const uint8_t> data);

}  // namespace protobuf
