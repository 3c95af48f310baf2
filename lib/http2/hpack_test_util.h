// Helpers shared by the HPACK tests: hex input, decoding a block in chosen
// pieces, and snapshots of a header table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http2/hpack.h"

namespace http2::testing {

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// "8286 84be" -> {0x82, 0x86, 0x84, 0xbe}; blanks and line breaks are ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// How a block is cut into Feed calls.
enum class Split { kWhole, kByteByByte, kRandom };
inline constexpr Split kAllSplits[] = {Split::kWhole, Split::kByteByByte, Split::kRandom};

inline const char* SplitName(Split s) {
  switch (s) {
    case Split::kWhole: return "whole";
    case Split::kByteByByte: return "byte by byte";
    case Split::kRandom: return "random pieces";
  }
  return "?";
}

struct BlockResult {
  bool ok = false;           // every Feed and EndBlock returned kOk
  bool feed_failed = false;  // the error came from a Feed, not from EndBlock
  Fields fields;
  std::vector<FieldSyntax> syntax;  // as delivered with each field
};

// Decodes one block, cut as `split` says (random cuts come from `rng`).
// Every field must come with the syntax of its own octets, whether it was
// classified as it arrived or long before, when its table entry was added.
inline BlockResult DecodeBlock(HpackDecoder& decoder, const std::vector<uint8_t>& block, Split split,
                               std::mt19937& rng, uint64_t list_limit = 16777216) {
  BlockResult r;
  decoder.BeginBlock(list_limit);
  auto on_field = [&](std::string_view n, std::string_view v, FieldSyntax syntax) {
    EXPECT_EQ(syntax, ClassifyField(n, v)) << "field " << r.fields.size() << " (" << n << ")";
    r.fields.emplace_back(n, v);
    r.syntax.push_back(syntax);
  };
  size_t pos = 0;
  do {
    size_t n = block.size() - pos;
    if (split == Split::kByteByByte) n = std::min<size_t>(n, 1);
    if (split == Split::kRandom && n > 0) n = std::uniform_int_distribution<size_t>(0, n)(rng);
    if (decoder.Feed(std::span(block).subspan(pos, n), on_field) != HpackDecoder::Result::kOk) {
      r.feed_failed = true;
      return r;
    }
    pos += n;
  } while (pos < block.size());
  r.ok = decoder.EndBlock() == HpackDecoder::Result::kOk;
  return r;
}

// The dynamic table, newest entry first.
inline Fields DynamicEntries(const HeaderTable& table) {
  Fields out;
  for (size_t i = 0; i < table.dynamic_count(); ++i) {
    const HeaderField f = table.dynamic_entry(i);
    out.emplace_back(f.name, f.value);
  }
  return out;
}

inline std::vector<HeaderField> Views(const Fields& fields) {
  std::vector<HeaderField> out;
  for (const auto& [n, v] : fields) out.push_back(HeaderField{n, v});
  return out;
}

}  // namespace http2::testing
