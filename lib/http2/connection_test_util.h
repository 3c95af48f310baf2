// Test tools for the connection core: a builder for the bytes a client sends
// and a reader for the frames the connection queued. Header blocks on both
// sides go through an independent HPACK implementation (nghttp2's), so a
// fault in our own HPACK code cannot hide a fault in the connection.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/http2/frame.h"

namespace http2::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Encodes request header blocks as a client would (one dynamic table per
// connection).
class ClientEncoder {
 public:
  ClientEncoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~ClientEncoder() { nghttp2_hd_deflate_del(deflater_); }
  ClientEncoder(const ClientEncoder&) = delete;
  ClientEncoder& operator=(const ClientEncoder&) = delete;

  // Starts over with an empty dynamic table, as for a new connection.
  void Reset() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_deflate_new(&deflater_, 4096);
  }

  std::string Encode(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                         nva.data(), nva.size());
    if (n < 0) throw std::runtime_error("deflate failed");
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// The usual request of a unary call.
inline Fields RequestFields(std::string path = "/helloworld.Greeter/SayHello",
                            std::string content_type = "application/grpc") {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", std::move(path)},
          {":authority", "localhost:50051"},
          {"content-type", std::move(content_type)},
          {"te", "trailers"}};
}

// A gRPC length-prefixed message.
inline std::string Framed(std::string_view message, uint8_t flag = 0) {
  std::string out(1, static_cast<char>(flag));
  AppendU32(out, static_cast<uint32_t>(message.size()));
  out.append(message);
  return out;
}

// A HelloRequest with field 1 set (lengths below 128).
inline std::string HelloRequest(std::string_view name) {
  if (name.empty()) return "";
  std::string out = "\x0a";
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  return out;
}

// The bytes a client sends: Frames().Preface().Settings().Headers(1, ...).Data(1, ...).
class Frames {
 public:
  explicit Frames(ClientEncoder& encoder) : encoder_(&encoder) {}

  Frames& Preface() {
    bytes_.append(kClientPreface);
    return *this;
  }
  Frames& Settings(std::vector<std::pair<SettingId, uint32_t>> settings = {}) {
    std::string payload;
    for (auto [id, v] : settings) {
      payload.push_back(static_cast<char>(static_cast<uint16_t>(id) >> 8));
      payload.push_back(static_cast<char>(id));
      AppendU32(payload, v);
    }
    return Raw(FrameType::kSettings, 0, 0, payload);
  }
  Frames& SettingsAck() { return Raw(FrameType::kSettings, flags::kAck, 0, ""); }
  // One HEADERS frame carrying the whole block (END_HEADERS set).
  Frames& Headers(uint32_t id, const Fields& fields, bool end_stream = false) {
    return Raw(FrameType::kHeaders, static_cast<uint8_t>(flags::kEndHeaders | (end_stream ? flags::kEndStream : 0)),
               id, encoder_->Encode(fields));
  }
  // An encoded header block in a HEADERS frame and as many CONTINUATION
  // frames as frames of 16384 bytes need; END_HEADERS on the last unless
  // `end_headers` is false (a block that never ends).
  Frames& Block(uint32_t id, std::string_view block, bool end_stream = false, bool end_headers = true) {
    constexpr size_t kPiece = kDefaultMaxFrameSize;
    for (size_t at = 0; at == 0 || at < block.size(); at += kPiece) {
      const bool last = block.size() - at <= kPiece;
      uint8_t f = last && end_headers ? flags::kEndHeaders : 0;
      if (at == 0 && end_stream) f |= flags::kEndStream;
      Raw(at == 0 ? FrameType::kHeaders : FrameType::kContinuation, f, id, block.substr(at, kPiece));
    }
    return *this;
  }
  Frames& Data(uint32_t id, std::string_view data, bool end_stream = false) {
    return Raw(FrameType::kData, end_stream ? flags::kEndStream : 0, id, data);
  }
  Frames& Ping(std::string_view eight, bool ack = false) {
    return Raw(FrameType::kPing, ack ? flags::kAck : 0, 0, eight);
  }
  Frames& WindowUpdate(uint32_t id, uint32_t increment) {
    std::string p;
    AppendU32(p, increment);
    return Raw(FrameType::kWindowUpdate, 0, id, p);
  }
  Frames& RstStream(uint32_t id, ErrorCode code) {
    std::string p;
    AppendU32(p, static_cast<uint32_t>(code));
    return Raw(FrameType::kRstStream, 0, id, p);
  }
  Frames& GoAway(uint32_t last, ErrorCode code) {
    std::string p;
    AppendU32(p, last);
    AppendU32(p, static_cast<uint32_t>(code));
    return Raw(FrameType::kGoAway, 0, 0, p);
  }
  Frames& Raw(FrameType type, uint8_t flags, uint32_t id, std::string_view payload) {
    AppendFrame(bytes_, type, flags, id, payload);
    return *this;
  }
  Frames& RawBytes(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }

  const std::string& bytes() const { return bytes_; }
  ClientEncoder& encoder() { return *encoder_; }

 private:
  ClientEncoder* encoder_;
  std::string bytes_;
};

// One frame the connection sent; `fields` holds the decoded block of a
// HEADERS frame (with its CONTINUATION frames folded in).
struct OutFrame {
  FrameType type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
  Fields fields;
};

// Parses the server's output as a client would, with one HPACK table for
// the whole connection.
class FrameReader {
 public:
  FrameReader() { nghttp2_hd_inflate_new(&inflater_); }
  ~FrameReader() { nghttp2_hd_inflate_del(inflater_); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Starts over with an empty dynamic table, as for a new connection.
  void Reset() {
    nghttp2_hd_inflate_del(inflater_);
    nghttp2_hd_inflate_new(&inflater_);
  }

  // Appends the whole frames in `bytes` to `out`; bytes of a partial frame
  // are an error in these tests (the connection only queues whole frames).
  std::vector<OutFrame> Parse(std::span<const uint8_t> bytes) {
    std::vector<OutFrame> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
      if (bytes.size() - pos < kFrameHeaderSize) throw std::runtime_error("partial frame header");
      const FrameHeader h = ParseFrameHeader(bytes.data() + pos);
      if (bytes.size() - pos < kFrameHeaderSize + h.length) throw std::runtime_error("partial frame");
      std::string payload(reinterpret_cast<const char*>(bytes.data()) + pos + kFrameHeaderSize, h.length);
      pos += kFrameHeaderSize + h.length;
      if (h.type == FrameType::kContinuation) {
        if (out.empty() || out.back().type != FrameType::kHeaders) throw std::runtime_error("stray CONTINUATION");
        out.back().payload += payload;
        out.back().flags |= h.flags & flags::kEndHeaders;
      } else {
        out.push_back({h.type, h.flags, h.stream_id, std::move(payload), {}});
      }
      if ((h.type == FrameType::kHeaders || h.type == FrameType::kContinuation) && h.has(flags::kEndHeaders)) {
        out.back().fields = Decode(out.back().payload);
      }
    }
    return out;
  }

 private:
  Fields Decode(const std::string& block) {
    Fields fields;
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) throw std::runtime_error("inflate failed");
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (n == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_end_headers(inflater_);
    return fields;
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace http2::testing
