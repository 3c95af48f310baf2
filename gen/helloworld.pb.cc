#include "gen/helloworld.pb.h"

#include <cstddef>
#include <type_traits>

#include "lib/protobuf/builder.h"
#include "lib/protobuf/codec.h"
#include "lib/protobuf/gzip.h"

namespace helloworld {

namespace {

// The package path under which this binding is compiled; the runtime shows
// it in registration-conflict messages.
constexpr std::string_view kBindingPackagePath = "greeter/gen";

// FileDescriptorProto of helloworld.proto, field by field.
constexpr uint8_t kRawDesc[] = {
    // 1 name: "helloworld.proto"
    0x0a, 0x10, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x77, 0x6f, 0x72, 0x6c, 0x64,
    0x2e, 0x70, 0x72, 0x6f, 0x74, 0x6f,
    // 2 package: "helloworld"
    0x12, 0x0a, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x77, 0x6f, 0x72, 0x6c, 0x64,
    // 4 message_type (34 bytes):
    0x22, 0x22,
    //   1 name: "HelloRequest"
    0x0a, 0x0c, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x52, 0x65, 0x71, 0x75, 0x65,
    0x73, 0x74,
    //   2 field (18 bytes):
    0x12, 0x12,
    //     1 name: "name"
    0x0a, 0x04, 0x6e, 0x61, 0x6d, 0x65,
    //     3 number: 1
    0x18, 0x01,
    //     4 label: optional
    0x20, 0x01,
    //     5 type: string
    0x28, 0x09,
    //     10 json_name: "name"
    0x52, 0x04, 0x6e, 0x61, 0x6d, 0x65,
    // 4 message_type (38 bytes):
    0x22, 0x26,
    //   1 name: "HelloReply"
    0x0a, 0x0a, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x52, 0x65, 0x70, 0x6c, 0x79,
    //   2 field (24 bytes):
    0x12, 0x18,
    //     1 name: "message"
    0x0a, 0x07, 0x6d, 0x65, 0x73, 0x73, 0x61, 0x67, 0x65,
    //     3 number: 1
    0x18, 0x01,
    //     4 label: optional
    0x20, 0x01,
    //     5 type: string
    0x28, 0x09,
    //     10 json_name: "message"
    0x52, 0x07, 0x6d, 0x65, 0x73, 0x73, 0x61, 0x67, 0x65,
    // 6 service (73 bytes):
    0x32, 0x49,
    //   1 name: "Greeter"
    0x0a, 0x07, 0x47, 0x72, 0x65, 0x65, 0x74, 0x65, 0x72,
    //   2 method (62 bytes):
    0x12, 0x3e,
    //     1 name: "SayHello"
    0x0a, 0x08, 0x53, 0x61, 0x79, 0x48, 0x65, 0x6c, 0x6c, 0x6f,
    //     2 input_type: ".helloworld.HelloRequest"
    0x12, 0x18, 0x2e, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x77, 0x6f, 0x72, 0x6c,
    0x64, 0x2e, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x52, 0x65, 0x71, 0x75, 0x65,
    0x73, 0x74,
    //     3 output_type: ".helloworld.HelloReply"
    0x1a, 0x16, 0x2e, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x77, 0x6f, 0x72, 0x6c,
    0x64, 0x2e, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x52, 0x65, 0x70, 0x6c, 0x79,
    //     4 options: empty
    0x22, 0x00,
    // 8 options (24 bytes):
    0x42, 0x18,
    //   11 package path: "greeter/gen;helloworld"
    0x5a, 0x16, 0x67, 0x72, 0x65, 0x65, 0x74, 0x65, 0x72, 0x2f, 0x67, 0x65,
    0x6e, 0x3b, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x77, 0x6f, 0x72, 0x6c, 0x64,
    // 12 syntax: "proto3"
    0x62, 0x06, 0x70, 0x72, 0x6f, 0x74, 0x6f, 0x33,
};

using protobuf::MemberKind;

static_assert(std::is_standard_layout_v<HelloRequest> && std::is_standard_layout_v<HelloReply>,
              "member offsets need standard-layout records");

// Each record's members with their annotations, read by the runtime once
// per type when the type's slot is completed.
constexpr protobuf::MemberDesc kHelloRequestMembers[] = {
    {"state", MemberKind::kMessageState, offsetof(HelloRequest, state), "open.v1", "", ""},
    {"Name", MemberKind::kText, offsetof(HelloRequest, Name), "", "bytes,1,opt,name=name,proto3", "name,omitempty"},
    {"unknownFields", MemberKind::kBytes, offsetof(HelloRequest, unknownFields), "", "", ""},
    {"sizeCache", MemberKind::kInt32, offsetof(HelloRequest, sizeCache), "", "", ""},
};
constexpr protobuf::MemberDesc kHelloReplyMembers[] = {
    {"state", MemberKind::kMessageState, offsetof(HelloReply, state), "open.v1", "", ""},
    {"Message", MemberKind::kText, offsetof(HelloReply, Message), "", "bytes,1,opt,name=message,proto3",
     "message,omitempty"},
    {"unknownFields", MemberKind::kBytes, offsetof(HelloReply, unknownFields), "", "", ""},
    {"sizeCache", MemberKind::kInt32, offsetof(HelloReply, sizeCache), "", "", ""},
};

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

// Dependency entries, then where each of the five sub-lists starts, from
// the last sub-list down to the first.
constexpr int32_t kDepIdxs[] = {
    0,  // SayHello's input: message 0, HelloRequest
    1,  // SayHello's output: message 1, HelloReply
    1,  // sub-list 4, method outputs: from position 1
    0,  // sub-list 3, method inputs: from position 0
    0,  // sub-list 2, extension types: empty
    0,  // sub-list 1, extension extendees: empty
    0,  // sub-list 0, field types: empty
};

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
  request.num_enums = 0;
  request.num_messages = 2;
  request.num_extensions = 0;
  request.num_services = 1;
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
