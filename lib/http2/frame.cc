/*
 * Decodes the payload of one received frame for each frame type, returning either the decoded
 * value or a FrameError. The private Failed type converts to any Decoded<T>, so each decoder can
 * return a connection or stream error in one expression. DATA and HEADERS share the padding
 * stripper, and HEADERS and PRIORITY share the 5-byte priority reader. Checks run in a fixed order
 * and the first failure is returned. The one exception is a self-dependent HEADERS frame, which
 * still carries its fragment beside the error.
 */
#include "lib/http2/frame.h"

#include <algorithm>

namespace http2 {
namespace {

// An error, as the result of whichever decoder returns it.
struct Failed {
  FrameError error;
  // Converts to whatever Decoded<T> the enclosing decoder returns, with a value-initialised T, so
  // callers must not read `value` from these errors.
  template <class T>
  operator Decoded<T>() const {
    return {T{}, error};
  }
};

constexpr Failed ConnectionError(ErrorCode code, std::string_view reason) {
  return {{code, ErrorScope::kConnection, reason}};
}
constexpr Failed StreamError(ErrorCode code, std::string_view reason) { return {{code, ErrorScope::kStream, reason}}; }

// Padding errors are connection errors for DATA and HEADERS alike, so one constant serves both.
constexpr Failed kBadPadding = ConnectionError(ErrorCode::kProtocolError, "bad padding");
constexpr Failed kSelfDependency = StreamError(ErrorCode::kProtocolError, "stream depends on itself");
constexpr size_t kPriorityFieldsSize = 5;

// Strips the padding of a PADDED frame (§6.1, §6.2); false when the pad
// length leaves no room for itself.
bool StripPadding(const FrameHeader& h, std::span<const uint8_t>& payload) {
  if (!h.has(flags::kPadded)) return true;
  // With PADDED set, the first payload byte is the pad length, so an empty payload cannot even
  // hold that byte.
  if (payload.empty()) return false;
  const size_t pad = payload[0];
  // The pad-length byte takes one byte, so at most size-1 bytes can be padding. For example, a
  // 10-byte payload with pad 3 keeps bytes 1 to 6; pad 9 keeps nothing; pad 10 fails.
  if (pad >= payload.size()) return false;
  payload = payload.subspan(1, payload.size() - 1 - pad);
  return true;
}

// `p` must hold the 5 priority bytes.
Priority ReadPriority(const uint8_t* p) {
  const uint32_t word = ReadU32(p);
  // The top bit of the first word is the exclusive flag and the low 31 bits are the dependency;
  // byte 4 is the weight.
  return {word & 0x7fffffff, (word >> 31) != 0, p[4]};
}

}  // namespace

Decoded<std::span<const uint8_t>> DecodeData(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (h.stream_id == 0) return ConnectionError(ErrorCode::kProtocolError, "DATA on stream 0");
  if (!StripPadding(h, payload)) return kBadPadding;
  return {payload, std::nullopt};
}

Decoded<HeadersPayload> DecodeHeaders(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (h.stream_id == 0) return ConnectionError(ErrorCode::kProtocolError, "HEADERS on stream 0");
  if (!StripPadding(h, payload)) return kBadPadding;
  Decoded<HeadersPayload> d;
  if (h.has(flags::kPriority)) {
    if (payload.size() < kPriorityFieldsSize) {
      return ConnectionError(ErrorCode::kFrameSizeError, "short HEADERS priority");
    }
    d.value.priority = ReadPriority(payload.data());
    payload = payload.subspan(kPriorityFieldsSize);
    // The error is recorded without returning, so the fragment below is still set and the caller
    // can feed it to HPACK.
    if (d.value.priority->dependency == h.stream_id) d.error = kSelfDependency.error;
  }
  d.value.fragment = payload;
  return d;
}

Decoded<Priority> DecodePriority(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (h.stream_id == 0) return ConnectionError(ErrorCode::kProtocolError, "PRIORITY on stream 0");
  // Unlike the other length checks, a bad PRIORITY length only resets the stream.
  if (payload.size() != kPriorityFieldsSize) return StreamError(ErrorCode::kFrameSizeError, "PRIORITY length");
  const Priority priority = ReadPriority(payload.data());
  if (priority.dependency == h.stream_id) return kSelfDependency;
  return {priority, std::nullopt};
}

Decoded<uint32_t> DecodeRstStream(const FrameHeader& h, std::span<const uint8_t> payload) {
  // Length is checked before the stream id, so a 5-byte RST_STREAM on stream 0 reports
  // FRAME_SIZE_ERROR.
  if (payload.size() != 4) return ConnectionError(ErrorCode::kFrameSizeError, "RST_STREAM length");
  if (h.stream_id == 0) return ConnectionError(ErrorCode::kProtocolError, "RST_STREAM on stream 0");
  return {ReadU32(payload.data()), std::nullopt};
}

Decoded<SettingsPayload> DecodeSettings(const FrameHeader& h, std::span<const uint8_t> payload) {
  using D = Decoded<SettingsPayload>;
  if (h.stream_id != 0) return ConnectionError(ErrorCode::kProtocolError, "SETTINGS on a stream");
  if (h.has(flags::kAck)) {
    if (!payload.empty()) return ConnectionError(ErrorCode::kFrameSizeError, "SETTINGS ACK with payload");
    return D{{true, {}}, std::nullopt};
  }
  // For example, 12 bytes holds two settings, while 7 bytes fails here before any setting is read.
  if (payload.size() % kSettingSize != 0) return ConnectionError(ErrorCode::kFrameSizeError, "SETTINGS length");
  for (size_t i = 0; i < payload.size(); i += kSettingSize) {
    const Setting s = ReadSetting(payload.data() + i);
    switch (static_cast<SettingId>(s.id)) {
      case SettingId::kEnablePush:
        if (s.value > 1) return ConnectionError(ErrorCode::kProtocolError, "bad ENABLE_PUSH");
        break;
      case SettingId::kInitialWindowSize:
        if (s.value > kMaxWindowSize) return ConnectionError(ErrorCode::kFlowControlError, "bad INITIAL_WINDOW_SIZE");
        break;
      case SettingId::kMaxFrameSize:
        // 16777215 is 2^24-1, the largest length the 24-bit frame length field can carry.
        if (s.value < kDefaultMaxFrameSize || s.value > 16777215) {
          return ConnectionError(ErrorCode::kProtocolError, "bad MAX_FRAME_SIZE");
        }
        break;
      default: break;
    }
  }
  // The whole payload is handed back, including unknown ids, which the switch passed over.
  return D{{false, payload}, std::nullopt};
}

Decoded<PingPayload> DecodePing(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (payload.size() != 8) return ConnectionError(ErrorCode::kFrameSizeError, "PING length");
  if (h.stream_id != 0) return ConnectionError(ErrorCode::kProtocolError, "PING on a stream");
  Decoded<PingPayload> d;
  d.value.ack = h.has(flags::kAck);
  // The length check above ensures exactly 8 bytes are there to copy.
  std::copy_n(payload.begin(), d.value.data.size(), d.value.data.begin());
  return d;
}

Decoded<GoAwayPayload> DecodeGoAway(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (h.stream_id != 0) return ConnectionError(ErrorCode::kProtocolError, "GOAWAY on a stream");
  if (payload.size() < 8) return ConnectionError(ErrorCode::kFrameSizeError, "GOAWAY length");
  // The reserved bit of the last stream id is cleared. The debug data is whatever follows the
  // first 8 bytes and may be empty.
  return {{ReadU32(payload.data()) & 0x7fffffff, ReadU32(payload.data() + 4), payload.subspan(8)}, std::nullopt};
}

Decoded<uint32_t> DecodeWindowUpdate(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (payload.size() != 4) return ConnectionError(ErrorCode::kFrameSizeError, "WINDOW_UPDATE length");
  const uint32_t increment = ReadU32(payload.data()) & 0x7fffffff;
  if (increment == 0) {
    const ErrorScope scope = h.stream_id == 0 ? ErrorScope::kConnection : ErrorScope::kStream;
    return Failed{{ErrorCode::kProtocolError, scope, "WINDOW_UPDATE of 0"}};
  }
  return {increment, std::nullopt};
}

}  // namespace http2
