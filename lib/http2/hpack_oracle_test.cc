// Our HPACK against an independent implementation (libnghttp2's deflater and
// inflater): many blocks on one connection in each direction, so the dynamic
// tables of both sides must stay in step, with table size changes between
// blocks.
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"
#include "lib/http2/hpack_test_util.h"

namespace http2 {
namespace {

using testing::DecodeBlock;
using testing::DynamicEntries;
using testing::Fields;
using testing::Split;
using testing::Views;

// The oracle refuses fields over 64 KiB (name + value).
constexpr size_t kOracleFieldCap = 60000;

struct DeflaterDeleter {
  void operator()(nghttp2_hd_deflater* d) const { nghttp2_hd_deflate_del(d); }
};
struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* i) const { nghttp2_hd_inflate_del(i); }
};

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Inflates one block; false on a decoding error.
bool Inflate(nghttp2_hd_inflater* inflater, std::string_view block, Fields& out) {
  auto* in = reinterpret_cast<uint8_t*>(const_cast<char*>(block.data()));
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) return false;
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) out.emplace_back(View(nv.name, nv.namelen), View(nv.value, nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      return true;
    }
    if (used == 0 && left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return false;
  }
}

// The oracle's dynamic table, newest first, read through `get(index)`.
template <typename Get>
Fields OracleTable(size_t entries, Get get) {
  Fields out;
  for (size_t i = HeaderTable::kStaticCount + 1; i <= entries; ++i) {
    const nghttp2_nv* nv = get(i);
    out.emplace_back(View(nv->name, nv->namelen), View(nv->value, nv->valuelen));
  }
  return out;
}

// Random fields: names from a small set (so names and whole fields repeat
// and get indexed) or random tokens; values of random octets, usually short,
// sometimes up to the oracle's cap.
Fields RandomFields(std::mt19937& rng) {
  static const char* const kNames[] = {":status",     "content-type", "grpc-status", "grpc-message", ":path",
                                       "user-agent", "x-a",          "x-b",         "cache-control"};
  std::uniform_int_distribution<int> count(0, 10), pick(0, 11), byte(0, 255), shape(0, 19);
  Fields fields;
  for (int i = count(rng); i > 0; --i) {
    std::string name;
    const int p = pick(rng);
    if (p < 9) {
      name = kNames[p];
    } else {
      for (int n = 1 + byte(rng) % 12; n > 0; --n) name.push_back(static_cast<char>('a' + byte(rng) % 26));
    }
    size_t length = static_cast<size_t>(byte(rng) % 24);
    const int s = shape(rng);
    if (s == 0) length = kOracleFieldCap - name.size();
    if (s == 1) length = 1000 + static_cast<size_t>(byte(rng)) * 10;
    std::string value;
    const bool text = shape(rng) < 15;
    for (size_t n = 0; n < length; ++n) {
      value.push_back(static_cast<char>(text ? 'a' + byte(rng) % 26 : byte(rng)));
    }
    if (shape(rng) < 5) value = "0";  // a frequently repeated field
    fields.emplace_back(std::move(name), std::move(value));
  }
  return fields;
}

const uint32_t kTableSizes[] = {4096, 0, 100, 256, 8192, 4096, 1000, 4096};

TEST(HpackOracle, OurEncoderToTheirInflater) {
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater;
  {
    nghttp2_hd_inflater* raw = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&raw), 0);
    inflater.reset(raw);
  }
  HpackEncoder encoder;
  std::mt19937 rng(11);
  for (int block = 0; block < 800; ++block) {
    if (block % 100 == 50) {
      // Both settings change between blocks; the peer wants to hear of any
      // decrease in the next block.
      const uint32_t size = kTableSizes[(block / 100) % std::size(kTableSizes)];
      ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater.get(), size), 0);
      encoder.SetPeerMaxTableSize(size);
    }
    const Fields fields = RandomFields(rng);
    std::string out;
    encoder.Encode(Views(fields), out);
    Fields got;
    ASSERT_TRUE(Inflate(inflater.get(), out, got)) << "block " << block;
    ASSERT_EQ(got, fields) << "block " << block;
    nghttp2_hd_inflater* i = inflater.get();
    ASSERT_EQ(OracleTable(nghttp2_hd_inflate_get_num_table_entries(i),
                          [i](size_t idx) { return nghttp2_hd_inflate_get_table_entry(i, idx); }),
              DynamicEntries(encoder.table()))
        << "block " << block;
    ASSERT_EQ(nghttp2_hd_inflate_get_dynamic_table_size(i), encoder.table().size());
  }
}

TEST(HpackOracle, TheirDeflaterToOurDecoder) {
  std::unique_ptr<nghttp2_hd_deflater, DeflaterDeleter> deflater;
  {
    nghttp2_hd_deflater* raw = nullptr;
    ASSERT_EQ(nghttp2_hd_deflate_new(&raw, kDefaultHeaderTableSize), 0);
    deflater.reset(raw);
  }
  HpackDecoder decoder;
  std::mt19937 rng(12);
  for (int block = 0; block < 800; ++block) {
    if (block % 100 == 50) {
      // Our setting stays 4096; the peer may use any size up to it.
      const uint32_t size = std::min(kTableSizes[(block / 100) % std::size(kTableSizes)], 4096u);
      ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater.get(), size), 0);
    }
    const Fields fields = RandomFields(rng);
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      // Some fields never indexed, as a peer marks sensitive ones.
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), static_cast<uint8_t>(rng() % 8 == 0 ? NGHTTP2_NV_FLAG_NO_INDEX : 0)});
    }
    std::vector<uint8_t> out(nghttp2_hd_deflate_bound(deflater.get(), nva.data(), nva.size()));
    const ssize_t n = nghttp2_hd_deflate_hd(deflater.get(), out.data(), out.size(), nva.data(), nva.size());
    ASSERT_GE(n, 0);
    out.resize(static_cast<size_t>(n));
    const auto r = DecodeBlock(decoder, out, block % 2 ? Split::kRandom : Split::kWhole, rng);
    ASSERT_TRUE(r.ok) << "block " << block;
    ASSERT_EQ(r.fields, fields) << "block " << block;
    nghttp2_hd_deflater* d = deflater.get();
    ASSERT_EQ(OracleTable(nghttp2_hd_deflate_get_num_table_entries(d),
                          [d](size_t idx) { return nghttp2_hd_deflate_get_table_entry(d, idx); }),
              DynamicEntries(decoder.table()))
        << "block " << block;
  }
}

TEST(HpackOracle, TheyDecodeOurHuffmanCodeOfEveryOctet) {
  std::string value;
  for (int c = 255; c >= 0; --c) value.push_back(static_cast<char>(c));
  // Literal without indexing, new name "x", Huffman-coded value.
  std::string block("\x00\x01x", 3);
  AppendHpackInteger(block, 0x80, 7, HuffmanEncodedLength(value));
  HuffmanEncode(value, block);
  nghttp2_hd_inflater* inflater = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  Fields got;
  EXPECT_TRUE(Inflate(inflater, block, got));
  nghttp2_hd_inflate_del(inflater);
  EXPECT_EQ(got, (Fields{{"x", value}}));
}

}  // namespace
}  // namespace http2
