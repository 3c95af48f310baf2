/*
 * Implements the one "proto" codec: a type-erased Value is turned into the protobuf reflective
 * view through its type's reflect hook, handed to protobuf Marshal or Unmarshal, and any error
 * text is copied into an rpc Error. GetCodec returns a single process-wide instance.
 */
#include "lib/rpc/codec.h"

#include "lib/protobuf/codec.h"

namespace rpc {
namespace {

// The record's reflective view; false for a value that is no message record.
bool ReflectiveView(const Value& message, protobuf::Message& view) {
  // A Value whose type has no reflect hook is not a message record; empty is checked first so
  // type() is not consulted on nothing.
  if (message.empty() || message.type()->reflect == nullptr) return false;
  message.type()->reflect(message.get(), view);
  return true;
}

Error NotAMessage(const Value& message) {
  return NewError("message of type " + message.TypeName() + " is not a protocol buffer message");
}

class ProtoCodec final : public Codec {
 public:
  Error Marshal(const Value& message, std::string& out) const override {
    protobuf::Message view;
    if (!ReflectiveView(message, view)) return NotAMessage(message);
    if (auto err = protobuf::Marshal(view, out)) return NewError(std::string(err->text()));
    return Error();
  }

  Error Unmarshal(std::span<const uint8_t> data, const Value& message) const override {
    protobuf::Message view;
    if (!ReflectiveView(message, view)) return NotAMessage(message);
    // Marshal accepts an absent view, but decoding needs a record to write into, so Unmarshal
    // refuses it before calling the decoder.
    if (!view.IsValid()) return NewError("cannot decode into an absent " + message.TypeName());
    if (auto err = protobuf::Unmarshal(data, view)) return NewError(std::string(err->text()));
    return Error();
  }

  std::string_view Name() const override { return kProtoCodecName; }
};

}  // namespace

const Codec* GetCodec(std::string_view name) {
  static const ProtoCodec proto;
  // Exact, case-sensitive compare: "Proto" gives null.
  return name == kProtoCodecName ? &proto : nullptr;
}

}  // namespace rpc
