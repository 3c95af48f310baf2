#include "lib/http2/grpc_headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "lib/http2/call_handler.h"
#include "lib/log/quote.h"
#include "lib/log/utf8.h"

namespace http2 {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::string_view kGrpcContentType = "application/grpc";


// ---- grpc-timeout --------------------------------------------------------

enum class TimeoutError { kNone, kTooShort, kTooLong, kBadUnit, kBadNumber };

// The unit's length in nanoseconds, or 0 when the byte names no unit.
constexpr int64_t UnitNanos(char unit) {
  switch (unit) {
    case 'H': return 3600 * int64_t{1000000000};
    case 'M': return 60 * int64_t{1000000000};
    case 'S': return 1000000000;
    case 'm': return 1000000;
    case 'u': return 1000;
    case 'n': return 1;
    default: return 0;
  }
}

// Parses without allocating; the texts are made only for a refusal.
TimeoutError ParseTimeout(std::string_view value, nanoseconds& out) {
  // At most 8 digits and the unit.
  if (value.size() < 2) return TimeoutError::kTooShort;
  if (value.size() > 9) return TimeoutError::kTooLong;
  const int64_t unit = UnitNanos(value.back());
  if (unit == 0) return TimeoutError::kBadUnit;
  int64_t count = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return TimeoutError::kBadNumber;
    count = count * 10 + (c - '0');
  }
  // 8 digits of hours (up to ~11400 years) would overflow 64-bit
  // nanoseconds; such a timeout is as good as none, so clamp it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  out = nanoseconds(count > kMax / unit ? kMax : count * unit);
  return TimeoutError::kNone;
}

std::string TimeoutErrorText(TimeoutError error, std::string_view value) {
  std::string text;
  switch (error) {
    case TimeoutError::kTooShort:
      text = "transport: timeout string is too short: ";
      break;
    case TimeoutError::kTooLong:
      text = "transport: timeout string is too long: ";
      break;
    case TimeoutError::kBadUnit:
      text = "transport: timeout unit is not recognized: ";
      break;
    case TimeoutError::kBadNumber:
      text = "strconv.ParseUint: parsing ";
      logging::AppendQuoted(text, value.substr(0, value.size() - 1));
      text += ": invalid syntax";
      return text;
    case TimeoutError::kNone:
      return text;
  }
  logging::AppendQuoted(text, EchoedPeerText(value));
  return text;
}

