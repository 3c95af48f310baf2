/*
 * Implements the request-message reader, the gRPC status helpers and the header blocks that answer
 * a call. MessageReader::Take gathers the 5-byte prefix one byte at a time. It then either views a
 * message that one offer holds whole, or, once the caller has called Store(), copies the message
 * into stored_ across offers. CallAnswers encodes every block through one HPACK encoder into the
 * shared block_, so each returned view lasts only until the next answer is built.
 */
#include "lib/http2/grpc_call.h"

#include <algorithm>

#include "lib/http2/call_handler.h"
#include "lib/http2/frame.h"
#include "lib/http2/grpc_headers.h"
#include "lib/log/quote.h"

namespace http2 {

void MessageReader::Reset() {
  prefix_have_ = 0;
  length_ = 0;
  storing_ = false;
  stored_.clear();
  message_ = {};
}

MessageReader::Outcome MessageReader::Take(std::span<const uint8_t>& bytes) {
  // The prefix may be split across DATA payloads, so it is gathered byte by byte. The length limit
  // is checked as soon as the fifth byte arrives, before any message byte is taken.
  while (prefix_have_ < kMessagePrefixSize && !bytes.empty()) {
    prefix_[prefix_have_++] = bytes[0];
    bytes = bytes.subspan(1);
    if (prefix_have_ == kMessagePrefixSize) {
      // Byte 0 is the flag; bytes 1 to 4 hold the big-endian length.
      length_ = ReadU32(prefix_.data() + 1);
      if (length_ > kMaxRequestMessage) return Outcome::kTooLarge;
    }
  }
  if (prefix_have_ < kMessagePrefixSize) return Outcome::kNeedMore;
  if (!storing_) {
    // Zero-copy path. For example, with length 10 and 15 bytes offered, message_ views the first
    // 10 and the 5 bytes left in bytes stay for the caller.
    if (bytes.size() >= length_) {
      message_ = bytes.first(length_);
      bytes = bytes.subspan(length_);
      return Outcome::kComplete;
    }
    // kMustStore consumes nothing, so the caller can offer the same span again after Store(). An
    // empty remainder only needs more data.
    return bytes.empty() ? Outcome::kNeedMore : Outcome::kMustStore;
  }
  // Takes no more than the message still lacks. For example, with length 40000, 39990 bytes stored
  // and 100 offered, it takes 10 and leaves 90.
  const size_t n = std::min<size_t>(length_ - stored_.size(), bytes.size());
  stored_.append(reinterpret_cast<const char*>(bytes.data()), n);
  bytes = bytes.subspan(n);
  if (stored_.size() < length_) return Outcome::kNeedMore;
  // This view points into stored_, so it holds only while stored_ is untouched.
  message_ = {reinterpret_cast<const uint8_t*>(stored_.data()), stored_.size()};
  return Outcome::kComplete;
}

void MessageReader::Store() {
  storing_ = true;
  // Reserving the full length up front keeps the appends from reallocating.
  stored_.reserve(length_);
}

void MessageReader::Release(size_t keep) {
  message_ = {};
  // Swapping with an empty string frees an oversized buffer. A buffer within keep is only cleared,
  // so its capacity is reused.
  if (stored_.capacity() > keep) {
    std::string().swap(stored_);
  } else {
    stored_.clear();
  }
}

std::optional<Status> CheckRequestEncoding(std::optional<std::string_view> encoding) {
  // Absent, empty and "identity" all mean the request is uncompressed.
  if (!encoding || encoding->empty() || *encoding == "identity") return std::nullopt;
  std::string text = "grpc: Decompressor is not installed for grpc-encoding ";
  logging::AppendQuoted(text, EchoedPeerText(*encoding));
  return Status{StatusCode::Unimplemented, std::move(text)};
}

Status MessageTooLarge(uint32_t length) {
  return {StatusCode::ResourceExhausted, "grpc: received message larger than max (" + std::to_string(length) +
                                             " vs. " + std::to_string(kMaxRequestMessage) + ")"};
}

std::optional<Status> CheckMessageFlag(uint8_t flag) {
  if (flag == 0) return std::nullopt;
  if (flag == 1) return Status{StatusCode::Internal, "grpc: compressed flag set with identity or empty encoding"};
  return Status{StatusCode::Internal, "grpc: received unexpected payload format " + std::to_string(flag)};
}

Status EndedBeforeMessage(bool started) { return {StatusCode::Unknown, started ? "unexpected EOF" : "EOF"}; }

void FrameReply(std::string& reply) {
  // The reply must already hold the reserved prefix bytes. A 70005-byte reply gives length 70000,
  // written as 00 01 11 70 after a zero flag byte that marks it uncompressed.
  const auto length = static_cast<uint32_t>(reply.size() - kMessagePrefixSize);
  reply[0] = '\0';
  reply[1] = static_cast<char>(length >> 24);
  reply[2] = static_cast<char>(length >> 16);
  reply[3] = static_cast<char>(length >> 8);
  reply[4] = static_cast<char>(length);
}

std::string_view CallAnswers::ContentType(std::string_view subtype) {
  // A plain request gets a literal. A subtype is built into a member string so the returned view
  // outlives this call.
  if (subtype.empty()) return "application/grpc";
  content_type_.assign("application/grpc+");
  content_type_.append(subtype);
  return content_type_;
}

// The "grpc-message" value as sent: percent-encoded when it needs to be,
// else `message` itself, so the usual empty or plain message costs no
// allocation.
std::string_view CallAnswers::WireMessage(std::string_view message) {
  if (!GrpcMessageNeedsEncoding(message)) return message;
  encoded_message_ = PercentEncodeGrpcMessage(message);
  return encoded_message_;
}

std::string_view CallAnswers::ResponseHeaders(std::string_view subtype) {
  const HeaderField fields[] = {{":status", "200"}, {"content-type", ContentType(subtype)}};
  block_.clear();
  encoder_.Encode(fields, block_);
  return block_;
}

std::string_view CallAnswers::Trailers(StatusCode code, std::string_view message) {
  // The status digits live in a local string that the field views only while Encode runs.
  const std::string status = std::to_string(static_cast<uint32_t>(code));
  const HeaderField fields[] = {{"grpc-status", status}, {"grpc-message", WireMessage(message)}};
  block_.clear();
  encoder_.Encode(fields, block_);
  return block_;
}

std::string_view CallAnswers::TrailersOnly(int http_status, std::string_view subtype, StatusCode code,
                                           std::string_view message) {
  const std::string http = std::to_string(http_status);
  const std::string status = std::to_string(static_cast<uint32_t>(code));
  const HeaderField fields[] = {{":status", http},
                                {"content-type", ContentType(subtype)},
                                {"grpc-status", status},
                                {"grpc-message", WireMessage(message)}};
  block_.clear();
  encoder_.Encode(fields, block_);
  return block_;
}

void CallAnswers::Release(size_t keep) {
  // Each scratch buffer is judged against keep on its own.
  for (std::string* s : {&block_, &content_type_, &encoded_message_}) {
    if (s->capacity() > keep) std::string().swap(*s);
  }
}

}  // namespace http2
