// Codecs turn type-erased messages into bytes and back. One codec exists,
// "proto", the Protocol Buffers wire format; every call uses it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/rpc/error.h"
#include "lib/rpc/value.h"

namespace rpc {

class Codec {
 public:
  virtual ~Codec() = default;

  // Appends the encoding of `message` to `out`. A typed null reference
  // encodes as zero bytes. On failure `out` may hold a partial encoding.
  virtual Error Marshal(const Value& message, std::string& out) const = 0;

  // Clears `message` and fills it from `data`.
  virtual Error Unmarshal(std::span<const uint8_t> data, const Value& message) const = 0;

  virtual std::string_view Name() const = 0;
};

// The codec registered under exactly `name`, or null. Only "proto" is.
const Codec* GetCodec(std::string_view name);

// The name of the Protocol Buffers codec.
inline constexpr std::string_view kProtoCodecName = "proto";

}  // namespace rpc
