// The gRPC call that one HTTP/2 stream carries, apart from the HTTP/2 that
// carries it: the request message's length-prefixed framing and its limit,
// the checks on the message's flag byte, the reply's framing, and the header
// blocks that answer a call (response headers, trailers, trailers-only),
// with "grpc-message" percent-encoded.
//
// The connection (connection.h) runs the HTTP/2 state machine: it hands a
// stream's DATA payloads to a MessageReader, decides what memory a message
// may take, calls the CallHandler, and frames what CallAnswers encodes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http2/grpc_status.h"
#include "lib/http2/hpack.h"

namespace http2 {

// The largest request message taken, in bytes.
inline constexpr uint32_t kMaxRequestMessage = 4194304;
// The bytes before each message: a flag byte and a 4-byte big-endian length.
inline constexpr size_t kMessagePrefixSize = 5;

// Assembles the first request message of a call from the stream's DATA
// payloads, split anywhere.
class MessageReader {
 public:
  enum class Outcome {
    kNeedMore,   // every byte offered was taken; the message is not whole yet
    kTooLarge,   // the prefix declares more than kMaxRequestMessage
    kMustStore,  // the message spans payloads: the caller calls Store() and
                 // offers the same bytes again
    kComplete,   // message() is the whole message
  };

  // Starts over for a new call (storage is kept for reuse).
  void Reset();

  // Takes bytes from the front of `bytes`. A message that a single offer
  // holds whole is not copied: message() then views `bytes`.
  Outcome Take(std::span<const uint8_t>& bytes);

  // Makes room for the whole message before it is assembled; its length is
  // known once Take() returned kMustStore.
  void Store();

  bool started() const { return prefix_have_ > 0; }
  uint32_t length() const { return length_; }
  uint8_t flag() const { return prefix_[0]; }
  // The message, after Take() returned kComplete, until the next Take() or
  // Reset(); it may view the bytes last offered.
  std::span<const uint8_t> message() const { return message_; }

  // Gives back the storage when it is larger than `keep` bytes.
  void Release(size_t keep);

 private:
  std::array<uint8_t, kMessagePrefixSize> prefix_{};
  size_t prefix_have_ = 0;
  uint32_t length_ = 0;
  bool storing_ = false;
  std::string stored_;
  std::span<const uint8_t> message_;
};

// Requests are never compressed: a "grpc-encoding" other than absent, empty
// or "identity" ends the call with Unimplemented (12) "grpc: Decompressor is
// not installed for grpc-encoding %q".
std::optional<Status> CheckRequestEncoding(std::optional<std::string_view> encoding);

// ResourceExhausted (8) "grpc: received message larger than max (%d vs. %d)".
Status MessageTooLarge(uint32_t length);
// The flag byte of a message: nothing for 0 (not compressed); 1 is refused as
// compressed without an encoding, anything larger as an unknown format.
std::optional<Status> CheckMessageFlag(uint8_t flag);
// The peer ended its side before the message was whole: Unknown (2) "EOF"
// when not one byte of it came, else "unexpected EOF".
Status EndedBeforeMessage(bool started);

// Fills in the prefix of a reply that holds kMessagePrefixSize reserved
// bytes and then the encoded message.
void FrameReply(std::string& reply);

// Encodes the header blocks that answer calls, with the connection's HPACK
// encoder (the peer's dynamic table follows every block, so one encoder
// serves all of a connection's streams). Each view returned is valid until
// the next call.
class CallAnswers {
 public:
  // ":status" 200 and the content type: "application/grpc", or
  // "application/grpc+" and the request's subtype when it had one.
  std::string_view ResponseHeaders(std::string_view subtype);
  // "grpc-status" and "grpc-message"; they end the stream.
  std::string_view Trailers(StatusCode code, std::string_view message);
  // All four in one block, for a call that ends before any reply.
  std::string_view TrailersOnly(int http_status, std::string_view subtype, StatusCode code,
                                std::string_view message);

  // The peer's SETTINGS_HEADER_TABLE_SIZE.
  void SetPeerMaxTableSize(uint32_t size) { encoder_.SetPeerMaxTableSize(size); }
  // Gives back scratch space larger than `keep` bytes.
  void Release(size_t keep);

 private:
  std::string_view ContentType(std::string_view subtype);
  std::string_view WireMessage(std::string_view message);

  HpackEncoder encoder_;
  std::string block_;
  std::string content_type_;
  std::string encoded_message_;
};

}  // namespace http2
