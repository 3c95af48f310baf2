/*
 * Tests MessageReader against arbitrary splits of its framing, against its length limit, and for
 * the store-then-reoffer step. It checks the exact texts of the status helpers and the prefix that
 * FrameReply writes. CallAnswers blocks are decoded by one peer HpackDecoder across all blocks,
 * which checks that the encoder's dynamic table stays in step.
 */
#include "lib/http2/grpc_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/http2/frame.h"

namespace http2 {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// One flag byte, then the big-endian size, then the message.
std::string Framed(std::string_view message, uint8_t flag = 0) {
  std::string out(1, static_cast<char>(flag));
  AppendU32(out, static_cast<uint32_t>(message.size()));
  out.append(message);
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Feeds `wire` in pieces of `piece` bytes the way the connection does
// (storing when asked); returns the message, or "" with `outcome` set.
std::string Read(std::string_view wire, size_t piece, MessageReader::Outcome& outcome) {
  MessageReader reader;
  reader.Reset();
  outcome = MessageReader::Outcome::kNeedMore;
  // The loop stops as soon as the outcome leaves kNeedMore, so kTooLarge ends the feed and yields
  // "".
  for (size_t at = 0; at < wire.size() && outcome == MessageReader::Outcome::kNeedMore; at += piece) {
    auto bytes = Bytes(wire.substr(at, piece));
    outcome = reader.Take(bytes);
    // Mirrors the connection: on kMustStore it calls Store() and offers the very same bytes again.
    if (outcome == MessageReader::Outcome::kMustStore) {
      reader.Store();
      outcome = reader.Take(bytes);
    }
  }
  if (outcome != MessageReader::Outcome::kComplete) return "";
  const auto m = reader.message();
  return {reinterpret_cast<const char*>(m.data()), m.size()};
}

// However the DATA splits the framing, the message read is the same; a
// length past the limit is caught as soon as the prefix is whole.
TEST(MessageReaderTest, SplitAnywhereGivesTheSameMessage) {
  // A 40000-byte message exceeds a 16384-byte piece, so that piece size must go through storage. A
  // piece of wire.size() delivers the message in one offer, which is the view-without-copy path.
  // The trailing text checks that reading stops at the declared length.
  const std::string message(40000, 'm');
  const std::string wire = Framed(message) + "trailing bytes are not the message's";
  for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, size_t{16384}, wire.size()}) {
    SCOPED_TRACE(piece);
    MessageReader::Outcome outcome;
    EXPECT_EQ(Read(wire, piece, outcome), message);
  }
  MessageReader::Outcome outcome;
  // A zero-length message completes on the prefix's fifth byte, because the empty remainder
  // already covers length 0.
  EXPECT_EQ(Read(Framed(""), 1, outcome), "");
  EXPECT_EQ(outcome, MessageReader::Outcome::kComplete);
}

TEST(MessageReaderTest, LengthLimitAndStorage) {
  std::string at_limit(1, '\0');
  // kMaxRequestMessage itself is accepted; one byte more is refused as soon as the prefix is
  // whole.
  AppendU32(at_limit, kMaxRequestMessage);
  std::string over = std::string(1, '\0');
  AppendU32(over, kMaxRequestMessage + 1);

  MessageReader reader;
  reader.Reset();
  auto bytes = Bytes(over);
  EXPECT_EQ(reader.Take(bytes), MessageReader::Outcome::kTooLarge);
  EXPECT_EQ(reader.length(), kMaxRequestMessage + 1);
  EXPECT_EQ(MessageTooLarge(reader.length()),
            (Status{StatusCode::ResourceExhausted, "grpc: received message larger than max (4194305 vs. 4194304)"}));

  reader.Reset();
  bytes = Bytes(at_limit);
  // A prefix with no message bytes needs more, and started() is already true, which decides
  // between "EOF" and "unexpected EOF".
  EXPECT_EQ(reader.Take(bytes), MessageReader::Outcome::kNeedMore);
  EXPECT_TRUE(reader.started());
  // A message that does not come whole in one offer asks to be stored
  // before any of its bytes are taken.
  const std::string part(100, 'p');
  bytes = Bytes(part);
  EXPECT_EQ(reader.Take(bytes), MessageReader::Outcome::kMustStore);
  // kMustStore must leave the offered span untouched for the re-offer.
  EXPECT_EQ(bytes.size(), part.size());
}

