#include "gen/helloworld.pb.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "lib/protobuf/builder.h"
#include "lib/protobuf/codec.h"
#include "lib/protobuf/gzip.h"

namespace helloworld {

namespace {

static_assert(std::is_standard_layout_v<HelloRequest> && std::is_standard_layout_v<HelloReply>,
              "member offsets need standard-layout records");

// What comes from the schema: the serialized descriptor, the declaration
// counts, the records' member tables and the dependency indexes.
#include "gen/helloworld.pb.desc.inc"

// The operations both records share, given the record's field and slot.
template <typename Record, std::string Record::*kField, size_t kSlot>
struct RecordOps {
  static protobuf::MessageInfo* Slot() { return &file_helloworld_proto_msgTypes[kSlot]; }

  static protobuf::Message Reflect(Record* x) {
    protobuf::MessageInfo* slot = Slot();
    if (x == nullptr) return slot->AbsentView();
    return protobuf::Reflect(&x->state, slot);
  }

  static void Reset(Record* x) {
    x->state.Unbind();
    (x->*kField).clear();
    x->unknownFields.clear();
    x->sizeCache = 0;
    x->state.Bind(Slot());
  }

  static void ResetErased(void* x) { Reset(static_cast<Record*>(x)); }

  // Binding a record seen as const only touches its (mutable) message state.
  static std::string String(const Record* x) { return protobuf::TextForm(Reflect(const_cast<Record*>(x))); }

  static std::string_view Get(const Record* x) { return x == nullptr ? std::string_view() : x->*kField; }

  static std::pair<std::span<const uint8_t>, std::vector<int64_t>> Descriptor() {
    return {file_helloworld_proto_rawDescGZIP(), {static_cast<int64_t>(kSlot)}};
  }
};

using RequestOps = RecordOps<HelloRequest, &HelloRequest::Name, 0>;
using ReplyOps = RecordOps<HelloReply, &HelloReply::Message, 1>;

constexpr protobuf::RecordType kHelloRequestType{"helloworld::HelloRequest", kHelloRequestMembers,
                                                 &RequestOps::ResetErased};
constexpr protobuf::RecordType kHelloReplyType{"helloworld::HelloReply", kHelloReplyMembers, &ReplyOps::ResetErased};

// The type list: the file's messages in descriptor order.
constexpr const protobuf::RecordType* kTypes[] = {&kHelloRequestType, &kHelloReplyType};

static_assert(std::size(kTypes) == static_cast<size_t>(kNumMessages) &&
                  std::size(file_helloworld_proto_msgTypes) == static_cast<size_t>(kNumMessages),
              "one record type and one slot per message, in descriptor order");

}  // namespace

constinit const std::span<const uint8_t> file_helloworld_proto_rawDesc(kRawDesc);

constinit std::span<const uint8_t> file_helloworld_proto_rawDescData;
constinit protobuf::OnceGuard file_helloworld_proto_rawDescOnce;

namespace {
// The storage behind file_helloworld_proto_rawDescData: made once, shared by
// every caller and never freed (nothing may be left pointing at freed bytes
// while threads still run at exit).
constinit const std::string* gzip_copy = nullptr;
}  // namespace

std::span<const uint8_t> file_helloworld_proto_rawDescGZIP() {
  file_helloworld_proto_rawDescOnce.Do([] {
    gzip_copy = new std::string(protobuf::Gzip(file_helloworld_proto_rawDesc));
    file_helloworld_proto_rawDescData = {reinterpret_cast<const uint8_t*>(gzip_copy->data()), gzip_copy->size()};
  });
  return file_helloworld_proto_rawDescData;
}

// Everything the start-up and the records' operations touch is constant-
// initialized, so a record reached from another object's static initializer
// finds the table and the lists in place.
constinit protobuf::MessageInfo file_helloworld_proto_msgTypes[2];
constinit std::span<const protobuf::RecordType* const> file_helloworld_proto_types(kTypes);
constinit std::span<const int32_t> file_helloworld_proto_depIdxs(kDepIdxs);
constinit const protobuf::FileDescriptor* File_helloworld_proto = nullptr;

void file_helloworld_proto_init() {
  if (File_helloworld_proto != nullptr) return;
  protobuf::FileBuildRequest request;
  request.package_path = kBindingPackagePath;
  request.raw_descriptor = file_helloworld_proto_rawDesc;
  request.num_enums = kNumEnums;
  request.num_messages = kNumMessages;
  request.num_extensions = kNumExtensions;
  request.num_services = kNumServices;
  request.types = file_helloworld_proto_types;
  request.dependency_indexes = file_helloworld_proto_depIdxs;
  request.message_infos = file_helloworld_proto_msgTypes;
  File_helloworld_proto = protobuf::BuildFile(request);
  file_helloworld_proto_types = {};
  file_helloworld_proto_depIdxs = {};
}

protobuf::Message ProtoReflect(HelloRequest* x) { return RequestOps::Reflect(x); }
protobuf::Message ProtoReflect(HelloReply* x) { return ReplyOps::Reflect(x); }
void Reset(HelloRequest* x) { RequestOps::Reset(x); }
void Reset(HelloReply* x) { ReplyOps::Reset(x); }
void ProtoMessage(const HelloRequest*) {}
void ProtoMessage(const HelloReply*) {}
std::string String(const HelloRequest* x) { return RequestOps::String(x); }
std::string String(const HelloReply* x) { return ReplyOps::String(x); }
std::string_view GetName(const HelloRequest* x) { return RequestOps::Get(x); }
std::string_view GetMessage(const HelloReply* x) { return ReplyOps::Get(x); }
std::pair<std::span<const uint8_t>, std::vector<int64_t>> Descriptor(const HelloRequest*) {
  return RequestOps::Descriptor();
}
std::pair<std::span<const uint8_t>, std::vector<int64_t>> Descriptor(const HelloReply*) {
  return ReplyOps::Descriptor();
}

namespace {
// The binding's start-up: the slot table already exists (constant
// initialization), so it only builds and registers the file. The runtime's
// registries are made on first use, so the order of static initializers
// across objects does not matter.
[[maybe_unused]] const bool kStarted = (file_helloworld_proto_init(), true);
}  // namespace

}  // namespace helloworld
