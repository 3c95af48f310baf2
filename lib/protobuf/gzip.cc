/*
 * Builds an uncompressed gzip member: a fixed header, the input copied into DEFLATE stored blocks,
 * then a trailer holding the CRC-32 and the length.
 */
#include "lib/protobuf/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace protobuf {

namespace {

constexpr size_t kMaxStoredBlock = 65535;

void AppendLe16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void AppendLe32(std::string& out, uint32_t v) {
  AppendLe16(out, v & 0xffff);
  AppendLe16(out, v >> 16);
}

uint32_t Crc32(std::span<const uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed large inputs in pieces.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

std::string Gzip(std::span<const uint8_t> data) {
  static constexpr unsigned char kHeader[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  // The header (10), the final block's header (5) and the trailer (8) make 23, and each full block
  // adds 5, so 65535 bytes need 65535 + 23 + 5.
  out.reserve(data.size() + 23 + 5 * (data.size() / kMaxStoredBlock));
  size_t pos = 0;
  for (;;) {
    size_t n = std::min(data.size() - pos, kMaxStoredBlock);
    // For 65535 bytes, the first pass has n = 65535 and is not last; the second has n = 0 and
    // writes the empty final block.
    bool last = n < kMaxStoredBlock;  // a full block is never the last one
    out.push_back(last ? 0x01 : 0x00);
    AppendLe16(out, static_cast<uint32_t>(n));
    // NLEN, the ones' complement of LEN, which an inflater checks against LEN.
    AppendLe16(out, static_cast<uint32_t>(~n & 0xffff));
    out.append(reinterpret_cast<const char*>(data.data() + pos), n);
    pos += n;
    if (last) break;
  }
  AppendLe32(out, Crc32(data));
  // ISIZE is the length mod 2^32; the cast drops the high bits.
  AppendLe32(out, static_cast<uint32_t>(data.size()));
  return out;
}

}  // namespace protobuf
