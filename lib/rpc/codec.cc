#include "lib/rpc/codec.h"

#include "lib/protobuf/codec.h"

namespace rpc {
namespace {

// The record's reflective view. A record may offer the legacy interface, the
// current one or both; the legacy one is tested first, and either way the
// codec works through the record's own ProtoReflect.
bool ReflectiveView(const Value& message, protobuf::Message& view) {
  const MessageHooks* hooks = message.empty() ? nullptr : message.type()->message;
  if (hooks == nullptr || hooks->reflect == nullptr) return false;
  if (hooks->legacy || hooks->current) {
    hooks->reflect(message.get(), view);
    return true;
  }
  return false;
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
    if (!view.IsValid()) return NewError("cannot decode into an absent " + message.TypeName());
    if (auto err = protobuf::Unmarshal(data, view)) return NewError(std::string(err->text()));
    return Error();
  }

  std::string_view Name() const override { return kProtoCodecName; }
};

}  // namespace

const Codec* GetCodec(std::string_view name) {
  static const ProtoCodec proto;
  return name == kProtoCodecName ? &proto : nullptr;
}

}  // namespace rpc