TimePoint SaturatingAdd(TimePoint t, nanoseconds d) {
  const auto room = TimePoint::max() - t;
  if (d >= room) return TimePoint::max();
  return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

// ---- base64 ----------------------------------------------------------------

constexpr uint8_t kNotBase64 = 0xff;

constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Table();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

size_t SkipLineBreaks(std::string_view s, size_t i) {
  while (i < s.size() && IsLineBreak(s[i])) ++i;
  return i;
}

// ---- header names ------------------------------------------------------------

bool EndsWithBin(std::string_view name) { return name.ends_with("-bin"); }

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2
// (RFC 9113 §8.2.2); "te" is checked apart, as it may say "trailers".
bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// A "content-length" value: decimal digits only (RFC 9110 §8.6). Values
// past the 64-bit range are clamped to its maximum.
std::optional<uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

// The field of the block that names a malformed-metadata refusal.
struct BadField {
  const HeaderField* field = nullptr;
  bool is_timeout = false;
  TimeoutError timeout_error = TimeoutError::kNone;
  size_t base64_index = 0;
};

std::string BadFieldMessage(const BadField& bad) {
  std::string message;
  if (bad.is_timeout) {
    message = "malformed grpc-timeout: ";
    message += TimeoutErrorText(bad.timeout_error, bad.field->value);
    return message;
  }
  message = "malformed binary metadata ";
  logging::AppendQuoted(message, EchoedPeerText(bad.field->value));
  message += " in header ";
  logging::AppendQuoted(message, EchoedPeerText(bad.field->name));
  message += ": illegal base64 data at input byte ";
  message += std::to_string(bad.base64_index);
  return message;
}

HeaderCheck Reject(int http_status, StatusCode code, std::string message, std::string_view subtype) {
  HeaderCheck check;
  check.outcome = HeaderCheck::Outcome::kReject;
  check.rejection = {http_status, code, std::move(message), subtype};
  return check;
}

// ---- grpc-message ------------------------------------------------------------

bool KeptAsIs(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; }

void AppendPercentHex(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::optional<std::string_view> GrpcContentSubtype(std::string_view content_type) {
  if (!content_type.starts_with(kGrpcContentType)) return std::nullopt;
  if (content_type.size() == kGrpcContentType.size()) return std::string_view();
  const char separator = content_type[kGrpcContentType.size()];
  if (separator != '+' && separator != ';') return std::nullopt;
  return content_type.substr(kGrpcContentType.size() + 1);
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value, std::string& error) {
  nanoseconds timeout{};
  const TimeoutError result = ParseTimeout(value, timeout);
  if (result == TimeoutError::kNone) return timeout;
  error = TimeoutErrorText(result, value);
  return std::nullopt;
}

// Follows the decoder of the common base64 libraries quantum by quantum (four
// symbols, CR and LF skipped), so that the failing index is the one peers
// expect to read in the message.
std::optional<size_t> FindInvalidBase64(std::string_view src) {
  const bool padded = src.size() % 4 == 0;
  size_t si = 0;
  while (si < src.size()) {
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return std::nullopt;
        // One symbol makes no byte; a padded text must fill its quantum.
        if (j == 1 || padded) return si - j;
        return std::nullopt;
      }
      const char in = src[si++];
      if (kBase64[static_cast<uint8_t>(in)] != kNotBase64) continue;
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=' || j < 2) return si - 1;
      // Padding: "xx==" or "xxx=", then nothing but line breaks.
      if (j == 2) {
        si = SkipLineBreaks(src, si);
        if (si == src.size()) return src.size();
        if (src[si] != '=') return si - 1;
        ++si;
      }
      si = SkipLineBreaks(src, si);
      if (si < src.size()) return si;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

HeaderCheck CheckRequestHeaders(std::span<const HeaderField> fields, bool end_stream, TimePoint received,
                                TimePoint (*clock)()) {
  size_t authority_count = 0;
  size_t host_count = 0;
  size_t method_count = 0;
  size_t scheme_count = 0;
  size_t path_count = 0;
  bool malformed_field = false;  // connection-specific, or a bad "te" or "content-length"
  bool content_type_valid = false;
  std::string_view content_type;  // the last one received, for the refusal text
  std::string_view subtype;
  std::string_view method;
  std::optional<nanoseconds> timeout;
  BadField bad;
  GrpcRequest request;

  for (const HeaderField& field : fields) {
    const std::string_view name = field.name;
    if (name == ":authority") {
      ++authority_count;
    } else if (name == "host") {
      ++host_count;
    } else if (name == ":path") {
      ++path_count;
      request.path = field.value;
    } else if (name == ":method") {
      ++method_count;
      method = field.value;
    } else if (name == ":scheme") {
      ++scheme_count;
    } else if (name == "content-type") {
      content_type = field.value;
      if (const auto sub = GrpcContentSubtype(field.value)) {
        content_type_valid = true;
        subtype = *sub;
      }
    } else if (name == "te") {
      malformed_field |= field.value != "trailers";
    } else if (name == "content-length") {
      const auto length = ParseContentLength(field.value);
      malformed_field |= !length || (request.content_length && *request.content_length != *length);
      request.content_length = length;
    } else if (IsConnectionSpecific(name)) {
      malformed_field = true;
    } else if (name == "grpc-timeout") {
      nanoseconds parsed{};
      const TimeoutError error = ParseTimeout(field.value, parsed);
      if (error == TimeoutError::kNone) {
        timeout = parsed;
      } else {
        bad = {&field, true, error, 0};
      }
    } else if (name == "grpc-encoding") {
      request.encoding = field.value;
    } else if (EndsWithBin(name)) {
      if (const auto index = FindInvalidBase64(field.value)) bad = {&field, false, TimeoutError::kNone, *index};
    }
  }

  // The refusals carry the request's content type when it had a valid one.
  const std::string_view answer_subtype = content_type_valid ? subtype : std::string_view();

  if (authority_count > 1 || host_count > 1) {
    // Peers compare this text byte for byte; its last word is the short name
    // of the HTTP/2 standard.
    return Reject(400, StatusCode::Internal,
                  "num values of :authority: " + std::to_string(authority_count) + ", num values of host: " +
                      std::to_string(host_count) + ", both must only have 1 value as per HTTP/2 spec",
                  answer_subtype);
  }
  // A malformed request is answered with RST_STREAM alone (RFC 9113 §8.1.1).
  // A missing ":method" or ":path" is left to the answers further on.
  const bool malformed = malformed_field || method_count > 1 || path_count > 1 || scheme_count != 1 ||
                         (end_stream && request.content_length.value_or(0) != 0);
  if (malformed) {
    HeaderCheck check;
    check.outcome = HeaderCheck::Outcome::kResetProtocolError;
    return check;
  }
  if (!content_type_valid) {
    return Reject(415, StatusCode::InvalidArgument, "invalid gRPC request content-type " + logging::Quote(EchoedPeerText(content_type)),
                  answer_subtype);
  }
  if (bad.field != nullptr) return Reject(400, StatusCode::Internal, BadFieldMessage(bad), answer_subtype);
  if (method != "POST") {
    return Reject(405, StatusCode::Internal,
                  "Received a HEADERS frame with :method " + logging::Quote(EchoedPeerText(method)) + " which should be POST",
                  answer_subtype);
  }
  if (timeout) {
    request.deadline = SaturatingAdd(received, *timeout);
    // Time has passed since the read that brought the block; a clock that
    // reads earlier than that read is taken as the read's time.
    if (*request.deadline <= std::max(received, clock())) {
      return Reject(200, StatusCode::DeadlineExceeded, "context deadline exceeded", answer_subtype);
    }
  }
  request.content_subtype = subtype;
  HeaderCheck check;
  check.request = request;
  return check;
}

bool ReadByRequestChecks(std::string_view name) {
  if (name.empty() || name[0] == ':') return true;
  static constexpr std::string_view kNames[] = {
      "content-type",     "grpc-timeout", "grpc-encoding",     "host",   "te", "content-length", "connection",
      "proxy-connection", "keep-alive",   "transfer-encoding", "upgrade"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  return EndsWithBin(name);
}

bool GrpcMessageNeedsEncoding(std::string_view message) {
  for (char c : message) {
    if (!KeptAsIs(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string PercentEncodeGrpcMessage(std::string_view message) {
  std::string out;
  if (!GrpcMessageNeedsEncoding(message)) {
    out = message;
    return out;
  }
  out.reserve(message.size() * 3);
  size_t i = 0;
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) {
      if (KeptAsIs(c)) {
        out += static_cast<char>(c);
      } else {
        AppendPercentHex(out, c);
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t width = logging::DecodeUtf8(message.substr(i), rune);
    if (width == 0) {
      // Not part of a well-formed sequence: U+FFFD in its place.
      out += "%EF%BF%BD";
      ++i;
      continue;
    }
    for (size_t k = 0; k < width; ++k) AppendPercentHex(out, static_cast<unsigned char>(message[i + k]));
    i += width;
  }
  return out;
}

}  // namespace http2
