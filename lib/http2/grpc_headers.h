// The gRPC rules for a request's header block, and the encoding of
// "grpc-message" values.
//
// CheckRequestHeaders() runs after HPACK has decoded a complete request
// header block (and after the connection's own HTTP/2 checks: header list
// size, stream id, field names and values). It decides, in a fixed order,
// whether the call may go on, must be refused with a status, or must be
// reset. The first failing test wins:
//   1. more than one ":authority" or more than one "host" field
//        -> 400, Internal (13)
//   2. a malformed request (RFC 9113 §8.1.1):
//        - ":method", ":scheme" or ":path" more than once, or no ":scheme"
//          (§8.3.1);
//        - a connection-specific field: "connection", "keep-alive",
//          "proxy-connection", "transfer-encoding", "upgrade", or a "te"
//          field other than "trailers" (§8.2.2);
//        - a "content-length" that is not a decimal number, that differs
//          from another "content-length", or that is not 0 when the HEADERS
//          frame ends the stream (the connection checks later DATA against
//          it);
//        -> RST_STREAM PROTOCOL_ERROR, nothing else
//   3. no valid gRPC content type
//        -> 415, InvalidArgument (3)
//   4. a malformed "grpc-timeout", or a "*-bin" field that is not base64
//        -> 400, Internal (13); when several such fields are malformed, the
//           last of them in the block names the failure
//   5. ":method" other than "POST", a missing one included
//        -> 405, Internal (13)
//   6. a deadline that has already run out: receive time + "grpc-timeout"
//      is not after the clock's reading when the check runs
//        -> 200, DeadlineExceeded (4)
// A missing or empty ":path" is no failure here: routing answers it.
// A refusal is sent as one HEADERS frame (":status", "content-type",
// "grpc-status", "grpc-message") that ends the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http2/grpc_status.h"
#include "lib/http2/hpack.h"

namespace http2 {

// The request as the call road needs it. Views point into the header fields
// that were checked and live as long as they do.
struct GrpcRequest {
  std::string_view path;             // ":path" as received ("" when absent)
  std::string_view content_subtype;  // text after "application/grpc+" or ";" ("" when none)
  std::optional<std::chrono::steady_clock::time_point> deadline;  // receive time + "grpc-timeout"
  std::optional<std::string_view> encoding;  // "grpc-encoding" value, when the field is present
  // "content-length", when present: the DATA the stream carries must add up
  // to exactly this (RFC 9113 §8.1.1). Values past the 64-bit range are
  // clamped to its maximum (no stream carries that much).
  std::optional<uint64_t> content_length;
};

// A refused request: the one HEADERS frame that answers it.
struct HeaderRejection {
  int http_status = 0;
  StatusCode grpc_code = StatusCode::OK;
  std::string grpc_message;          // not yet percent-encoded
  std::string_view content_subtype;  // for the answer's content type: the request's subtype when
                                     // its content type was valid, else "" ("application/grpc")
};

struct HeaderCheck {
  enum class Outcome {
    kAccept,              // `request` is filled
    kReject,              // `rejection` is filled
    kResetProtocolError,  // answer with RST_STREAM PROTOCOL_ERROR only
  };
  Outcome outcome = Outcome::kAccept;
  GrpcRequest request;
  HeaderRejection rejection;
};

// Checks a decoded request header block (`fields` in block order, pseudo-
// header fields included, names as decoded) read at `received`;
// `end_stream`: the HEADERS frame ended the stream. `clock` is read only for
// a request with a "grpc-timeout", to judge whether its deadline (`received`
// + timeout) has passed by the time the check runs; a reading before
// `received` counts as `received`. Where a field occurs more than once, the
// last occurrence gives "grpc-timeout" and "grpc-encoding"; the content type
// is valid when any "content-type" field is, and the subtype comes from the
// last valid one. Allocates nothing unless it refuses the request.
HeaderCheck CheckRequestHeaders(std::span<const HeaderField> fields, bool end_stream,
                                std::chrono::steady_clock::time_point received,
                                std::chrono::steady_clock::time_point (*clock)());

// Whether CheckRequestHeaders() reads fields of this name: a connection
// need keep only those of a block (the pseudo-header fields, the content
// type, the gRPC fields, "-bin" metadata, and the fields that make a request
// malformed). The set is written beside the checks so the two stay one.
bool ReadByRequestChecks(std::string_view name);

// The content subtype of a gRPC content type: "application/grpc" gives "",
// "application/grpc+proto" and "application/grpc;proto" give "proto",
// "application/grpc+" gives "". Case-sensitive. nullopt: not a gRPC content
// type.
std::optional<std::string_view> GrpcContentSubtype(std::string_view content_type);

// A "grpc-timeout" value: 1 to 8 ASCII digits and a unit, one of H M S m u
// n. Hours that would overflow the nanosecond range are clamped to its
// maximum. On failure `error` receives the failure text (without the
// "malformed grpc-timeout: " prefix).
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value, std::string& error);

// Whether a "-bin" field value is valid base64: the standard alphabet, with
// padding when its length is a multiple of 4, without padding otherwise; CR
// and LF are skipped; unused low bits of the last symbol are not checked.
// Returns nullopt when valid, else the index of the first bad byte (the
// failure text is "illegal base64 data at input byte <index>").
std::optional<size_t> FindInvalidBase64(std::string_view value);

// The "grpc-message" wire form of a status message: bytes 0x20-0x7E other
// than '%' stay as they are; '%', 0x00-0x1F and 0x7F become "%XX" (upper-case
// hex); every byte of a well-formed multi-byte UTF-8 character becomes "%XX";
// a byte that is not part of a well-formed UTF-8 sequence is replaced by
// U+FFFD, sent as "%EF%BF%BD". An empty message stays empty.
std::string PercentEncodeGrpcMessage(std::string_view message);

// False when PercentEncodeGrpcMessage(message) == message, so the caller may
// send `message` as it is.
bool GrpcMessageNeedsEncoding(std::string_view message);

}  // namespace http2
