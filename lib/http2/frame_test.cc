/*
 * Table-drives the HTTP/2 frame decoders. Each case builds a FrameHeader whose length is the
 * payload's size, runs the decoder that matches the frame type, and compares a one-line rendering
 * of the result with the expected text. Decode picks the decoder and renders either the decoded
 * fields or the error through the Describe overloads. U32 and SettingBytes build the big-endian
 * payload bytes. An error renders as its scope, its numeric code and its reason, so one expected
 * string pins all three.
 */
#include "lib/http2/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace http2 {
namespace {

using namespace std::string_literals;

// The size is passed explicitly, so NUL and other raw bytes are kept in the copy.
std::string Text(std::span<const uint8_t> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// For example, a connection-scope error with code 6 and reason "PING length" renders as "conn 6
// PING length".
std::string Describe(const FrameError& e) {
  return (e.scope == ErrorScope::kConnection ? "conn " : "stream ") + std::to_string(static_cast<uint32_t>(e.code)) +
         " " + std::string(e.reason);
}

// "excl" appears only when the exclusive bit was set. The weight is printed as decoded: a wire
// byte of 0x0f shows as weight=15.
std::string Describe(const Priority& p) {
  return "dep=" + std::to_string(p.dependency) + (p.exclusive ? " excl" : "") + " weight=" + std::to_string(p.weight);
}

// The error, or the fields returned.
template <class T, class Show>
std::string Describe(const Decoded<T>& d, Show show) {
  // The fields are shown only when there is no error, so a partial value that a decoder may still
  // return never appears next to the error.
  if (!d.error) return show(d.value);
  return Describe(*d.error);
}

// One line for what a decoder made of a frame. A stream error of HEADERS
// also shows the fragment it still returns.
std::string Decode(FrameType type, uint8_t flags, uint32_t stream, const std::string& bytes) {
  // The header length always equals the payload size, so no case here tests a header that
  // disagrees with its payload.
  const FrameHeader h{static_cast<uint32_t>(bytes.size()), type, flags, stream};
  // The span views the caller's string, which outlives this call because it is taken by const
  // reference.
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  switch (type) {
    case FrameType::kData:
      return Describe(DecodeData(h, payload), [](auto data) { return "data=" + Text(data); });
    case FrameType::kHeaders: {
      // HEADERS is handled on its own because a stream-scope error still returns the fragment and
      // the priority, and the rendering must show them.
      const auto d = DecodeHeaders(h, payload);
      std::string out = "fragment=" + Text(d.value.fragment);
      if (d.value.priority) out += " " + Describe(*d.value.priority);
      if (!d.error) return out;
      // For example, a priority on stream 3 that depends on stream 3 renders as "stream 1 stream
      // depends on itself | fragment=blk dep=3 weight=16". A connection error shows only the
      // error.
      return Describe(*d.error) + (d.error->scope == ErrorScope::kStream ? " | " + out : "");
    }
    case FrameType::kPriority:
      return Describe(DecodePriority(h, payload), [](const Priority& p) { return Describe(p); });
    case FrameType::kRstStream:
      return Describe(DecodeRstStream(h, payload), [](uint32_t code) { return "code=" + std::to_string(code); });
    case FrameType::kSettings:
      return Describe(DecodeSettings(h, payload), [](const SettingsPayload& s) {
        std::string out = s.ack ? "ack" : "settings";
        // The entries are a flat byte run read kSettingSize bytes at a time. Duplicate and unknown
        // ids come out in wire order, as in "settings 2=0 2=1 153=7".
        for (size_t i = 0; i < s.entries.size(); i += kSettingSize) {
          const Setting e = ReadSetting(s.entries.data() + i);
          out += " " + std::to_string(e.id) + "=" + std::to_string(e.value);
        }
        return out;
      });
    case FrameType::kPing:
      return Describe(DecodePing(h, payload), [](const PingPayload& p) {
        return std::string(p.ack ? "ack " : "ping ") + Text(p.data);
      });
    case FrameType::kGoAway:
      return Describe(DecodeGoAway(h, payload), [](const GoAwayPayload& g) {
        // The cases show the top bit of the last stream id dropped: 0x80000007 renders as last=7.
        return "last=" + std::to_string(g.last_stream_id) + " code=" + std::to_string(g.error_code) +
               " debug=" + Text(g.debug);
      });
    case FrameType::kWindowUpdate:
      // The cases show the reserved top bit dropped: 0xffffffff renders as increment=2147483647.
      return Describe(DecodeWindowUpdate(h, payload), [](uint32_t n) { return "increment=" + std::to_string(n); });
    default:
      return "no decoder";
  }
}

// Four bytes, most significant first, so 0x80000001 sets the exclusive bit and dependency 1 in the
// priority cases.
std::string U32(uint32_t v) {
  std::string s;
  AppendU32(s, v);
  return s;
}

// Six bytes per setting: the 16-bit id, high byte first, then the 32-bit value.
std::string SettingBytes(SettingId id, uint32_t value) {
  const auto n = static_cast<uint16_t>(id);
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n)} + U32(value);
}

