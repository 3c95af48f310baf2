// Errors of the protocol-buffer runtime: a code and its fixed reason text.
#pragma once

#include <cstdint>
#include <string_view>

namespace protobuf {

enum class ErrorCode : uint8_t {
  kInvalidUtf8,        // a string field holds bytes that are not UTF-8
  kInvalidWireFormat,  // truncated input, bad tag, bad group nesting, reserved wire type
};

class [[nodiscard]] Error {
 public:
  constexpr explicit Error(ErrorCode code) : code_(code) {}

  constexpr ErrorCode code() const { return code_; }

  // The reason text; callers embed it unchanged in status messages.
  constexpr std::string_view text() const {
    switch (code_) {
      case ErrorCode::kInvalidUtf8:
        return "string field contains invalid UTF-8";
      case ErrorCode::kInvalidWireFormat:
        return "proto: cannot parse invalid wire-format data";
    }
    return "proto: unknown error";
  }

  friend constexpr bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_;
};

}  // namespace protobuf
