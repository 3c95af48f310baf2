#include "lib/protobuf/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace protobuf {
namespace {

// Inflates one gzip member with zlib; fails the test on any error.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);  // 16: expect a gzip wrapper
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  do {
    char buf[16384];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
  inflateEnd(&zs);
  return out;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

TEST(Gzip, StoredBlocksHeaderAndTrailerByteForByte) {
  // Sizes around the 65535-byte block limit, including the exact multiples
  // that need an empty last block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{230}, size_t{65534}, size_t{65535}, size_t{65536},
                      size_t{131070}, size_t{131071}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 8));
    std::string gz = Gzip({reinterpret_cast<const uint8_t*>(data.data()), data.size()});

    size_t full_blocks = size / 65535;
    ASSERT_EQ(gz.size(), size + 23 + 5 * full_blocks) << size;
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10)) << size;

    // Walk the blocks: full non-final ones, then one final block with the rest.
    size_t at = 10, consumed = 0;
    for (size_t b = 0; b <= full_blocks; ++b) {
      bool last = b == full_blocks;
      size_t len = last ? size - consumed : 65535;
      EXPECT_EQ(static_cast<uint8_t>(gz[at]), last ? 1 : 0) << size;
      EXPECT_EQ(Le16(gz, at + 1), len) << size;
      EXPECT_EQ(Le16(gz, at + 3), static_cast<uint16_t>(~len)) << size;
      EXPECT_EQ(gz.compare(at + 5, len, data, consumed, len), 0) << size;
      at += 5 + len;
      consumed += len;
    }
    ASSERT_EQ(at + 8, gz.size());
    EXPECT_EQ(Le32(gz, at), crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(size)));
    EXPECT_EQ(Le32(gz, at + 4), size);
    EXPECT_EQ(Gunzip(gz), data) << size;
  }
}

TEST(Gzip, KnownVectorForEmptyInput) {
  // Header, one empty final stored block, CRC-32 0 and length 0.
  EXPECT_EQ(Gzip({}), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
                                  "\x01\x00\x00\xff\xff"
                                  "\x00\x00\x00\x00\x00\x00\x00\x00",
                                  23));
}

}  // namespace
}  // namespace protobuf