TEST(GrpcCallTest, FlagEndOfStreamAndReplyFraming) {
  EXPECT_EQ(CheckMessageFlag(0), std::nullopt);
  EXPECT_EQ(CheckMessageFlag(1),
            (Status{StatusCode::Internal, "grpc: compressed flag set with identity or empty encoding"}));
  EXPECT_EQ(CheckMessageFlag(200), (Status{StatusCode::Internal, "grpc: received unexpected payload format 200"}));
  EXPECT_EQ(CheckRequestEncoding(std::nullopt), std::nullopt);
  EXPECT_EQ(CheckRequestEncoding(""), std::nullopt);
  EXPECT_EQ(CheckRequestEncoding("identity"), std::nullopt);
  EXPECT_EQ(CheckRequestEncoding("gzip"),
            (Status{StatusCode::Unimplemented, "grpc: Decompressor is not installed for grpc-encoding \"gzip\""}));
  EXPECT_EQ(EndedBeforeMessage(false), (Status{StatusCode::Unknown, "EOF"}));
  EXPECT_EQ(EndedBeforeMessage(true), (Status{StatusCode::Unknown, "unexpected EOF"}));

  // The 'x' bytes stand in for the prefix until FrameReply overwrites them. 70000 is 0x00011170,
  // so the length bytes read 00 01 11 70.
  std::string reply(kMessagePrefixSize, 'x');
  reply += std::string(70000, 'r');
  FrameReply(reply);
  EXPECT_EQ(reply.substr(0, 5), std::string("\x00\x00\x01\x11\x70", 5));
}

std::vector<std::pair<std::string, std::string>> Decode(HpackDecoder& decoder, std::string_view block) {
  std::vector<std::pair<std::string, std::string>> fields;
  decoder.BeginBlock(1 << 20);
  EXPECT_EQ(decoder.Feed(Bytes(block), [&](std::string_view n, std::string_view v, FieldSyntax) {
    fields.emplace_back(n, v);
  }), HpackDecoder::Result::kOk);
  EXPECT_EQ(decoder.EndBlock(), HpackDecoder::Result::kOk);
  return fields;
}

// The answers' fields, in order, as a peer decodes them with one dynamic
// table across blocks; messages percent-encoded, the subtype echoed.
TEST(CallAnswersTest, BlocksAsThePeerDecodesThem) {
  CallAnswers answers;
  HpackDecoder peer;
  // The second ResponseHeaders call reuses the encoder, so a wrong dynamic-table update would show
  // up here as a decoding mismatch.
  EXPECT_THAT(Decode(peer, answers.ResponseHeaders("")),
              ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc")));
  EXPECT_THAT(Decode(peer, answers.ResponseHeaders("proto")),
              ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc+proto")));
  EXPECT_THAT(Decode(peer, answers.Trailers(StatusCode::OK, "")),
              ElementsAre(Pair("grpc-status", "0"), Pair("grpc-message", "")));
  // "%" becomes %25, the space is kept, the invalid byte 0xff becomes the bytes of U+FFFD
  // (%EF%BF%BD), and the newline becomes %0A.
  EXPECT_THAT(Decode(peer, answers.TrailersOnly(415, "", StatusCode::InvalidArgument, "100% \xff\n")),
              ElementsAre(Pair(":status", "415"), Pair("content-type", "application/grpc"),
                          Pair("grpc-status", "3"), Pair("grpc-message", "100%25 %EF%BF%BD%0A")));
}

}  // namespace
}  // namespace http2
