/*
 * Reads a serialized file descriptor in two stages. ParseOutline, at build time, walks only the
 * file's top level. It sizes the message and service tables from the caller's counts, saves each
 * top-level declaration's raw bytes and name, and returns an error text on mismatch.
 * CompleteDetail later parses fields and methods from the saved bytes and resolves message
 * references through the dependency index list and the type list; failures there end the process
 * with the file's path in the text. Names and raw spans are views into the caller's bytes, which
 * must outlive the descriptor.
 */
#include "lib/protobuf/descriptor.h"

#include <string>

#include "lib/protobuf/fatal.h"
#include "lib/protobuf/message.h"
#include "lib/protobuf/registry.h"
#include "lib/protobuf/wire.h"

namespace protobuf {

namespace {

using wire::Reader;
using wire::WireType;

// Field numbers of the descriptor schema that this runtime reads.
namespace file_field {
// Any other field of the file is skipped.
constexpr uint32_t kName = 1, kPackage = 2, kMessage = 4, kEnum = 5, kService = 6, kExtension = 7,
                   kSyntax = 12;
}
// Field 1 is the name in every declaration (message, enum, service, ...).
constexpr uint32_t kDeclarationName = 1;
namespace message_field {
constexpr uint32_t kField = 2, kNested = 3, kEnum = 4, kExtension = 6, kOneof = 8;
}
namespace field_field {
constexpr uint32_t kName = 1, kNumber = 3, kLabel = 4, kType = 5, kTypeName = 6, kJsonName = 10,
                   kProto3Optional = 17;
}
namespace service_field {
constexpr uint32_t kMethod = 2;
}
namespace method_field {
constexpr uint32_t kName = 1, kInput = 2, kOutput = 3, kClientStreaming = 5, kServerStreaming = 6;
}

Reader ReaderOf(std::span<const uint8_t> bytes) { return Reader(bytes.data(), bytes.data() + bytes.size()); }

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Walks the fields of one encoded message, handing each to visit(number,
// type, reader) which must consume its value (or return false to fail).
template <typename Visit>
bool ForEachField(std::span<const uint8_t> bytes, Visit visit) {
  Reader r = ReaderOf(bytes);
  while (!r.done()) {
    uint32_t number;
    WireType type;
    if (!r.ReadTag(number, type)) return false;
    if (!visit(number, type, r)) return false;
  }
  return true;
}

// A wrong wire type counts as malformed here rather than being skipped.
bool ReadString(WireType type, Reader& r, std::string_view& out) {
  return type == WireType::kBytes && r.ReadBytes(out);
}

bool ReadInt(WireType type, Reader& r, int64_t& out) {
  uint64_t v;
  if (type != WireType::kVarint || !r.ReadVarint(v)) return false;
  // The cast keeps the bits, so negative values encoded as ten-byte varints come back negative.
  out = static_cast<int64_t>(v);
  return true;
}

// The name of an encoded declaration.
bool ReadDeclarationName(std::string_view bytes, std::string_view& name) {
  // A later field 1 overwrites an earlier one. Without a field 1 the name is left as it was, which
  // callers must check.
  return ForEachField(AsBytes(bytes), [&](uint32_t n, WireType t, Reader& r) {
    if (n == kDeclarationName) return ReadString(t, r, name);
    return r.SkipValue(n, t);
  });
}

// For package "test" and name "Pair" this gives "test.Pair"; with no package the bare name.
std::string FullName(std::string_view package, std::string_view name) {
  if (package.empty()) return std::string(name);
  std::string s(package);
  s.push_back('.');
  s.append(name);
  return s;
}

[[noreturn]] void DetailFailure(const FileDescriptor& file, std::string_view what) {
  std::string text = "proto: file ";
  text.append("\"").append(file.path()).append("\": ").append(what);
  Fatal(text);
}

}  // namespace

FileDescriptor* FileDescriptor::ParseOutline(const Source& source, std::string* error) {
  auto fail = [&](std::string text) -> FileDescriptor* {
    *error = std::move(text);
    return nullptr;
  };
  // Checked before the counts are cast to size_t, where a negative value would become huge.
  if (source.num_enums < 0 || source.num_messages < 0 || source.num_extensions < 0 || source.num_services < 0) {
    return fail("negative declaration count");
  }
  auto* f = new FileDescriptor;
  f->source_ = source;
  // The counts size the tables at once: no counting pass over the bytes.
  f->messages_.resize(static_cast<size_t>(source.num_messages));
  f->services_.resize(static_cast<size_t>(source.num_services));
  f->enums_.reserve(static_cast<size_t>(source.num_enums));
  f->extensions_.reserve(static_cast<size_t>(source.num_extensions));

  size_t n_messages = 0, n_services = 0;
  std::vector<std::string_view> message_names, service_names;
  std::string_view syntax;
  bool count_mismatch = false;
  bool ok = ForEachField(source.raw, [&](uint32_t n, WireType t, Reader& r) {
    std::string_view v;
    switch (n) {
      case file_field::kName:
        return ReadString(t, r, f->path_);
      case file_field::kPackage:
        return ReadString(t, r, f->package_);
      case file_field::kSyntax:
        return ReadString(t, r, syntax);
      case file_field::kMessage:
        if (!ReadString(t, r, v)) return false;
        // A surplus message sets the flag and keeps the walk going, so it is reported as a
        // cardinality mismatch rather than as malformed.
        if (n_messages == f->messages_.size()) {
          count_mismatch = true;
          return true;
        }
        f->messages_[n_messages].raw_ = AsBytes(v);
        message_names.push_back(v);
        ++n_messages;
        return true;
      case file_field::kService:
        if (!ReadString(t, r, v)) return false;
        if (n_services == f->services_.size()) {
          count_mismatch = true;
          return true;
        }
        f->services_[n_services].raw_ = AsBytes(v);
        service_names.push_back(v);
        ++n_services;
        return true;
      case file_field::kEnum:
        if (!ReadString(t, r, v)) return false;
        // The declaration's raw bytes are parked in its name until the loop below reads the real
        // name from them.
        f->enums_.push_back({v, {}});
        return true;
      case file_field::kExtension:
        if (!ReadString(t, r, v)) return false;
        f->extensions_.push_back({v, {}});
        return true;
      default:
        return r.SkipValue(n, t);
    }
  });
  // A walk failure is reported before any count check.
  if (!ok) return fail("malformed serialized descriptor");
  if (count_mismatch || n_messages != f->messages_.size() || n_services != f->services_.size() ||
      f->enums_.size() != static_cast<size_t>(source.num_enums) ||
      f->extensions_.size() != static_cast<size_t>(source.num_extensions)) {
    return fail("mismatching cardinality");
  }
  if (f->path_.empty()) return fail("malformed serialized descriptor: no file name");
  // An absent or empty syntax means proto2.
  if (syntax.empty() || syntax == "proto2") {
    f->syntax_ = Syntax::kProto2;
  } else if (syntax == "proto3") {
    f->syntax_ = Syntax::kProto3;
  } else if (syntax == "editions") {
    f->syntax_ = Syntax::kEditions;
  } else {
    return fail("malformed serialized descriptor: unknown syntax");
  }

  // Names of the top-level declarations: only field 1 of each is read now.
  for (size_t i = 0; i < n_messages; ++i) {
    MessageDescriptor& m = f->messages_[i];
    std::string_view raw(reinterpret_cast<const char*>(m.raw_.data()), m.raw_.size());
    if (!ReadDeclarationName(raw, m.name_) || m.name_.empty()) return fail("malformed message declaration");
    m.full_name_ = FullName(f->package_, m.name_);
    m.index_ = static_cast<int>(i);
    m.file_ = f;
  }
  for (auto& s : f->services_) {
    std::string_view raw(reinterpret_cast<const char*>(s.raw_.data()), s.raw_.size());
    if (!ReadDeclarationName(raw, s.name_) || s.name_.empty()) return fail("malformed service declaration");
    s.full_name_ = FullName(f->package_, s.name_);
    s.file_ = f;
  }
  // The raw bytes parked in name are copied to a local first, then replaced by the declared name.
  for (auto* list : {&f->enums_, &f->extensions_}) {
    for (auto& d : *list) {
      std::string_view raw = d.name;
      if (!ReadDeclarationName(raw, d.name) || d.name.empty()) return fail("malformed declaration");
      d.full_name = FullName(f->package_, d.name);
    }
  }
  return f;
}

void FileDescriptor::CompleteDetail() {
  // Fields and methods must exist before their dependency entries can be matched to them.
  ParseDetail();
  ResolveDependencies();
}

void FileDescriptor::ParseDetail() {
  for (auto& m : messages_) {
    bool ok = ForEachField(m.raw_, [&](uint32_t n, WireType t, Reader& r) {
      switch (n) {
        case message_field::kField: {
          std::string_view v;
          if (!ReadString(t, r, v)) return false;
          FieldDescriptor fd;
          fd.containing_ = &m;
          bool has_json = false;
          // Each field declaration is itself an encoded message, walked with its own reader.
          bool field_ok = ForEachField(AsBytes(v), [&](uint32_t fn, WireType ft, Reader& fr) {
            int64_t i;
            switch (fn) {
              case field_field::kName:
                return ReadString(ft, fr, fd.name_);
              case field_field::kJsonName:
                has_json = true;
                return ReadString(ft, fr, fd.json_name_);
              case field_field::kTypeName:
                return ReadString(ft, fr, fd.type_name_);
              case field_field::kNumber:
                if (!ReadInt(ft, fr, i)) return false;
                fd.number_ = static_cast<int32_t>(i);
                return true;
              case field_field::kLabel:
                if (!ReadInt(ft, fr, i)) return false;
                fd.label_ = static_cast<FieldLabel>(i);
                return true;
              case field_field::kType:
                if (!ReadInt(ft, fr, i)) return false;
                fd.type_ = static_cast<FieldType>(i);
                return true;
              case field_field::kProto3Optional:
                if (!ReadInt(ft, fr, i)) return false;
                fd.proto3_optional_ = i != 0;
                return true;
              default:
                return fr.SkipValue(fn, ft);
            }
          });
          // Rejects a missing name, and a number of 0, negative or above the wire maximum.
          if (!field_ok || fd.name_.empty() || fd.number_ <= 0 ||
              static_cast<uint32_t>(fd.number_) > wire::kMaxFieldNumber) {
            return false;
          }
          // Without a json_name in the declaration, the field's name is used.
          if (!has_json) fd.json_name_ = fd.name_;
          m.fields_.push_back(fd);
          return true;
        }
        case message_field::kNested:
        case message_field::kEnum:
        case message_field::kExtension:
        case message_field::kOneof:
          // DetailFailure does not return, so this case never falls through to the next.
          DetailFailure(*this, "nested declarations and oneofs are not supported");
        default:
          return r.SkipValue(n, t);
      }
    });
    if (!ok) DetailFailure(*this, "malformed message declaration " + m.full_name_);
  }
  for (auto& s : services_) {
    bool ok = ForEachField(s.raw_, [&](uint32_t n, WireType t, Reader& r) {
      if (n != service_field::kMethod) return r.SkipValue(n, t);
      std::string_view v;
      if (!ReadString(t, r, v)) return false;
      MethodDescriptor md;
      bool method_ok = ForEachField(AsBytes(v), [&](uint32_t mn, WireType mt, Reader& mr) {
        int64_t i;
        switch (mn) {
          case method_field::kName:
            return ReadString(mt, mr, md.name_);
          case method_field::kInput:
            return ReadString(mt, mr, md.input_type_name_);
          case method_field::kOutput:
            return ReadString(mt, mr, md.output_type_name_);
          case method_field::kClientStreaming:
            if (!ReadInt(mt, mr, i)) return false;
            md.client_streaming_ = i != 0;
            return true;
          case method_field::kServerStreaming:
            if (!ReadInt(mt, mr, i)) return false;
            md.server_streaming_ = i != 0;
            return true;
          default:
            return mr.SkipValue(mn, mt);
        }
      });
      if (!method_ok || md.name_.empty()) return false;
      // For service "svc.Echo" and method "Say" this gives "svc.Echo.Say".
      md.full_name_ = s.full_name_ + "." + std::string(md.name_);
      s.methods_.push_back(std::move(md));
      return true;
    });
    if (!ok) DetailFailure(*this, "malformed service declaration " + s.full_name_);
  }
}

const MessageDescriptor* FileDescriptor::ResolveMessage(int32_t index) const {
  // With 1 enum and 2 messages, own is 3. Index 0 is an enum and gives null, 1 and 2 select
  // messages 0 and 1, and 3 and up go to the type list.
  int32_t own = source_.num_enums + source_.num_messages;
  if (index < 0) return nullptr;
  if (index < source_.num_enums) return nullptr;  // an enum: not a message
  if (index < own) return &messages_[static_cast<size_t>(index - source_.num_enums)];
  // A type of another file: the type list entry, found through its slot.
  if (static_cast<size_t>(index) >= source_.types.size()) return nullptr;
  // A null registry means the global one, as in BuildFile.
  TypeRegistry* registry = source_.types_registry != nullptr ? source_.types_registry : &GlobalTypes();
  // The type list is indexed by the dependency index itself, not by an offset past the file's own
  // declarations.
  MessageInfo* slot = registry->FindMessageByType(source_.types[static_cast<size_t>(index)]);
  return slot != nullptr ? slot->descriptor() : nullptr;
}

// The dependency index list holds the dependency entries in five sub-lists
// (0 field types, 1 extension extendees, 2 extension types, 3 method inputs,
// 4 method outputs), followed by the start of each sub-list from 4 down to
// 0: the start of sub-list i stands at position size - 1 - i.
void FileDescriptor::ResolveDependencies() {
  std::span<const int32_t> idx = source_.dependency_indexes;
  constexpr size_t kSubLists = 5;
  if (idx.size() < kSubLists) DetailFailure(*this, "malformed dependency indexes");
  size_t entries = idx.size() - kSubLists;
  // Entry j of a sub-list lives at its start plus j and must fall before the trailing starts. With
  // 7 values there are 2 entries, so only positions 0 and 1 qualify.
  auto entry = [&](size_t list, size_t j) -> int32_t {
    int32_t start = idx[idx.size() - 1 - list];
    if (start < 0 || static_cast<size_t>(start) + j >= entries) {
      DetailFailure(*this, "malformed dependency indexes");
    }
    return idx[static_cast<size_t>(start) + j];
  };
  auto resolve = [&](int32_t index, std::string_view what) {
    const MessageDescriptor* m = ResolveMessage(index);
    if (m == nullptr) DetailFailure(*this, std::string("unresolvable dependency of ") + std::string(what));
    return m;
  };

  // The counter runs across all messages and their fields in order, so sub-list 0 must list
  // message, group and enum fields in exactly that order.
  size_t j = 0;
  for (auto& m : messages_) {
    for (auto& f : m.fields_) {
      if (f.type_ == FieldType::kMessage || f.type_ == FieldType::kGroup) {
        f.message_type_ = resolve(entry(0, j++), f.name_);
      } else if (f.type_ == FieldType::kEnum) {
        // An enum field still consumes an entry, keeping later fields aligned with their
        // positions.
        entry(0, j++);  // enums carry no descriptor here
      }
    }
  }
  // One counter spans all services, indexing sub-lists 3 and 4 in step.
  size_t k = 0;
  for (auto& s : services_) {
    for (auto& md : s.methods_) {
      md.input_ = resolve(entry(3, k), md.name_);
      md.output_ = resolve(entry(4, k), md.name_);
      ++k;
    }
  }
}

}  // namespace protobuf
