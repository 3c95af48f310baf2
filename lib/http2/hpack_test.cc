/*
 * Exercises HPACK end to end through the encoder, decoder and header table: integer and Huffman
 * coding against the RFC 7541 examples, the Appendix C sequences in both directions, malformed
 * blocks, field syntax carried by table entries, eviction and storage wrap-around against a plain
 * model, encoder size updates, split-input invariance, and the header list limit. Blocks are
 * usually fed through the shared DecodeBlock helper under each split in kAllSplits, so results
 * must not depend on where Feed calls cut the octets. Allocation tests share the `counting` and
 * `counted_octets` globals with the replacement operator new at the end of the file. Each test
 * must set `counting` just around the code it measures and clear it before asserting, since gtest
 * itself allocates.
 */
#include "lib/http2/hpack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "lib/http2/hpack_huffman.h"
#include "lib/http2/hpack_test_util.h"

namespace http2 {
namespace {

using testing::Bytes;
using testing::DecodeBlock;
using testing::DynamicEntries;
using testing::Field;
using testing::Fields;
using testing::Hex;
using testing::kAllSplits;
using testing::Split;
using testing::SplitName;
using testing::Views;

// Header list limit used by most blocks here: 2^24 octets (16 MiB), far above any normal list. In
// the bomb test it admits 16194 fields of 1036 octets, because 16194 * 1036 = 16776984 and a
// further 1036 would pass 16777216.
constexpr uint64_t kListLimit = 16777216;

// Renders each octet as two lowercase hex digits, high nibble first, with no separators. For
// example, the octets 0x1f 0x9a give "1f9a".
std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Parses the spaced RFC-style hex strings used below and prints them again through HexOf. Expected
// and actual output then compare without regard to spacing, so "f1e3 c2e5" becomes "f1e3c2e5".
std::string Compact(std::string_view hex) {
  const auto bytes = Hex(hex);
  return HexOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------
// Integers (RFC 7541 §5.1, examples C.1)

TEST(HpackInteger, EncodesTheRfcExamples) {
  struct Case {
    uint64_t value;
    int prefix_bits;
    const char* hex;
  };
  // Worked case 1337 with a 5-bit prefix: the prefix holds 31, and 1306 remains. Its low 7 bits
  // (0x1a) go out with the continuation bit as 0x9a, and 1306 >> 7 = 10 gives the final 0x0a. The
  // last case follows the same steps, from 0xffffffff - 31 = 0xffffffe0 down to the closing 0x0f.
  const Case cases[] = {
      {10, 5, "0a"},                 // C.1.1
      {1337, 5, "1f9a0a"},           // C.1.2
      {42, 8, "2a"},                 // C.1.3
      {31, 5, "1f00"},               // exactly the prefix maximum needs a zero octet
      {0xffffffff, 5, "1fe0ffffff0f"},  // the largest value the decoder takes
  };
  for (const Case& c : cases) {
    std::string out;
    // The flags argument is 0, so the unused high bits of the first octet stay zero and the hex
    // shows only the integer.
    AppendHpackInteger(out, 0, c.prefix_bits, c.value);
    EXPECT_EQ(HexOf(out), c.hex) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Huffman (RFC 7541 §5.2, Appendix B)

struct HuffmanCase {
  const char* text;
  const char* hex;
};
// The Huffman-coded strings of Appendix C.4 and C.6.
const HuffmanCase kHuffmanCases[] = {
    {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
    {"no-cache", "a8eb 1064 9cbf"},
    {"custom-key", "25a8 49e9 5ba9 7d7f"},
    {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
    {"302", "6402"},
    {"307", "640e ff"},
    {"private", "aec3 771a 4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
    {"Mon, 21 Oct 2013 20:13:22 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff"},
    {"https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
    {"gzip", "9bd9 ab"},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 "
     "b106 3d50 07"},
    {"", ""},
};

// Checks the encoded octets, and also that HuffmanEncodedLength agrees with them. HuffmanEncode
// sizes its output from that length, so a mismatch would leave stray or missing octets. The empty
// string must encode to nothing.
TEST(Huffman, EncodesTheRfcStrings) {
  for (const HuffmanCase& c : kHuffmanCases) {
    std::string out;
    HuffmanEncode(c.text, out);
    EXPECT_EQ(HexOf(out), Compact(c.hex)) << c.text;
    EXPECT_EQ(HuffmanEncodedLength(c.text), out.size()) << c.text;
  }
}

// Decodes `coded` fed `piece` octets at a time; nullopt on a decoding error.
std::optional<std::string> HuffmanDecode(const std::vector<uint8_t>& coded, size_t piece) {
  // A fresh decoder per call, so no pending bits carry over from another string.
  HuffmanDecoder d;
  std::string out;
  // Feeds `piece` octets per Decode call. The last call gets whatever remains, which may be fewer
  // octets.
  for (size_t i = 0; i < coded.size(); i += piece) {
    const size_t n = std::min(piece, coded.size() - i);
    // Decode fails only when the EOS symbol is decoded. Stopping at once matches the decoder's
    // contract that output after an error is meaningless.
    if (!d.Decode(std::span(coded).subspan(i, n), out)) return std::nullopt;
  }
  // Leftover bits are checked only here: at most 7 bits, all ones. An incomplete code that Decode
  // kept therefore surfaces as a failure of Finish.
  if (!d.Finish()) return std::nullopt;
  return out;
}

TEST(Huffman, DecodesTheRfcStringsInAnyPieces) {
  for (const HuffmanCase& c : kHuffmanCases) {
    const auto coded = Hex(c.hex);
    // Pieces of 1, 2 and 3 octets put code boundaries across Decode calls. coded.size() + 1 hands
    // over everything in one call. For the empty string no Decode call happens, and Finish on zero
    // bits yields "".
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, coded.size() + 1}) {
      EXPECT_EQ(HuffmanDecode(coded, piece), std::optional<std::string>(c.text)) << c.text << " piece " << piece;
    }
  }
}

TEST(Huffman, EveryOctetRoundTrips) {
  // Every symbol, including the 30-bit ones, in each position relative to
  // the octet boundary.
  std::string all;
  for (int shift = 0; shift < 8; ++shift) {
    // Each 'a' is 5 bits, so a run of `shift` of them moves where the following 256 symbols start
    // within the bit stream.
    all.append(static_cast<size_t>(shift), 'a');
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  }
  std::string coded;
  HuffmanEncode(all, coded);
  const std::vector<uint8_t> bytes(coded.begin(), coded.end());
  // A 7-octet piece cuts the stream at places unrelated to code or octet structure. The whole
  // stream in one call covers the opposite case.
  for (size_t piece : {size_t{1}, size_t{7}, bytes.size()}) {
    EXPECT_EQ(HuffmanDecode(bytes, piece), std::optional<std::string>(all)) << "piece " << piece;
  }
}

TEST(Huffman, RejectsEosAndBadPadding) {
  struct Case {
    const char* what;
    const char* hex;
    bool valid;
  };
  // Traces: "07" is 00000 ('0') then 111, valid padding. "18" is 00011 ('a') then 000, padding
  // with zeros. "ff" is eight ones: no code that short starts with them, so Decode keeps all 8
  // bits and Finish rejects them as more than 7. "ffff ffff" starts with the 30-bit all-ones EOS
  // code.
  const Case cases[] = {
      {"'0' (00000) and 3 one bits of padding", "07", true},
      {"'a' (00011) and 3 one bits of padding", "1f", true},
      {"'0' '0' ... padding of 6 ones", "003f", true},
      {"the EOS symbol (30 ones), then 2 bits of padding", "ffff ffff", false},
      {"EOS after a symbol", "1f ffff fff0", false},  // 'a' then 30 ones within the next 32 bits
      {"padding of 8 one bits", "07 ff", false},
      {"padding of 11 one bits ('a' then 0xff)", "1fff", false},
      {"padding with a zero bit ('a' then 000)", "18", false},
      {"padding with a zero bit after ones", "1d", false},
      {"an incomplete 13-bit code", "ff", false},
  };
  for (const Case& c : cases) {
    // A piece of 8 is at least as long as every input here, so each case is tried both octet by
    // octet and in one call.
    for (size_t piece : {size_t{1}, size_t{8}}) {
      EXPECT_EQ(HuffmanDecode(Hex(c.hex), piece).has_value(), c.valid) << c.what << " piece " << piece;
    }
  }
}

// ---------------------------------------------------------------------------
// RFC 7541 Appendix C, decoder and encoder

struct VectorStep {
  const char* hex;
  Fields fields;
  // Expected dynamic entries after the step.
  Fields table;  // newest first
  // Sum over entries of name length + value length + 32. For C.2.1 this is 10 + 13 + 32 = 55.
  uint32_t table_size;
};
struct VectorSequence {
  const char* name;
  uint32_t table_size;  // the SETTINGS_HEADER_TABLE_SIZE both sides use
  HpackEncoder::Huffman huffman;
  // Sequences marked false are checked only through the decoder test.
  bool encoder_reproduces;  // our encoder makes the same choices as the example
  std::vector<VectorStep> steps;
};

const Fields kAuthority = {{":authority", "www.example.com"}};
// After response 1, newest first: 63 + 65 + 52 + 42 = 222 octets of the 256 table.
const Fields kResponse1Table = {{"location", "https://www.example.com"},
                                {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                                {"cache-control", "private"},
                                {":status", "302"}};
// Adding ":status" "307" (42) to 222 would make 264, which is over 256. The oldest entry,
// ":status" "302", is evicted, which leaves 222 again.
const Fields kResponse2Table = {{":status", "307"},
                                {"location", "https://www.example.com"},
                                {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                                {"cache-control", "private"}};
// 98 + 52 + 65 = 215. The set-cookie entry alone is 10 + 56 + 32, and adding it evicted older
// entries.
const Fields kResponse3Table = {{"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
                                {"content-encoding", "gzip"},
                                {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}};
const Fields kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
const Fields kResponse1 = {{":status", "302"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse2 = {{":status", "307"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse3 = {{":status", "200"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                           {"location", "https://www.example.com"},
                           {"content-encoding", "gzip"},
                           {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};
// cache-control entry 13 + 8 + 32 = 53 and authority entry 10 + 15 + 32 = 57, for 110 in all.
const Fields kRequest2Table = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kRequest3Table = {
    {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

const std::vector<VectorSequence>& RfcSequences() {
  using H = HpackEncoder::Huffman;
  // A function-local static is built on first use and shared by both vector tests. The C.5 and C.6
  // sequences run with a 256-octet table, which forces evictions.
  static const std::vector<VectorSequence> sequences = {
      {"C.2.1 literal with indexing", 4096, H::kNever, true,
       {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
         {{"custom-key", "custom-header"}}, {{"custom-key", "custom-header"}}, 55}}},
      {"C.2.2 literal without indexing", 4096, H::kNever, false,
       {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
      {"C.2.3 literal never indexed", 4096, H::kNever, false,
       {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, {}, 0}}},
      {"C.2.4 indexed", 4096, H::kNever, true, {{"82", {{":method", "GET"}}, {}, 0}}},
      {"C.3 requests without Huffman", 4096, H::kNever, true,
       {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kRequest1, kAuthority, 57},
        {"8286 84be 5808 6e6f 2d63 6163 6865", kRequest2, kRequest2Table, 110},
        {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kRequest3, kRequest3Table,
         164}}},
      {"C.4 requests with Huffman", 4096, H::kWhenNotLonger, true,
       {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kRequest1, kAuthority, 57},
        {"8286 84be 5886 a8eb 1064 9cbf", kRequest2, kRequest2Table, 110},
        {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kRequest3, kRequest3Table, 164}}},
      {"C.5 responses without Huffman", 256, H::kNever, true,
       {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 "
         "3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
         kResponse1, kResponse1Table, 222},
        {"4803 3330 37c1 c0bf", kResponse2, kResponse2Table, 222},
        {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a "
         "6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d "
         "6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
         kResponse3, kResponse3Table, 215}}},
      {"C.6 responses with Huffman", 256, H::kWhenNotLonger, true,
       {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d "
         "29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
         kResponse1, kResponse1Table, 222},
        {"4883 640e ffc1 c0bf", kResponse2, kResponse2Table, 222},
        {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d "
         "d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 "
         "3d50 07",
         kResponse3, kResponse3Table, 215}}},
  };
  return sequences;
}

TEST(HpackRfcVectors, DecoderGivesTheFieldsAndTableOfEveryStep) {
  for (const VectorSequence& seq : RfcSequences()) {
    // Every split of every step, each time with a fresh decoder, because the steps of a sequence
    // share one dynamic table.
    for (Split split : kAllSplits) {
      SCOPED_TRACE(std::string(seq.name) + ", " + SplitName(split));
      // The decoder's own limit is the example's agreed size, so the 256-octet sequences evict
      // just as in the RFC.
      HpackDecoder decoder(seq.table_size);
      // Reseeded for each split, so a failing kRandom split is reproducible.
      std::mt19937 rng(7);
      for (const VectorStep& step : seq.steps) {
        const auto r = DecodeBlock(decoder, Hex(step.hex), split, rng);
        ASSERT_TRUE(r.ok) << step.hex;
        EXPECT_EQ(r.fields, step.fields);
        // Table contents and accounted size are compared after every step, because later steps
        // index entries that earlier steps added.
        EXPECT_EQ(DynamicEntries(decoder.table()), step.table);
        EXPECT_EQ(decoder.table().size(), step.table_size);
      }
    }
  }
}

TEST(HpackRfcVectors, EncoderProducesTheExampleBlocks) {
  for (const VectorSequence& seq : RfcSequences()) {
    if (!seq.encoder_reproduces) continue;
    SCOPED_TRACE(seq.name);
    // The sequence picks whether the encoder Huffman-codes strings, matching how the example was
    // produced.
    HpackEncoder encoder(seq.huffman);
    // The examples start from an agreed size; a smaller size reaches the
    // peer as a size update (001 11111, 256 - 31 = 225) before the first block.
    std::string prefix;
    // Only sizes other than the default need an update. It goes in front of the first block only.
    if (seq.table_size != kDefaultHeaderTableSize) {
      encoder.SetPeerMaxTableSize(seq.table_size);
      prefix = "3fe101";
    }
    for (const VectorStep& step : seq.steps) {
      std::string out;
      const auto fields = Views(step.fields);
      encoder.Encode(fields, out);
      EXPECT_EQ(HexOf(out), prefix + Compact(step.hex));
      // Cleared after the first block: the test expects the update to be emitted once.
      prefix.clear();
      EXPECT_EQ(DynamicEntries(encoder.table()), step.table);
      EXPECT_EQ(encoder.table().size(), step.table_size);
    }
  }
}

// ---------------------------------------------------------------------------
// Malformed input

TEST(HpackDecoderErrors, MalformedBlocksAreCompressionErrors) {
  // Errors are reported as soon as the octets show them; only a block cut
  // short waits for EndBlock.
  enum When { kInFeed, kAtEnd };
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    When when;
  };
  // Worked cases: "be" is index 62 with an empty dynamic table. "3f e2 1f" is 31 + 98 + 31 * 128 =
  // 4097. The six-continuation update encodes only 32, so its rejection comes from the octet
  // count, not the value. "82 3f e1 1f" places an update after a field. Cut-short cases can only
  // be seen at EndBlock, hence kAtEnd.
  const std::vector<Case> cases = {
      {"indexed field with index 0", Hex("80"), kInFeed},
      {"indexed field past the static table, dynamic table empty", Hex("be"), kInFeed},
      {"indexed field far past the end", Hex("ff ff 7f"), kInFeed},
      {"literal whose name index is past the end", Hex("7f 00 01 61"), kInFeed},
      {"literal without indexing, name index past the end", Hex("0f 30 01 61"), kInFeed},
      {"integer cut after a continuation octet", Hex("ff 80"), kAtEnd},
      {"integer of 2^32 (above the 32-bit range)", Hex("ff 81 ff ff ff 0f"), kInFeed},
      {"integer far above the range", Hex("ff ff ff ff ff 7f"), kInFeed},
      {"size update of 32 spread over six continuation octets", Hex("3f 81 80 80 80 80 00"), kInFeed},
      {"string length of 2^32", Hex("00 7f 81 ff ff ff 0f"), kInFeed},
      {"size update above our 4096", Hex("3f e2 1f"), kInFeed},  // 4097
      {"size update after a field", Hex("82 3f e1 1f"), kInFeed},
      {"size update after a literal", Hex("00 01 61 01 62 20"), kInFeed},
      {"name string cut short", Hex("40 05 61 62"), kAtEnd},
      {"value string cut short", Hex("40 01 61 05 62"), kAtEnd},
      {"value length missing", Hex("40 01 61"), kAtEnd},
      {"name string missing", Hex("40"), kAtEnd},
      {"Huffman EOS in a name", Hex("00 84 ff ff ff ff 00"), kInFeed},
      {"Huffman padding of 8 bits in a value", Hex("00 01 61 82 07 ff"), kInFeed},
      {"Huffman padding that is not all ones", Hex("00 01 61 81 18"), kInFeed},
  };
  for (const Case& c : cases) {
    for (Split split : kAllSplits) {
      HpackDecoder decoder;
      std::mt19937 rng(1);
      // feed_failed tells whether Feed or EndBlock reported the error, which the When column pins
      // down.
      const auto r = DecodeBlock(decoder, c.block, split, rng);
      EXPECT_FALSE(r.ok) << c.what << ", " << SplitName(split);
      EXPECT_EQ(r.feed_failed, c.when == kInFeed) << c.what << ", " << SplitName(split);
      // The error sticks: the connection is over.
      decoder.BeginBlock(kListLimit);
      EXPECT_EQ(decoder.Feed(Hex("82"), [](auto, auto, auto) {}), HpackDecoder::Result::kError) << c.what;
    }
  }
}

TEST(HpackDecoder, NewEntryMayNameTheEntryItsAdditionEvicts) {
  // RFC 7541 §4.4: the name referenced may be evicted before the new entry
  // is added. Table of 100: "a" "" (33) and "bbbbbbbbbb" "" (42); the new
  // field names index 62 ("bbbbbbbbbb") with a 40-octet value (82), which
  // evicts both.
  std::vector<uint8_t> block = Hex("7e 28");
  block.insert(block.end(), 40, 'v');
  for (Split split : kAllSplits) {
    HpackDecoder decoder;
    std::mt19937 rng(1);
    // "3f 45" sets the size to 31 + 69 = 100. Then "a" "" (33) and "bbbbbbbbbb" "" (42) are added,
    // 75 in all. The new 82-octet entry cannot sit beside either of them, so it is left alone in
    // the table.
    ASSERT_TRUE(DecodeBlock(decoder, Hex("3f 45 40 01 61 00 40 0a 6262 6262 6262 6262 6262 00"), split, rng).ok);
    const auto r = DecodeBlock(decoder, block, split, rng);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.fields, (Fields{{"bbbbbbbbbb", std::string(40, 'v')}}));
    // The delivered field and the sole table entry must agree, so the name was read before its
    // entry was evicted.
    EXPECT_EQ(DynamicEntries(decoder.table()), r.fields);
  }
}

TEST(HpackDecoder, SizeUpdatesAtTheBlockStartApply) {
  HpackDecoder decoder;
  std::mt19937 rng(1);
  // Fill the table with one entry, then shrink to 0 and grow back to 4096 at
  // the start of the next block (two updates in a row are allowed), then add
  // an entry again.
  ASSERT_TRUE(DecodeBlock(decoder, Hex("40 01 61 01 62"), Split::kWhole, rng).ok);
  ASSERT_EQ(decoder.table().dynamic_count(), 1u);
  for (Split split : kAllSplits) {
    // "20" is a size update to 0, and "3f e1 1f" is 31 + 97 + 31 * 128 = 4096. Both come before
    // the first field, and a literal then adds "c" "d".
    const auto r = DecodeBlock(decoder, Hex("20 3f e1 1f 40 01 63 01 64"), split, rng);
    ASSERT_TRUE(r.ok) << SplitName(split);
    EXPECT_EQ(r.fields, (Fields{{"c", "d"}}));
    EXPECT_EQ(DynamicEntries(decoder.table()), (Fields{{"c", "d"}}));
    EXPECT_EQ(decoder.table().max_size(), 4096u);
  }
  // A size of 33 keeps only an entry of 33 octets ("c" "d" is 34).
  const auto r = DecodeBlock(decoder, Hex("3f 02"), Split::kWhole, rng);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(decoder.table().dynamic_count(), 0u);
  EXPECT_EQ(decoder.table().max_size(), 33u);
}

// ---------------------------------------------------------------------------
// Field syntax: classified once per octets, carried by the table

using Name = FieldSyntax::Name;

TEST(HpackFieldSyntax, ReferencesCarryTheSyntaxGivenAtInsertion) {
  struct Block {
    const char* hex;
    std::vector<FieldSyntax> syntax;  // delivered with each field
  };
  struct Case {
    const char* what;
    std::vector<Block> blocks;  // on one connection
  };
  // Expected classes: "X-Up" has an upper-case name, "a\r\nb" a bad value, ":path" is a
  // pseudo-header, and "ok" with octets 0x80 0xff is still a good field.
  const FieldSyntax kMalformedName{Name::kMalformed, true};
  const FieldSyntax kBadValue{Name::kRegular, false};
  const FieldSyntax kPseudo{Name::kPseudo, true};
  const FieldSyntax kGood{Name::kRegular, true};
  const Case cases[] = {
      {"entries of every class, then each referenced (newest first)",
       {{"40 04 582d5570 01 76"   // "X-Up": "v"
         "40 01 78 04 610d0a62"   // "x": "a\r\nb"
         "44 02 2f70"             // ":path" (static name): "/p"
         "40 02 6f6b 02 80ff",    // "ok": 0x80 0xff
         {kMalformedName, kBadValue, kPseudo, kGood}},
        {"c1 c0 bf be", {kMalformedName, kBadValue, kPseudo, kGood}}}},
      // A table of 40 holds one entry at a time, always at index 62. Each
      // new entry names the entry its addition evicts, so its name's syntax
      // must be taken before that entry goes.
      {"eviction and reinsertion at the same index",
       {{"20 3f 09"             // size 0, then 40
         "40 01 78 02 6100"     // "x": "a\0"
         "be"
         "7e 02 6f6b"           // name 62 ("x"): "ok", evicting "x": "a\0"
         "be"
         "40 03 426164 01 76"   // "Bad": "v", evicting "x": "ok"
         "00 01 79 01 31"       // "y": "1", not indexed
         "7e 01 0d"             // name 62 ("Bad"): "\r"
         "be"
         "7e 01 77",            // name 62 ("Bad"): "w"
         {kBadValue, kBadValue, kGood, kGood, kMalformedName, kGood, {Name::kMalformed, false},
          {Name::kMalformed, false}, kMalformedName}},
        {"be", {kMalformedName}}}},
  };
  for (const Case& c : cases) {
    for (Split split : kAllSplits) {
      SCOPED_TRACE(std::string(c.what) + ", " + SplitName(split));
      HpackDecoder decoder;
      std::mt19937 rng(4);
      for (const Block& block : c.blocks) {
        const auto r = DecodeBlock(decoder, Hex(block.hex), split, rng);
        ASSERT_TRUE(r.ok) << block.hex;
        EXPECT_EQ(r.syntax, block.syntax) << block.hex;
      }
    }
  }
}

TEST(HpackFieldSyntax, StaticEntriesAreWellFormed) {
  const HeaderTable table;
  for (uint32_t i = 1; i <= HeaderTable::kStaticCount; ++i) {
    HeaderField f;
    FieldSyntax syntax;
    ASSERT_TRUE(table.Get(i, f, &syntax));
    // The class stored with a static entry must equal a fresh ClassifyField of its octets, and
    // none may be malformed.
    EXPECT_EQ(syntax, ClassifyField(f.name, f.value)) << i;
    EXPECT_TRUE(syntax.value_ok && syntax.name != Name::kMalformed) << i;
  }
}

// ---------------------------------------------------------------------------
// The dynamic table

TEST(HeaderTable, EvictsOldestEntriesAndAddressesNewestFirst) {
  HeaderTable table(100);  // room for two 34-octet entries, not three
  table.Insert("a", "1");
  table.Insert("b", "2");
  // A third 34-octet entry would make 102 > 100, so "a" is evicted.
  table.Insert("c", "3");
  EXPECT_EQ(DynamicEntries(table), (Fields{{"c", "3"}, {"b", "2"}}));
  EXPECT_EQ(table.size(), 68u);
  HeaderField f;
  // Dynamic indices start right after the static table, at 62, newest first.
  ASSERT_TRUE(table.Get(62, f));
  EXPECT_EQ(f.name, "c");
  ASSERT_TRUE(table.Get(63, f));
  EXPECT_EQ(f.name, "b");
  EXPECT_FALSE(table.Get(64, f));
  // Index 61 is still static, the last entry of the static table.
  ASSERT_TRUE(table.Get(61, f));
  EXPECT_EQ(f.name, "www-authenticate");
  // An entry larger than the table empties it.
  table.Insert(std::string(80, 'x'), "");
  EXPECT_EQ(table.dynamic_count(), 0u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(HeaderTable, FindsEveryStaticEntryAndItsName) {
  HeaderTable table;
  table.Insert(":status", "200");  // a dynamic copy must not hide the static entry
  for (uint32_t i = 1; i <= HeaderTable::kStaticCount; ++i) {
    HeaderField f;
    ASSERT_TRUE(table.Get(i, f));
    // Static entries must be found with exact matches at their own index, even with a dynamic
    // ":status" "200" present.
    const HeaderTable::Match whole = table.Find(f.name, f.value);
    EXPECT_EQ(whole.index, i) << f.name << ": " << f.value;
    EXPECT_TRUE(whole.exact) << f.name;
    // Another value: the first entry with that name.
    const HeaderTable::Match by_name = table.Find(f.name, "\x01");
    HeaderField named;
    ASSERT_TRUE(table.Get(by_name.index, named));
    EXPECT_EQ(named.name, f.name);
    EXPECT_FALSE(by_name.exact);
    HeaderField before;
    // The index returned must be the first entry with that name: either index 1, or the entry
    // before it has another name.
    EXPECT_TRUE(by_name.index == 1 || !table.Get(by_name.index - 1, before) || before.name != f.name) << f.name;
  }
  EXPECT_EQ(table.Find("x-unknown", "").index, 0u);
  EXPECT_EQ(table.Find("", "").index, 0u);
  table.Insert("x-unknown", "1");
  // The name is not static, so the only match is the dynamic entry at 62, by name only for a
  // different value.
  EXPECT_EQ(table.Find("x-unknown", "2").index, 62u);
  EXPECT_EQ(table.Find("x-unknown", "1").exact, true);
}

TEST(HeaderTable, EntriesStayIntactAsTheStorageWrapsAround) {
  // Against a plain model: entries of random sizes (some larger than the
  // table), with size changes, far more than the storage holds at once.
  HeaderTable table(4096);
  std::deque<Field> model;  // newest first
  std::deque<FieldSyntax> model_syntax;
  uint32_t max_size = 4096;
  auto model_size = [&] {
    uint32_t total = 0;
    for (const auto& [n, v] : model) total += static_cast<uint32_t>(n.size() + v.size() + 32);
    return total;
  };
  auto evict = [&] {
    while (model_size() > max_size) {
      model.pop_back();
      model_syntax.pop_back();
    }
  };
  std::mt19937 rng(9);
  for (int i = 0; i < 5000; ++i) {
    if (i % 500 == 499) {
      // Sizes 0 to 4096, including 0, which leaves no room at all.
      max_size = static_cast<uint32_t>(rng() % 4097);
      table.SetMaxSize(max_size);
      evict();
    }
    std::string name = "k" + std::to_string(i);
    // Every 7th value may reach 4199 octets, which with 32 octets of overhead can exceed even the
    // full table and exercises the emptying rule.
    std::string value(rng() % (i % 7 == 0 ? 4200 : 300), static_cast<char>('a' + i % 26));
    // Whatever syntax the entry is given comes back, not a fresh look at its octets.
    const FieldSyntax syntax{static_cast<Name>(i % 3), i % 2 == 0};
    table.Insert(name, value, syntax);
    // Mirrors the rule that an entry larger than the table empties it and is not stored.
    if (name.size() + value.size() + 32 > max_size) {
      model.clear();
      model_syntax.clear();
    } else {
      model.emplace_front(std::move(name), std::move(value));
      model_syntax.push_front(syntax);
      evict();
    }
    ASSERT_EQ(DynamicEntries(table), Fields(model.begin(), model.end())) << "insert " << i;
    ASSERT_EQ(table.size(), model_size());
    for (size_t e = 0; e < model_syntax.size(); ++e) {
      HeaderField f;
      FieldSyntax got;
      // Entry e of the model, newest first, is at index 62 + e.
      ASSERT_TRUE(table.Get(HeaderTable::kStaticCount + 1 + e, f, &got));
      ASSERT_EQ(got, model_syntax[e]) << "insert " << i << ", entry " << e;
    }
  }
}

// ---------------------------------------------------------------------------
// The encoder's table size updates and the gRPC response blocks

TEST(HpackEncoder, SignalsTableSizeChangesAtTheNextBlock) {
  struct Case {
    const char* what;
    std::vector<uint32_t> settings;
    const char* prefix;  // size updates before the block
  };
  // Expected prefixes: 100 is "3f45" (31 + 69). A larger setting needs no update, since the
  // encoder keeps within 4096. Between blocks only the smallest size reached and the final size
  // are emitted: for 10, 200, 50 that is "2a" (10) and "3f13" (31 + 19 = 50).
  const Case cases[] = {
      {"no change", {4096}, ""},
      {"above what we use", {65536}, ""},
      {"a decrease", {100}, "3f45"},
      {"down to 0 and back", {0, 4096}, "20 3fe11f"},
      {"down, then partly up", {10, 200, 50}, "2a 3f13"},
  };
  for (const Case& c : cases) {
    HpackEncoder encoder(HpackEncoder::Huffman::kNever);
    for (uint32_t s : c.settings) encoder.SetPeerMaxTableSize(s);
    std::string out;
    const HeaderField fields[] = {{":status", "200"}};
    encoder.Encode(fields, out);
    // "88" is static index 8, ":status" "200", so the block body is the same in every case.
    EXPECT_EQ(HexOf(out), Compact(c.prefix) + "88") << c.what;
    // The updates are sent once.
    out.clear();
    encoder.Encode(fields, out);
    EXPECT_EQ(HexOf(out), "88") << c.what;
  }
}

TEST(HpackEncoder, RepeatedResponseBlocksShrinkToIndexes) {
  HpackEncoder encoder;
  HpackDecoder peer;
  std::mt19937 rng(1);
  // ":status" "200" is static, while the content-type pair must come from the dynamic table after
  // the first round.
  const Fields headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  const Fields trailers = {{"grpc-status", "0"}, {"grpc-message", ""}};
  for (int round = 0; round < 3; ++round) {
    for (const Fields* block : {&headers, &trailers}) {
      std::string out;
      encoder.Encode(Views(*block), out);
      if (round > 0) {
        // Each field becomes a single indexed octet, so two octets per block.
        EXPECT_EQ(out.size(), 2u) << "round " << round;  // two indexed fields
      }
      // A peer decoder fed the same blocks checks that the indexes the encoder emits refer to what
      // the peer holds.
      const auto r = DecodeBlock(peer, Bytes(out), Split::kWhole, rng);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.fields, *block);
    }
  }
}

// ---------------------------------------------------------------------------
// Split-input invariance and large fields

Fields RandomFields(std::mt19937& rng) {
  static const char* const kNames[] = {":path", "content-type", "grpc-timeout", "user-agent", "x-custom",
                                       "x-other", "te", ":authority"};
  std::uniform_int_distribution<int> count(0, 12), pick(0, 7), len(0, 40), byte(0, 255), coin(0, 3);
  Fields fields;
  for (int i = count(rng); i > 0; --i) {
    std::string value;
    for (int n = len(rng); n > 0; --n) {
      // Mostly text, sometimes any octet, so Huffman's long codes show up.
      value.push_back(static_cast<char>(coin(rng) == 0 ? byte(rng) : 'a' + byte(rng) % 26));
    }
    // One time in four the value is cut to its first three octets, so short values, often empty,
    // are common.
    fields.emplace_back(kNames[pick(rng)], coin(rng) == 0 ? value.substr(0, 3) : value);
  }
  return fields;
}

TEST(HpackSplitInput, EverySplitGivesTheSameFieldsAndTable) {
  std::mt19937 rng(42);
  HpackEncoder encoder;
  HpackDecoder decoders[3];
  for (int block = 0; block < 300; ++block) {
    // The size changes to 300 at blocks 25, 125 and 225, and back to 4096 at 75, 175 and 275.
    // Encoder and decoders must stay in step across each update.
    if (block % 50 == 25) encoder.SetPeerMaxTableSize(block % 100 == 25 ? 300 : 4096);
    const Fields fields = RandomFields(rng);
    std::string out;
    encoder.Encode(Views(fields), out);
    // Three decoders, one per split, all fed the same block. Each table must match the encoder's
    // after every block.
    for (size_t s = 0; s < 3; ++s) {
      const auto r = DecodeBlock(decoders[s], Bytes(out), kAllSplits[s], rng);
      ASSERT_TRUE(r.ok) << "block " << block << ", " << SplitName(kAllSplits[s]);
      EXPECT_EQ(r.fields, fields) << "block " << block << ", " << SplitName(kAllSplits[s]);
      EXPECT_EQ(DynamicEntries(decoders[s].table()), DynamicEntries(encoder.table())) << "block " << block;
    }
  }
}

TEST(HpackLargeFields, OneMebibyteValueRoundTrips) {
  std::string value(1 << 20, '\0');
  std::mt19937 rng(3);
  for (char& c : value) c = static_cast<char>('a' + rng() % 26);
  for (auto huffman : {HpackEncoder::Huffman::kWhenNotLonger, HpackEncoder::Huffman::kNever}) {
    HpackEncoder encoder(huffman);
    HpackDecoder decoder;
    const HeaderField fields[] = {{"x-big", value}, {"x-after", "1"}};
    std::string out;
    encoder.Encode(fields, out);
    // Fed as 16 KiB frames would carry it.
    decoder.BeginBlock(kListLimit);
    Fields got;
    // 16384-octet pieces, so both the value's length prefix and its octets are spread over many
    // Feed calls.
    for (size_t i = 0; i < out.size(); i += 16384) {
      const std::string_view piece = std::string_view(out).substr(i, 16384);
      ASSERT_EQ(decoder.Feed(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
                             [&](std::string_view n, std::string_view v, FieldSyntax) { got.emplace_back(n, v); }),
                HpackDecoder::Result::kOk);
    }
    ASSERT_EQ(decoder.EndBlock(), HpackDecoder::Result::kOk);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].second == value);
    EXPECT_EQ(got[1], (Field{"x-after", "1"}));
    // "x-big" counts 5 + 1 MiB + 32 and "x-after" 7 + 1 + 32.
    EXPECT_EQ(decoder.list_size(), 5 + value.size() + 32 + 7 + 1 + 32);
    // Too large for the table: sent without indexing, so the table is untouched.
    EXPECT_EQ(DynamicEntries(decoder.table()), (Fields{{"x-after", "1"}}));
  }
}

// ---------------------------------------------------------------------------
// The header list limit

// Counts the octets requested from operator new while `counting` is set, to
// show that decoding a huge field keeps memory bounded.
std::atomic<bool> counting{false};
std::atomic<uint64_t> counted_octets{0};

// Builds a literal with a new name (index 0 in the first integer), raw name and value, and 7-bit
// length prefixes. For example, (0x40, 6) is incremental indexing and (0x00, 4) is without
// indexing.
std::vector<uint8_t> LiteralBlock(uint8_t flags, int prefix_bits, std::string_view name, std::string_view value) {
  std::string out;
  AppendHpackInteger(out, flags, prefix_bits, 0);
  AppendHpackInteger(out, 0, 7, name.size());
  out.append(name);
  AppendHpackInteger(out, 0, 7, value.size());
  out.append(value);
  return Bytes(out);
}

TEST(HpackListLimit, BombStopsDeliveringButKeepsTheTableInStep) {
  // One 1036-octet entry referenced 20000 times decodes to 20 MB.
  std::vector<uint8_t> block = LiteralBlock(0x40, 6, "bomb", std::string(1000, 'x'));
  // 0xbe indexes entry 62, the bomb, once per octet.
  block.insert(block.end(), 20000, 0xbe);
  const auto after = LiteralBlock(0x40, 6, "after", "limit");  // added to the table while over
  block.insert(block.end(), after.begin(), after.end());
  for (Split split : {Split::kWhole, Split::kRandom}) {
    SCOPED_TRACE(SplitName(split));
    HpackDecoder decoder;
    std::mt19937 rng(5);
    const auto r = DecodeBlock(decoder, block, split, rng, kListLimit);
    ASSERT_TRUE(r.ok);
    // 16194 fields fit within 2^24, and delivery stops for the rest of the block.
    EXPECT_EQ(r.fields.size(), kListLimit / 1036);  // every field that fits, then nothing
    EXPECT_TRUE(decoder.over_limit());
    // The literal plus 20000 references make 20001 fields of 1036 octets, plus "after" "limit" at
    // 5 + 5 + 32. Counting continues after the limit is passed.
    EXPECT_EQ(decoder.list_size(), 20001u * 1036 + 5 + 5 + 32);
    // The next block is whole again and sees both entries.
    const auto next = DecodeBlock(decoder, Hex("be bf"), split, rng, kListLimit);
    ASSERT_TRUE(next.ok);
    EXPECT_FALSE(decoder.over_limit());
    EXPECT_EQ(next.fields, (Fields{{"after", "limit"}, {"bomb", std::string(1000, 'x')}}));
  }
}

TEST(HpackListLimit, ListOfExactlyTheLimitIsDelivered) {
  HpackDecoder decoder;
  std::mt19937 rng(1);
  // 1 + 1 + 32 = 34 octets, so a limit of exactly 34 still delivers the field and 33 does not.
  const auto block = LiteralBlock(0x00, 4, "k", "v");  // 34 octets
  EXPECT_EQ(DecodeBlock(decoder, block, Split::kWhole, rng, 34).fields.size(), 1u);
  EXPECT_FALSE(decoder.over_limit());
  EXPECT_EQ(DecodeBlock(decoder, block, Split::kWhole, rng, 33).fields.size(), 0u);
  EXPECT_TRUE(decoder.over_limit());
}

TEST(HpackListLimit, HugeFieldsOverTheLimitAreNotStored) {
  struct Case {
    const char* what;
    uint8_t flags;
    int prefix_bits;
    bool huffman;
  };
  const Case cases[] = {
      {"without indexing", 0x00, 4, false},
      {"with indexing (too large for the table)", 0x40, 6, false},
      {"Huffman-coded, with indexing", 0x40, 6, true},
  };
  // 64 MiB of 'a'. Each 'a' is a 5-bit code, so the Huffman form is 40 MiB.
  const std::string value(64 << 20, 'a');
  std::string coded_value;
  HuffmanEncode(value, coded_value);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string block;
    AppendHpackInteger(block, c.flags, c.prefix_bits, 0);
    AppendHpackInteger(block, 0, 7, 1);
    block.append("k");
    const std::string& v = c.huffman ? coded_value : value;
    // 0x80 sets the Huffman bit of the length prefix.
    AppendHpackInteger(block, c.huffman ? 0x80 : 0, 7, v.size());
    block.append(v);
    // The trailing "q" "r" (2 + 32) shows that parsing and table updates go on after the limit is
    // passed.
    block.append("\x40\x01q\x01r");  // a small field that still enters the table

    HpackDecoder decoder;
    // A first small table entry that the huge field's addition must evict.
    std::mt19937 rng(1);
    ASSERT_TRUE(DecodeBlock(decoder, Hex("40 01 61 01 62"), Split::kWhole, rng).ok);
    // Octets are stored while the field may still be delivered, so memory
    // stays within a small multiple of the limit, far below the field.
    constexpr uint64_t kLimit = 1 << 20;
    decoder.BeginBlock(kLimit);
    size_t delivered = 0;
    auto on_field = [&](std::string_view, std::string_view, FieldSyntax) { ++delivered; };
    counted_octets = 0;
    counting = true;
    bool ok = true;
    for (size_t i = 0; i < block.size() && ok; i += 16384) {
      const std::string_view piece = std::string_view(block).substr(i, 16384);
      ok = decoder.Feed(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()), on_field) ==
           HpackDecoder::Result::kOk;
    }
    counting = false;
    ASSERT_TRUE(ok);
    ASSERT_EQ(decoder.EndBlock(), HpackDecoder::Result::kOk);
    // 4 MiB is far below the 64 MiB value, so its octets were not kept once the limit was
    // exceeded.
    EXPECT_LT(counted_octets.load(), 4 * kLimit);
    EXPECT_EQ(delivered, 0u);
    // Sizes are counted on decoded octets: 1 + 64 MiB + 32 for "k", plus 34 for "q" "r".
    EXPECT_EQ(decoder.list_size(), 1 + value.size() + 32 + 2 + 32);
    // With indexing, the oversized field empties the table before "q" "r" is added. Without
    // indexing, "a" "b" survives.
    const Fields expected_table =
        c.flags == 0x40 ? Fields{{"q", "r"}} : Fields{{"q", "r"}, {"a", "b"}};
    EXPECT_EQ(DynamicEntries(decoder.table()), expected_table);
  }
}

// ---------------------------------------------------------------------------
// Steady state: a connection's repeated requests and responses allocate nothing

TEST(HpackSteadyState, RepeatedBlocksAllocateNothing) {
  // The client encoder supplies request blocks. It runs outside the measured region because it
  // sits on the other side of the connection.
  HpackEncoder client;  // stands for the peer's encoder
  HpackDecoder decoder;
  HpackEncoder encoder;
  std::string request_block;
  std::string response_block;
  // Reserved up front and cleared each call, so appending blocks does not grow these strings
  // inside the measured region.
  request_block.reserve(1024);
  response_block.reserve(1024);
  size_t fields_seen = 0;
  auto on_field = [&](std::string_view, std::string_view, FieldSyntax) { ++fields_seen; };
  const HeaderField response[] = {{":status", "200"}, {"content-type", "application/grpc"}};
  const HeaderField trailers[] = {{"grpc-status", "0"}, {"grpc-message", ""}};
  for (int i = 0; i < 400; ++i) {
    // A timeout that changes on every call enters the table each time,
    // evicting older copies once the table is full.
    const std::string timeout = std::to_string(100000 + i) + "u";
    const HeaderField request[] = {{":method", "POST"},
                                   {":scheme", "http"},
                                   {":path", "/helloworld.Greeter/SayHello"},
                                   {":authority", "localhost:50051"},
                                   {"content-type", "application/grpc"},
                                   {"user-agent", "grpc-test/1.0"},
                                   {"te", "trailers"},
                                   {"grpc-timeout", timeout}};
    request_block.clear();
    client.Encode(request, request_block);
    const bool measured = i >= 300;  // once every slot of the table has been used
    counted_octets = 0;
    // The measured region covers decoding the request and encoding both response blocks. Anything
    // allocated there is counted.
    counting = measured;
    decoder.BeginBlock(kListLimit);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(request_block.data()), request_block.size());
    const bool ok = decoder.Feed(bytes, on_field) == HpackDecoder::Result::kOk &&
                    decoder.EndBlock() == HpackDecoder::Result::kOk;
    response_block.clear();
    encoder.Encode(response, response_block);
    // Headers and trailers go into one string, 1024 octets reserved, mirroring back-to-back
    // blocks.
    encoder.Encode(trailers, response_block);
    counting = false;
    ASSERT_TRUE(ok);
    if (measured) {
      // Any octet requested from operator new in steady state fails the test.
      EXPECT_EQ(counted_octets.load(), 0u) << "call " << i;
    }
  }
  // Only the decoder calls on_field: 400 requests of 8 fields each.
  EXPECT_EQ(fields_seen, 400u * 8);
}

}  // namespace
}  // namespace http2

// Counting allocator for HpackListLimit.HugeFieldsOverTheLimitAreNotStored.
// (The compiler cannot tell that these replace the global pair, so it takes
// free() of new'd memory for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // A relaxed load is enough here: the flag is set and read on one thread, and the atomic
  // increment keeps the count whole.
  if (http2::counting.load(std::memory_order_relaxed)) http2::counted_octets += size;
  // malloc(0) may return null, so a size of 0 requests 1 octet. A null result can then only mean
  // failure, which is reported by throwing std::bad_alloc as operator new must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Array allocations go through the counting operator new as well.
void* operator new[](size_t size) { return operator new(size); }
// Memory comes from malloc, so every delete form releases it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, because free needs only the pointer.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
