// The one-line text form of a message (declared in codec.h).
#include <cstdio>
#include <string>
#include <string_view>

#include "lib/protobuf/codec.h"
#include "lib/protobuf/descriptor.h"
#include "lib/protobuf/wire.h"

namespace protobuf {

namespace {

// Writes s in double quotes. Quote, backslash and the usual controls get
// their short escapes; other control bytes and bytes that are not part of a
// well-formed UTF-8 character are written as three-digit octal escapes, so
// the result is always printable UTF-8.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    switch (b) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    if (b >= 0x80 && len > 1 && i + len <= s.size() && wire::ValidUtf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    char esc[5];
    std::snprintf(esc, sizeof esc, "\\%03o", b);
    out += esc;
    ++i;
  }
  out.push_back('"');
}

void AppendSeparator(std::string& out) {
  if (!out.empty() && out.back() != '{') out.push_back(' ');
}

// Writes the unknown fields in r up to its end (or, inside a group, up to
// the group's end tag). Malformed bytes cannot be stored by the decoder; if
// they are met anyway the rest is left out.
bool AppendUnknown(std::string& out, wire::Reader& r, uint32_t group) {
  while (!r.done()) {
    uint32_t n;
    wire::WireType t;
    if (!r.ReadTag(n, t)) return false;
    if (t == wire::WireType::kEndGroup) return n == group;
    AppendSeparator(out);
    out += std::to_string(n);
    out.push_back(':');
    char hex[24];
    switch (t) {
      case wire::WireType::kVarint: {
        uint64_t v;
        if (!r.ReadVarint(v)) return false;
        out += std::to_string(v);
        break;
      }
      case wire::WireType::kFixed32:
      case wire::WireType::kFixed64: {
        size_t size = t == wire::WireType::kFixed32 ? 4 : 8;
        if (r.remaining() < size) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(r.pos()[i]) << (8 * i);
        r.Skip(size);
        std::snprintf(hex, sizeof hex, "0x%0*llx", static_cast<int>(2 * size), static_cast<unsigned long long>(v));
        out += hex;
        break;
      }
      case wire::WireType::kBytes: {
        std::string_view v;
        if (!r.ReadBytes(v)) return false;
        AppendQuoted(out, v);
        break;
      }
      case wire::WireType::kStartGroup:
        out.push_back('{');
        if (!AppendUnknown(out, r, n)) return false;
        out.push_back('}');
        break;
      case wire::WireType::kEndGroup:
        return false;
    }
  }
  return group == 0;
}

}  // namespace

std::string TextForm(Message m) {
  if (!m.IsValid()) return "<nil>";
  MessageInfo* slot = m.Info();
  const internal::Layout& layout = slot->layout();
  const auto* record = static_cast<const char*>(m.Record());
  std::string out;
  for (const FieldDescriptor& fd : slot->descriptor()->fields()) {
    for (const internal::FieldLayout& f : layout.fields) {
      if (f.descriptor != &fd) continue;
      const auto& value = *reinterpret_cast<const std::string*>(record + f.offset);
      if (value.empty()) continue;
      AppendSeparator(out);
      out.append(fd.name()).push_back(':');
      AppendQuoted(out, value);
    }
  }
  const auto& unknown = *reinterpret_cast<const std::string*>(record + layout.unknown_fields_offset);
  const auto* u = reinterpret_cast<const uint8_t*>(unknown.data());
  wire::Reader r(u, u + unknown.size());
  AppendUnknown(out, r, 0);
  return out;
}

}  // namespace protobuf
