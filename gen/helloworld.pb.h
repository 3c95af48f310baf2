// Messages of helloworld.proto and the file descriptor built from it.
//
// Records are plain structs, zero-filled when made (`HelloRequest req{};`)
// and never copied. Their operations take a possibly null record pointer
// and are found by argument-dependent lookup. At process start a static
// initializer of helloworld.pb.cc builds File_helloworld_proto and binds
// the two message-info slots; any use of a record's operations links that
// initializer in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/protobuf/descriptor.h"
#include "lib/protobuf/message.h"
#include "lib/protobuf/once.h"

namespace helloworld {

// The request of Greeter.SayHello.
struct HelloRequest {
  protobuf::MessageState state;  // first member: the record's address is its reflective view's
  std::string Name;              // field 1 "name"
  std::string unknownFields;     // fields the schema does not define, raw, in the order met
  int32_t sizeCache = 0;         // encoded size cached by the runtime; 0 when none
};

// The reply of Greeter.SayHello.
struct HelloReply {
  protobuf::MessageState state;
  std::string Message;  // field 1 "message"
  std::string unknownFields;
  int32_t sizeCache = 0;
};

// The reflective view. For a null record: the slot's absent-message view
// (IsValid() false), the same on every call. Otherwise binds an unbound
// record to its slot and returns the record's own message state.
protobuf::Message ProtoReflect(HelloRequest* x);
protobuf::Message ProtoReflect(HelloReply* x);

// Clears every member and binds the record to its slot. x must not be null.
// Capacity of the texts is kept for reuse.
void Reset(HelloRequest* x);
void Reset(HelloReply* x);

// Marks the record types as messages; does nothing.
void ProtoMessage(const HelloRequest* x);
void ProtoMessage(const HelloReply* x);

// The one-line text form; "<nil>" for a null record. Never fails.
std::string String(const HelloRequest* x);
std::string String(const HelloReply* x);

// The field as stored (not checked or changed); "" for a null record.
std::string_view GetName(const HelloRequest* x);
std::string_view GetMessage(const HelloReply* x);

// The gzip copy of the serialized descriptor (shared storage, made on first
// call) and a new index path of the message in the file: {0} for
// HelloRequest, {1} for HelloReply. The record is not read.
std::pair<std::span<const uint8_t>, std::vector<int64_t>> Descriptor(const HelloRequest* x);
std::pair<std::span<const uint8_t>, std::vector<int64_t>> Descriptor(const HelloReply* x);

// The serialized file descriptor of helloworld.proto, constant and used in
// place by everything that reads it.
extern const std::span<const uint8_t> file_helloworld_proto_rawDesc;

// The gzip copy: empty until file_helloworld_proto_rawDescGZIP first runs,
// then the copy for the rest of the process; made under its once-guard.
extern std::span<const uint8_t> file_helloworld_proto_rawDescData;
extern protobuf::OnceGuard file_helloworld_proto_rawDescOnce;
// Makes the copy on first call (one gzip member, stored blocks); every call
// returns the same storage.
std::span<const uint8_t> file_helloworld_proto_rawDescGZIP();

// The message-info slots: 0 HelloRequest, 1 HelloReply. Zero-filled by
// constant initialization, so they exist before any code of the process
// runs; bound by file_helloworld_proto_init.
extern protobuf::MessageInfo file_helloworld_proto_msgTypes[2];

// The type list and the dependency indexes handed to the file builder;
// emptied (the data itself stays, the builder keeps using it) after the build.
extern std::span<const protobuf::RecordType* const> file_helloworld_proto_types;
extern std::span<const int32_t> file_helloworld_proto_depIdxs;

// The file descriptor; null until file_helloworld_proto_init has run.
extern const protobuf::FileDescriptor* File_helloworld_proto;

// Builds and registers the file on its first call (the binding's start-up
// makes that call); later calls return at once.
void file_helloworld_proto_init();

}  // namespace helloworld
