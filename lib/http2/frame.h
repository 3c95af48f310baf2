// HTTP/2 frame layout (RFC 9113 §4.1, §6): types, flags, error codes, the
// 9-byte frame header, appenders that write whole frames into an output
// buffer, and decoders that read one received frame's payload. The appenders
// are inline: the connection writes several frames per call and none of it
// should cost a function call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// ---------------------------------------------------------------- decoders
//
// One pure function per frame type. Each checks what RFC 9113 asks of the
// frame by itself (its stream id being zero or not, its length, its flags,
// the fields of its payload) and returns what the payload carries, or the
// first error found, in the order the checks are listed. What needs the
// connection's state (idle and closed streams, windows, the header block
// under way) is left to the connection. `h.length` must equal
// `payload.size()`.

// How far an error reaches (RFC 9113 §5.4).
enum class ErrorScope : uint8_t {
  kConnection,  // GOAWAY with the code, then close
  kStream,      // RST_STREAM with the code on the frame's stream
};

struct FrameError {
  ErrorCode code;
  ErrorScope scope;
  // Fixed text; a connection error sends it as the GOAWAY debug data.
  std::string_view reason;

  bool operator==(const FrameError&) const = default;
};

// A decoded payload, or the error. After a stream error `value` is still
// filled where the frame carries something the connection must act on all
// the same (a header block fragment must be decoded to keep HPACK in step).
template <class T>
struct Decoded {
  T value{};
  std::optional<FrameError> error;
};

// A stream's place in the priority tree (RFC 9113 §5.3.2 keeps the fields;
// their meaning is deprecated and this server ignores it).
struct Priority {
  uint32_t dependency = 0;
  bool exclusive = false;
  uint8_t weight = 0;  // as sent: the weight minus one
};

struct HeadersPayload {
  std::span<const uint8_t> fragment;  // the header block fragment, padding removed
  std::optional<Priority> priority;   // with the PRIORITY flag
};

struct SettingsPayload {
  bool ack = false;
  // Six bytes per setting, in the order sent (read them with ReadSetting);
  // every value is within its range (RFC 9113 §6.5.2).
  std::span<const uint8_t> entries;
};

struct Setting {
  uint16_t id;
  uint32_t value;
};
inline constexpr size_t kSettingSize = 6;
// `p` must hold kSettingSize bytes.
inline Setting ReadSetting(const uint8_t* p) { return {ReadU16(p), ReadU32(p + 2)}; }

struct PingPayload {
  bool ack = false;
  std::array<uint8_t, 8> data{};
};

struct GoAwayPayload {
  uint32_t last_stream_id = 0;
  uint32_t error_code = 0;
  std::span<const uint8_t> debug;
};

// DATA (§6.1): stream 0 and padding as long as the payload or longer are
// connection errors (PROTOCOL_ERROR). Returns the data, padding removed.
Decoded<std::span<const uint8_t>> DecodeData(const FrameHeader& h, std::span<const uint8_t> payload);

// HEADERS (§6.2): stream 0 and bad padding are connection PROTOCOL_ERRORs;
// a PRIORITY flag without its 5 bytes is a connection FRAME_SIZE_ERROR; a
// stream that depends on itself is a stream PROTOCOL_ERROR (RFC 7540 §5.3.1),
// returned with the fragment.
Decoded<HeadersPayload> DecodeHeaders(const FrameHeader& h, std::span<const uint8_t> payload);

// PRIORITY (§6.3): stream 0 is a connection PROTOCOL_ERROR; a length other
// than 5 is a stream FRAME_SIZE_ERROR; a stream that depends on itself is a
// stream PROTOCOL_ERROR.
Decoded<Priority> DecodePriority(const FrameHeader& h, std::span<const uint8_t> payload);

// RST_STREAM (§6.4): a length other than 4 is a connection FRAME_SIZE_ERROR,
// stream 0 a connection PROTOCOL_ERROR. Returns the error code.
Decoded<uint32_t> DecodeRstStream(const FrameHeader& h, std::span<const uint8_t> payload);

// SETTINGS (§6.5): all errors are connection errors. A stream id is a
// PROTOCOL_ERROR; an ACK with a payload and a length that is no multiple of
// 6 are FRAME_SIZE_ERRORs; ENABLE_PUSH above 1 and MAX_FRAME_SIZE outside
// 16384..16777215 are PROTOCOL_ERRORs, INITIAL_WINDOW_SIZE above 2^31-1 a
// FLOW_CONTROL_ERROR (§6.5.2). Unknown settings are kept for the caller to
// skip.
Decoded<SettingsPayload> DecodeSettings(const FrameHeader& h, std::span<const uint8_t> payload);

// PING (§6.7): a length other than 8 is a connection FRAME_SIZE_ERROR, a
// stream id a connection PROTOCOL_ERROR.
Decoded<PingPayload> DecodePing(const FrameHeader& h, std::span<const uint8_t> payload);

// GOAWAY (§6.8): a stream id is a connection PROTOCOL_ERROR, fewer than 8
// bytes a connection FRAME_SIZE_ERROR.
Decoded<GoAwayPayload> DecodeGoAway(const FrameHeader& h, std::span<const uint8_t> payload);

// WINDOW_UPDATE (§6.9): a length other than 4 is a connection
// FRAME_SIZE_ERROR; an increment of 0 is a PROTOCOL_ERROR, of the connection
// on stream 0 and of the stream otherwise. Returns the increment (reserved
// bit cleared).
Decoded<uint32_t> DecodeWindowUpdate(const FrameHeader& h, std::span<const uint8_t> payload);

}  // namespace http2
