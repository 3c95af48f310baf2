// Feeds arbitrary octets to the HPACK decoder as a run of header blocks cut
// into arbitrary fragments, and checks what must hold for any input:
//   - no crash, leak or undefined behaviour;
//   - each field comes with the syntax of its own octets, however long ago
//     they entered the dynamic table;
//   - the outcome (fields, errors, table) does not depend on how the blocks
//     are cut into fragments;
//   - every block that decodes whole re-encodes with our encoder and decodes
//     back to the same fields.
//
// Input layout: octet 0 picks the header list limit, octet 1 seeds the cuts,
// the rest is the header block data.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/http2/hpack.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  std::vector<Fields> blocks;
  bool failed = false;
  size_t failed_block = 0;
  Fields table;
  uint32_t table_size = 0;
  bool operator==(const Outcome&) const = default;
};

// A small deterministic generator, so both runs cut blocks at the same places.
struct Cuts {
  uint32_t state;
  uint32_t Next(uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return bound == 0 ? 0 : state % bound;
  }
};

// Decodes `data` as blocks whose lengths come from `blocks`; within a block,
// fragments are cut by `fragments` (nullptr: the block is fed whole).
Outcome Decode(std::span<const uint8_t> data, uint64_t limit, Cuts blocks, Cuts* fragments) {
  Outcome out;
  http2::HpackDecoder decoder;
  size_t pos = 0;
  while (pos < data.size() && !out.failed) {
    const size_t block_end = pos + 1 + blocks.Next(static_cast<uint32_t>(data.size() - pos));
    Fields fields;
    auto on_field = [&](std::string_view n, std::string_view v, http2::FieldSyntax syntax) {
      if (syntax != http2::ClassifyField(n, v)) std::abort();
      fields.emplace_back(n, v);
    };
    decoder.BeginBlock(limit);
    bool ok = true;
    while (ok && pos < block_end) {
      size_t n = block_end - pos;
      if (fragments != nullptr) n = 1 + fragments->Next(static_cast<uint32_t>(n));
      ok = decoder.Feed(data.subspan(pos, n), on_field) == http2::HpackDecoder::Result::kOk;
      pos += n;
    }
    if (ok) ok = decoder.EndBlock() == http2::HpackDecoder::Result::kOk;
    if (!ok) {
      out.failed = true;
      out.failed_block = out.blocks.size();
    }
    out.blocks.push_back(ok ? std::move(fields) : Fields{});
  }
  for (size_t i = 0; i < decoder.table().dynamic_count(); ++i) {
    const http2::HeaderField f = decoder.table().dynamic_entry(i);
    out.table.emplace_back(f.name, f.value);
  }
  out.table_size = decoder.table().size();
  return out;
}

void CheckRoundTrip(const std::vector<Fields>& blocks) {
  http2::HpackEncoder encoder;
  http2::HpackDecoder decoder;
  for (const Fields& fields : blocks) {
    std::vector<http2::HeaderField> views;
    for (const auto& [n, v] : fields) views.push_back({n, v});
    std::string encoded;
    encoder.Encode(views, encoded);
    Fields back;
    decoder.BeginBlock(UINT64_MAX);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
    if (decoder.Feed(bytes, [&](std::string_view n, std::string_view v, http2::FieldSyntax) { back.emplace_back(n, v); }) !=
            http2::HpackDecoder::Result::kOk ||
        decoder.EndBlock() != http2::HpackDecoder::Result::kOk || back != fields) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Small limits (0 to 8128) put the limit inside the input; 255 is the
  // connection's 16 MiB.
  const uint64_t limit = data[0] == 255 ? 16777216 : uint64_t{data[0]} * 32;
  const Cuts blocks{0x9e3779b9u ^ data[1]};
  Cuts fragments{0x85ebca6bu ^ (uint32_t{data[1]} << 8) ^ 1u};
  const auto input = std::span(data + 2, size - 2);

  const Outcome whole = Decode(input, limit, blocks, nullptr);
  const Outcome pieces = Decode(input, limit, blocks, &fragments);
  if (!(whole == pieces)) std::abort();
  if (whole.table_size > http2::kDefaultHeaderTableSize) std::abort();
  CheckRoundTrip(whole.blocks);
  return 0;
}