TEST(FrameDecodeTest, Table) {
  using enum FrameType;
  constexpr uint8_t kPad = flags::kPadded;
  constexpr uint8_t kPri = flags::kPriority;
  constexpr uint8_t kAck = flags::kAck;
  struct Case {
    FrameType type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
    std::string want;
  };
  // Adjacent literals are split, as in "\x02" "abXY", so a hex escape cannot absorb the letters
  // that follow it. The s suffix keeps an embedded NUL: "\x00" "ab"s is three bytes. For padding,
  // "\x02" "abXY" strips 2 bytes and leaves "ab". "\x03" "XY" asks for 3 pad bytes when only 2
  // follow, which is bad padding.
  const Case cases[] = {
      // DATA: padding is removed; the pad length must leave room for itself.
      {kData, 0, 1, "ab", "data=ab"},
      {kData, kPad, 1, "\x02" "abXY", "data=ab"},
      {kData, kPad, 1, "\x00" "ab"s, "data=ab"},
      {kData, kPad, 1, "\x02" "XY", "data="},
      {kData, kPad, 1, "\x03" "XY", "conn 1 bad padding"},
      {kData, kPad, 1, "", "conn 1 bad padding"},
      {kData, 0, 0, "ab", "conn 1 DATA on stream 0"},
      {kData, kPad, 0, "", "conn 1 DATA on stream 0"},
      // HEADERS: padding, then the priority fields.
      {kHeaders, 0, 1, "blk", "fragment=blk"},
      {kHeaders, kPad, 3, "\x01" "blkX", "fragment=blk"},
      {kHeaders, kPri, 3, U32(0x80000001) + "\x0f" "blk", "fragment=blk dep=1 excl weight=15"},
      {kHeaders, kPad | kPri, 3, "\x02"s + U32(5) + "\x00" "blkXY"s, "fragment=blk dep=5 weight=0"},
      {kHeaders, kPri, 3, U32(1), "conn 6 short HEADERS priority"},
      {kHeaders, kPad | kPri, 3, "\x02"s + U32(1) + "XY", "conn 6 short HEADERS priority"},
      {kHeaders, kPad, 3, "\x04" "blk", "conn 1 bad padding"},
      {kHeaders, 0, 0, "blk", "conn 1 HEADERS on stream 0"},
      {kHeaders, kPri, 3, U32(3) + "\x10" "blk", "stream 1 stream depends on itself | fragment=blk dep=3 weight=16"},
      {kHeaders, kPri, 3, U32(0x80000003) + "\x10",
       "stream 1 stream depends on itself | fragment= dep=3 excl weight=16"},
      // PRIORITY: only stream 0 is the connection's business.
      {kPriority, 0, 3, U32(1) + "\x07", "dep=1 weight=7"},
      {kPriority, 0, 3, U32(0x80000000) + "\xff", "dep=0 excl weight=255"},
      {kPriority, 0, 3, U32(1), "stream 6 PRIORITY length"},
      {kPriority, 0, 3, U32(1) + "\x07\x07", "stream 6 PRIORITY length"},
      {kPriority, 0, 3, U32(3) + "\x07", "stream 1 stream depends on itself"},
      {kPriority, 0, 3, U32(0x80000003) + "\x07", "stream 1 stream depends on itself"},
      {kPriority, 0, 0, U32(1) + "\x07", "conn 1 PRIORITY on stream 0"},
      {kPriority, 0, 0, "", "conn 1 PRIORITY on stream 0"},
      // RST_STREAM: the length is checked first.
      {kRstStream, 0, 1, U32(8), "code=8"},
      {kRstStream, 0, 1, "\0\0\0"s, "conn 6 RST_STREAM length"},
      {kRstStream, 0, 1, U32(8) + "x", "conn 6 RST_STREAM length"},
      {kRstStream, 0, 0, U32(8), "conn 1 RST_STREAM on stream 0"},
      {kRstStream, 0, 0, "", "conn 6 RST_STREAM length"},
      // SETTINGS: every value is checked before any is used.
      {kSettings, 0, 0, "", "settings"},
      {kSettings, 0, 0, SettingBytes(SettingId::kInitialWindowSize, 10) + SettingBytes(SettingId::kMaxFrameSize, 16384),
       "settings 4=10 5=16384"},
      {kSettings, 0, 0, SettingBytes(SettingId::kEnablePush, 0) + SettingBytes(SettingId::kEnablePush, 1) +
                            SettingBytes(static_cast<SettingId>(0x99), 7),
       "settings 2=0 2=1 153=7"},
      {kSettings, 0, 0,
       SettingBytes(SettingId::kInitialWindowSize, 0x7fffffff) + SettingBytes(SettingId::kMaxFrameSize, 16777215),
       "settings 4=2147483647 5=16777215"},
      {kSettings, kAck, 0, "", "ack"},
      {kSettings, kAck, 0, SettingBytes(SettingId::kEnablePush, 0), "conn 6 SETTINGS ACK with payload"},
      {kSettings, 0, 1, "", "conn 1 SETTINGS on a stream"},
      {kSettings, kAck, 1, "x", "conn 1 SETTINGS on a stream"},
      {kSettings, 0, 0, "12345", "conn 6 SETTINGS length"},
      {kSettings, 0, 0, SettingBytes(SettingId::kEnablePush, 0) + "1", "conn 6 SETTINGS length"},
      {kSettings, 0, 0, SettingBytes(SettingId::kEnablePush, 2), "conn 1 bad ENABLE_PUSH"},
      {kSettings, 0, 0, SettingBytes(SettingId::kInitialWindowSize, 0x80000000), "conn 3 bad INITIAL_WINDOW_SIZE"},
      {kSettings, 0, 0, SettingBytes(SettingId::kMaxFrameSize, 16383), "conn 1 bad MAX_FRAME_SIZE"},
      {kSettings, 0, 0, SettingBytes(SettingId::kMaxFrameSize, 16777216), "conn 1 bad MAX_FRAME_SIZE"},
      {kSettings, 0, 0, SettingBytes(SettingId::kHeaderTableSize, 0) + SettingBytes(SettingId::kEnablePush, 5),
       "conn 1 bad ENABLE_PUSH"},
      // PING: the length is checked first.
      {kPing, 0, 0, "abcdefgh", "ping abcdefgh"},
      {kPing, kAck, 0, "abcdefgh", "ack abcdefgh"},
      {kPing, 0, 0, "abcdefg", "conn 6 PING length"},
      {kPing, 0, 0, "abcdefghi", "conn 6 PING length"},
      {kPing, 0, 1, "abcdefgh", "conn 1 PING on a stream"},
      {kPing, 0, 1, "abcdefghi", "conn 6 PING length"},
      // GOAWAY: the stream is checked first.
      {kGoAway, 0, 0, U32(5) + U32(2) + "bye", "last=5 code=2 debug=bye"},
      {kGoAway, 0, 0, U32(0x80000007) + U32(0), "last=7 code=0 debug="},
      {kGoAway, 0, 0, U32(5) + "\0\0\0"s, "conn 6 GOAWAY length"},
      {kGoAway, 0, 0, "", "conn 6 GOAWAY length"},
      {kGoAway, 0, 1, U32(5) + U32(2), "conn 1 GOAWAY on a stream"},
      {kGoAway, 0, 1, "", "conn 1 GOAWAY on a stream"},
      // WINDOW_UPDATE: an increment of 0 is the stream's error on a stream.
      {kWindowUpdate, 0, 0, U32(100), "increment=100"},
      {kWindowUpdate, 0, 3, U32(0xffffffff), "increment=2147483647"},
      {kWindowUpdate, 0, 0, U32(0), "conn 1 WINDOW_UPDATE of 0"},
      {kWindowUpdate, 0, 0, U32(0x80000000), "conn 1 WINDOW_UPDATE of 0"},
      {kWindowUpdate, 0, 3, U32(0), "stream 1 WINDOW_UPDATE of 0"},
      {kWindowUpdate, 0, 3, "\0\0\x01"s, "conn 6 WINDOW_UPDATE length"},
      {kWindowUpdate, 0, 3, U32(1) + "x", "conn 6 WINDOW_UPDATE length"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the payload, so a failing binary case stays readable in the message.
    EXPECT_EQ(Decode(c.type, c.flags, c.stream, c.payload), c.want)
        << "type " << static_cast<int>(c.type) << " flags " << static_cast<int>(c.flags) << " stream " << c.stream
        << " payload " << testing::PrintToString(c.payload);
  }
}

}  // namespace
}  // namespace http2
