// Test support: a hand encoder for small file descriptors and a record type
// with two string fields (numbers 1 and 3), so that tests of the runtime
// need no generated binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "lib/protobuf/builder.h"
#include "lib/protobuf/message.h"
#include "lib/protobuf/wire.h"

namespace protobuf::testing {

// Length-delimited field `number` holding `bytes`.
inline std::string Len(uint32_t number, std::string_view bytes) {
  std::string out;
  wire::AppendVarint(out, (uint64_t{number} << 3) | 2);
  wire::AppendVarint(out, bytes.size());
  out.append(bytes);
  return out;
}

inline std::string Varint(uint32_t number, uint64_t v) {
  std::string out;
  wire::AppendVarint(out, uint64_t{number} << 3);
  wire::AppendVarint(out, v);
  return out;
}

inline std::string Concat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// FieldDescriptorProto of a singular proto3 string field.
inline std::string StringField(std::string_view name, uint32_t number) {
  return Concat({Len(1, name), Varint(3, number), Varint(4, 1), Varint(5, 9), Len(10, name)});
}

// DescriptorProto.
inline std::string MessageProto(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out = Len(1, name);
  for (const auto& f : fields) out += Len(2, f);
  return out;
}

// ServiceDescriptorProto with one unary method.
inline std::string ServiceProto(std::string_view name, std::string_view method, std::string_view in,
                                std::string_view out) {
  return Len(1, name) + Len(2, Concat({Len(1, method), Len(2, in), Len(3, out), Len(4, "")}));
}

// FileDescriptorProto: name, package, messages (4), services (6), syntax.
inline std::string FileProto(std::string_view path, std::string_view package,
                             std::initializer_list<std::string> messages,
                             std::initializer_list<std::string> services, std::string_view syntax = "proto3") {
  std::string out = Len(1, path) + Len(2, package);
  for (const auto& m : messages) out += Len(4, m);
  for (const auto& s : services) out += Len(6, s);
  out += Len(12, syntax);
  return out;
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A record of message "test.Pair" { string a = 1; string b = 3; }.
struct Pair {
  MessageState state;
  std::string A;
  std::string B;
  std::string unknownFields;
  int32_t sizeCache = 0;
};

inline void ResetPair(void* p) {
  auto* x = static_cast<Pair*>(p);
  MessageInfo* slot = x->state.slot();
  x->state.Unbind();
  x->A.clear();
  x->B.clear();
  x->unknownFields.clear();
  x->sizeCache = 0;
  x->state.Bind(slot);
}

inline constexpr MemberDesc kPairMembers[] = {
    {"state", MemberKind::kMessageState, offsetof(Pair, state), 0},
    // Declared out of number order on purpose: encoding must follow numbers.
    {"B", MemberKind::kText, offsetof(Pair, B), 3},
    {"A", MemberKind::kText, offsetof(Pair, A), 1},
    {"unknownFields", MemberKind::kBytes, offsetof(Pair, unknownFields), 0},
    {"sizeCache", MemberKind::kInt32, offsetof(Pair, sizeCache), 0},
};
inline constexpr RecordType kPairType{"Pair", kPairMembers, &ResetPair};

inline const std::string& PairFileProto() {
  static const std::string* raw = new std::string(
      FileProto("test/pair.proto", "test", {MessageProto("Pair", {StringField("a", 1), StringField("b", 3)})}, {}));
  return *raw;
}

// Fresh registries that stay valid until the test program ends.
inline FileRegistry* NewFileRegistry() {
  static std::deque<FileRegistry> kept;
  return &kept.emplace_back();
}
inline TypeRegistry* NewTypeRegistry() {
  static std::deque<TypeRegistry> kept;
  return &kept.emplace_back();
}

// The build request of test/pair.proto binding slots[0].
inline FileBuildRequest PairRequest(std::span<MessageInfo> slots, FileRegistry* files, TypeRegistry* types) {
  static const RecordType* const kTypes[] = {&kPairType};
  static const int32_t kDeps[] = {0, 0, 0, 0, 0};
  FileBuildRequest req;
  req.package_path = "test/pair";
  req.raw_descriptor = Bytes(PairFileProto());
  req.num_messages = 1;
  req.types = kTypes;
  req.dependency_indexes = kDeps;
  req.message_infos = slots;
  req.file_registry = files;
  req.type_registry = types;
  return req;
}

// Builds test/pair.proto into fresh private registries, binding slots[0].
inline const FileDescriptor* BuildPairFile(std::span<MessageInfo> slots) {
  return BuildFile(PairRequest(slots, NewFileRegistry(), NewTypeRegistry()));
}

// The slot of one shared build of test/pair.proto.
inline MessageInfo* PairSlot() {
  static MessageInfo* slot = [] {
    static MessageInfo slots[1];
    BuildPairFile(slots);
    return &slots[0];
  }();
  return slot;
}

inline Message ReflectPair(Pair* p, MessageInfo* slot = PairSlot()) {
  return p == nullptr ? slot->AbsentView() : protobuf::Reflect(&p->state, slot);
}

}  // namespace protobuf::testing
