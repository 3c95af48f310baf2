/*
 * Encodes, sizes and decodes records through their layout. Each known field is a std::string at a
 * layout offset, and the record also holds raw unknown-field bytes and a 32-bit size cache at
 * layout offsets. Marshal checks UTF-8 first, then sizes the record with SizeRecord, which fills
 * the cache, and writes into space reserved up front. Unmarshal resets the record and walks the
 * input with the wire reader. It stores bytes-typed known fields and copies every other field
 * verbatim into the unknown bytes.
 */
#include "lib/protobuf/codec.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "lib/protobuf/fatal.h"
#include "lib/protobuf/wire.h"

namespace protobuf {

namespace {

using internal::FieldLayout;
using internal::Layout;

// The offset must be that of a std::string member of the record; nothing here checks it.
std::string& TextAt(void* record, size_t offset) {
  return *reinterpret_cast<std::string*>(static_cast<char*>(record) + offset);
}

int32_t& Int32At(void* record, size_t offset) {
  return *reinterpret_cast<int32_t*>(static_cast<char*>(record) + offset);
}

uint64_t BytesTag(uint32_t number) {
  return (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire::WireType::kBytes);
}

// For field 3 with a 300-byte string the tag 26 takes 1 byte and the length 300 takes 2, giving
// 303.
size_t FieldSize(const FieldLayout& f, size_t len) {
  return wire::VarintSize(BytesTag(f.number)) + wire::VarintSize(len) + len;
}

// Sizes the record and stores the result in its sizeCache.
size_t SizeRecord(const Layout& layout, void* record) {
  size_t n = 0;
  for (const FieldLayout& f : layout.fields) {
    size_t len = TextAt(record, f.offset).size();
    if (len != 0) n += FieldSize(f, len);
  }
  // Unknown fields are stored already encoded, so they add their byte count as is.
  n += TextAt(record, layout.unknown_fields_offset).size();
  Int32At(record, layout.size_cache_offset) =
      n <= static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(n) : 0;
  return n;
}

// Linear search; if two layout fields shared a number, the first would win.
const FieldLayout* FindField(const Layout& layout, uint32_t number) {
  for (const FieldLayout& f : layout.fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

}  // namespace

size_t Size(Message m) {
  if (!m.IsValid()) return 0;
  return SizeRecord(m.Info()->layout(), m.Record());
}

std::optional<Error> Marshal(Message m, std::string& out) {
  if (!m.IsValid()) return std::nullopt;
  const Layout& layout = m.Info()->layout();
  void* record = m.Record();
  for (const FieldLayout& f : layout.fields) {
    // Every string is checked before out is touched, so an error leaves out exactly as it was.
    if (!wire::ValidUtf8(TextAt(record, f.offset))) return Error(ErrorCode::kInvalidUtf8);
  }
  size_t start = out.size();
  // One resize, then in-place writes. The loop below fills exactly SizeRecord's count because both
  // skip empty strings and use the same tag and length encoding.
  out.resize(start + SizeRecord(layout, record));
  char* p = out.data() + start;
  for (const FieldLayout& f : layout.fields) {
    const std::string& s = TextAt(record, f.offset);
    if (s.empty()) continue;
    p = wire::PutVarint(p, BytesTag(f.number));
    p = wire::PutVarint(p, s.size());
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  const std::string& unknown = TextAt(record, layout.unknown_fields_offset);
  // Unknown bytes always follow the known fields, wherever they appeared in the input.
  if (!unknown.empty()) std::memcpy(p, unknown.data(), unknown.size());
  return std::nullopt;
}

std::optional<Error> Unmarshal(std::span<const uint8_t> in, Message m) {
  if (!m.IsValid()) Fatal("proto: cannot decode into an absent message");
  const Layout& layout = m.Info()->layout();
  void* record = m.Record();
  // Reset first, so no old value survives; after an error the record keeps whatever was stored
  // before it.
  layout.reset(record);
  std::string* unknown = nullptr;  // looked up only when an unknown field is met

  wire::Reader r(in.data(), in.data() + in.size());
  while (!r.done()) {
    // The start is remembered so that an unknown field is copied whole, tag included.
    const uint8_t* field_start = r.pos();
    uint32_t number;
    wire::WireType type;
    if (!r.ReadTag(number, type)) return Error(ErrorCode::kInvalidWireFormat);
    // A known number with any other wire type falls through and is kept as unknown bytes.
    if (type == wire::WireType::kBytes) {
      if (const FieldLayout* f = FindField(layout, number)) {
        std::string_view value;
        if (!r.ReadBytes(value)) return Error(ErrorCode::kInvalidWireFormat);
        if (!wire::ValidUtf8(value)) return Error(ErrorCode::kInvalidUtf8);
        TextAt(record, f->offset).assign(value);  // the last occurrence wins
        continue;
      }
    }
    // An end group here closes no group of ours: it is stray.
    if (type == wire::WireType::kEndGroup || !r.SkipValue(number, type)) {
      return Error(ErrorCode::kInvalidWireFormat);
    }
    // The unknown string is located once and reused for later unknown fields.
    if (unknown == nullptr) unknown = &TextAt(record, layout.unknown_fields_offset);
    unknown->append(reinterpret_cast<const char*>(field_start), static_cast<size_t>(r.pos() - field_start));
  }
  return std::nullopt;
}

}  // namespace protobuf
