// HTTP/2 frame layout (RFC 9113 §4.1, §6): types, flags, error codes, the
// 9-byte frame header, and appenders that write whole frames into an output
// buffer. Everything here is inline: the connection writes several frames per
// call and none of it should cost a function call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http2 {

enum class FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

namespace flags {
inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;
inline constexpr uint8_t kPadded = 0x8;
inline constexpr uint8_t kPriority = 0x20;
}  // namespace flags

// RFC 9113 §7.
enum class ErrorCode : uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHttp11Required = 0xd,
};

// RFC 9113 §6.5.2.
enum class SettingId : uint16_t {
  kHeaderTableSize = 0x1,
  kEnablePush = 0x2,
  kMaxConcurrentStreams = 0x3,
  kInitialWindowSize = 0x4,
  kMaxFrameSize = 0x5,
  kMaxHeaderListSize = 0x6,
};

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr uint32_t kMaxWindowSize = 0x7fffffff;
inline constexpr uint32_t kDefaultWindowSize = 65535;
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FrameHeader {
  uint32_t length = 0;  // 24 bits
  FrameType type = FrameType::kData;
  uint8_t flags = 0;
  uint32_t stream_id = 0;  // reserved bit cleared

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

inline uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// `p` must hold kFrameHeaderSize bytes.
inline FrameHeader ParseFrameHeader(const uint8_t* p) {
  FrameHeader h;
  h.length = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
  h.type = static_cast<FrameType>(p[3]);
  h.flags = p[4];
  h.stream_id = ReadU32(p + 5) & 0x7fffffff;
  return h;
}

inline void AppendU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

inline void AppendFrameHeader(std::string& out, uint32_t length, FrameType type, uint8_t flags,
                              uint32_t stream_id) {
  const char b[kFrameHeaderSize] = {
      static_cast<char>(length >> 16),    static_cast<char>(length >> 8),     static_cast<char>(length),
      static_cast<char>(type),            static_cast<char>(flags),           static_cast<char>(stream_id >> 24),
      static_cast<char>(stream_id >> 16), static_cast<char>(stream_id >> 8), static_cast<char>(stream_id)};
  out.append(b, kFrameHeaderSize);
}

inline void AppendFrame(std::string& out, FrameType type, uint8_t flags, uint32_t stream_id,
                        std::string_view payload) {
  AppendFrameHeader(out, static_cast<uint32_t>(payload.size()), type, flags, stream_id);
  out.append(payload);
}

inline void AppendRstStream(std::string& out, uint32_t stream_id, ErrorCode code) {
  AppendFrameHeader(out, 4, FrameType::kRstStream, 0, stream_id);
  AppendU32(out, static_cast<uint32_t>(code));
}

inline void AppendWindowUpdate(std::string& out, uint32_t stream_id, uint32_t increment) {
  AppendFrameHeader(out, 4, FrameType::kWindowUpdate, 0, stream_id);
  AppendU32(out, increment);
}

inline void AppendPing(std::string& out, uint8_t flags, std::span<const uint8_t, 8> data) {
  AppendFrameHeader(out, 8, FrameType::kPing, flags, 0);
  out.append(reinterpret_cast<const char*>(data.data()), 8);
}

inline void AppendGoAway(std::string& out, uint32_t last_stream_id, ErrorCode code, std::string_view debug) {
  AppendFrameHeader(out, static_cast<uint32_t>(8 + debug.size()), FrameType::kGoAway, 0, 0);
  AppendU32(out, last_stream_id);
  AppendU32(out, static_cast<uint32_t>(code));
  out.append(debug);
}

// A SETTINGS frame with one setting (the only kind this server sends).
inline void AppendSetting(std::string& out, SettingId id, uint32_t value) {
  AppendFrameHeader(out, 6, FrameType::kSettings, 0, 0);
  const char b[2] = {static_cast<char>(static_cast<uint16_t>(id) >> 8), static_cast<char>(id)};
  out.append(b, 2);
  AppendU32(out, value);
}

inline void AppendSettingsAck(std::string& out) { AppendFrameHeader(out, 0, FrameType::kSettings, flags::kAck, 0); }

}  // namespace http2
