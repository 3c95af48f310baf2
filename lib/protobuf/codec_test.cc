/*
 * Tests the codec on the two-string test pair record. A table of decode cases covers known and
 * unknown fields, groups, UTF-8 and malformed wire data. Other tests check re-encoding order and
 * size, the size cache, the refusal to encode invalid UTF-8, absent messages, the text form, and
 * first reflection, including a threaded race on a fresh slot. Hex strings are the readable form
 * for both inputs and expectations.
 */
#include "lib/protobuf/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/protobuf/test_schema.h"

namespace protobuf {
namespace {

using testing::Pair;
using testing::ReflectPair;

// Two lowercase digits per byte, so comparison failures print readable bytes.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Spaces are skipped; a single trailing digit with no partner is dropped because of the i + 1
  // bound.
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

enum class Outcome { kOk, kUtf8, kWire };

// The defaults mean an expected empty field and no unknown bytes, so most rows list only what they
// set.
struct DecodeCase {
  const char* what;
  const char* input;  // hex, spaces ignored
  Outcome outcome;
  const char* a = "";
  const char* b = "";
  const char* unknown = "";  // hex
};

// Rows with kOk give the expected a, b and unknown bytes. The other rows check only the error
// text.
const DecodeCase kDecodeCases[] = {
    {"empty input is an empty message", "", Outcome::kOk},
    {"string field", "0a0161", Outcome::kOk, "a"},
    {"last occurrence wins", "0a0161 0a0162", Outcome::kOk, "b"},
    {"last occurrence wins even when empty", "0a03616263 0a00", Outcome::kOk, ""},
    {"both fields, out of order", "1a0162 0a0161", Outcome::kOk, "a", "b"},
    {"known number with varint type is unknown", "0801", Outcome::kOk, "", "", "0801"},
    {"known number with fixed32 type is unknown", "1d01020304", Outcome::kOk, "", "", "1d01020304"},
    {"unknown fields kept in order", "1005 0a0178 150a000000 22026869", Outcome::kOk, "x", "", "1005150a00000022026869"},
    {"largest field number", "f8ffffff0f 01", Outcome::kOk, "", "", "f8ffffff0f01"},
    {"ten-byte varint", "10 ffffffffffffffffff01", Outcome::kOk, "", "", "10ffffffffffffffffff01"},
    {"group skipped into unknown fields", "13 0801 14", Outcome::kOk, "", "", "13080114"},
    {"nested groups", "13 23 0801 24 0a0100 14 0a0179", Outcome::kOk, "y", "", "1323080124 0a0100 14"},
    {"known number as group is unknown", "0b 1005 0c", Outcome::kOk, "", "", "0b10050c"},
    {"two-byte UTF-8", "0a02c3a9", Outcome::kOk, "\xc3\xa9"},
    {"four-byte UTF-8", "0a04f09f9880", Outcome::kOk, "\xf0\x9f\x98\x80"},
    {"invalid UTF-8 byte", "0a01ff", Outcome::kUtf8},
    {"overlong UTF-8", "0a02c0af", Outcome::kUtf8},
    {"UTF-8 surrogate", "0a03eda080", Outcome::kUtf8},
    {"truncated UTF-8 sequence", "0a02e282", Outcome::kUtf8},
    {"invalid UTF-8 in field 3 too", "1a01ff", Outcome::kUtf8},
    {"tag without length", "0a", Outcome::kWire},
    {"length beyond input", "0a056162", Outcome::kWire},
    {"huge length", "0a ffffffffffffffffff01", Outcome::kWire},
    {"field number 0", "00", Outcome::kWire},
    {"field number 0 with a value", "0001", Outcome::kWire},
    {"field number 2^29", "8080808010 01", Outcome::kWire},
    {"truncated tag", "80", Outcome::kWire},
    {"truncated varint value", "08", Outcome::kWire},
    {"eleven-byte varint", "08 ffffffffffffffffffff01", Outcome::kWire},
    {"ten-byte varint overflowing 64 bits", "08 ffffffffffffffffff02", Outcome::kWire},
    {"truncated fixed64", "090102", Outcome::kWire},
    {"truncated fixed32", "0d01", Outcome::kWire},
    {"wire type 6", "0e", Outcome::kWire},
    {"wire type 7", "0f", Outcome::kWire},
    {"stray end group", "14", Outcome::kWire},
    {"end group closing another group", "13 0801 24", Outcome::kWire},
    {"group never closed", "13 0801", Outcome::kWire},
    {"wire type 6 inside a group", "13 0e 14", Outcome::kWire},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  // Value-initialised, so each case starts from a record whose state is not yet bound.
  Pair p{};
  std::string in = Unhex(c.input);
  auto err = Unmarshal(testing::Bytes(in), ReflectPair(&p));
  switch (c.outcome) {
    case Outcome::kOk:
      ASSERT_FALSE(err.has_value()) << err->text();
      EXPECT_EQ(p.A, c.a);
      EXPECT_EQ(p.B, c.b);
      // Compared as hex so a mismatch shows the bytes.
      EXPECT_EQ(Hex(p.unknownFields), Hex(Unhex(c.unknown)));
      break;
    case Outcome::kUtf8:
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text(), "string field contains invalid UTF-8");
      break;
    case Outcome::kWire:
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text(), "proto: cannot parse invalid wire-format data");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTest, ::testing::ValuesIn(kDecodeCases));

// Reset clears both strings, the unknown bytes and the size cache, while the record's state keeps
// its bound slot.
TEST(Codec, DecodeClearsOldContentFirst) {
  Pair p{};
  p.A = "old";
  p.B = "old";
  p.unknownFields = Unhex("1005");
  p.sizeCache = 42;
  std::string in = Unhex("1a0163");
  ASSERT_FALSE(Unmarshal(testing::Bytes(in), ReflectPair(&p)).has_value());
  EXPECT_EQ(p.A, "");
  EXPECT_EQ(p.B, "c");
  EXPECT_EQ(p.unknownFields, "");
  EXPECT_EQ(p.sizeCache, 0);
  EXPECT_EQ(p.state.slot(), testing::PairSlot());
}

TEST(Codec, ReencodeWritesKnownFieldsInNumberOrderThenUnknownFields) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"0a0161", "0a0161"},
      {"1005 1a0162 0a0161 150a000000", "0a0161 1a0162 1005 150a000000"},
      {"0a00 1a00", ""},  // empty strings are not written (implicit presence)
      {"13 0801 14 0a0161", "0a0161 13 0801 14"},
  };
  for (const auto& c : cases) {
    Pair p{};
    std::string in = Unhex(c.in);
    ASSERT_FALSE(Unmarshal(testing::Bytes(in), ReflectPair(&p)).has_value()) << c.in;
    // The prefix shows that Marshal appends rather than replacing.
    std::string out = "prefix";
    ASSERT_FALSE(Marshal(ReflectPair(&p), out).has_value()) << c.in;
    EXPECT_EQ(Hex(out), Hex("prefix" + Unhex(c.out))) << c.in;  // appended, never replaced
    // Six is the length of "prefix"; Size and the cache must both equal the bytes appended.
    EXPECT_EQ(Size(ReflectPair(&p)), out.size() - 6) << c.in;
    EXPECT_EQ(static_cast<size_t>(p.sizeCache), out.size() - 6) << c.in;
  }
}

// A 300-byte string needs a two-byte length: the tag byte 0x1a, then 300 as 0xac 0x02, then the
// bytes.
TEST(Codec, LongStringTakesMultiByteLength) {
  Pair p{};
  p.B = std::string(300, 'z');
  std::string out;
  ASSERT_FALSE(Marshal(ReflectPair(&p), out).has_value());
  ASSERT_EQ(out.size(), 1 + 2 + 300u);
  EXPECT_EQ(Hex(out.substr(0, 3)), "1aac02");
  Pair back{};
  ASSERT_FALSE(Unmarshal(testing::Bytes(out), ReflectPair(&back)).has_value());
  EXPECT_EQ(back.B, p.B);
}

TEST(Codec, EncodeRefusesInvalidUtf8AndLeavesOutputAlone) {
  // The unary plus turns each captureless lambda into a function pointer, so the braced list has
  // one element type.
  for (auto set : {+[](Pair& p) { p.A = "\xff"; }, +[](Pair& p) { p.B = "ok\xed\xa0\x80"; }}) {
    Pair p{};
    // A is valid before set runs, so in the second case only B carries the invalid bytes.
    p.A = "fine";
    set(p);
    std::string out = "kept";
    auto err = Marshal(ReflectPair(&p), out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "string field contains invalid UTF-8");
    EXPECT_EQ(out, "kept");
  }
}

TEST(Codec, AbsentMessageEncodesAsNothing) {
  // A null record still gives a view that carries the slot, but it reports itself as not valid.
  Message absent = ReflectPair(nullptr);
  EXPECT_FALSE(absent.IsValid());
  EXPECT_EQ(Size(absent), 0u);
  std::string out = "x";
  EXPECT_FALSE(Marshal(absent, out).has_value());
  EXPECT_EQ(out, "x");
  EXPECT_EQ(TextForm(absent), "<nil>");
}

TEST(Codec, DecodingIntoAbsentMessageEndsTheProcess) {
  // Decoding into an absent message goes through Fatal, so only a death test can observe it.
  EXPECT_EXIT((void)Unmarshal({}, ReflectPair(nullptr)), ::testing::ExitedWithCode(2), "absent message");
}

TEST(TextForm, WritesFieldsThenUnknownFieldsOnOneLine) {
  const struct {
    const char* a;
    const char* b;
    const char* unknown;  // hex
    const char* text;
  } cases[] = {
      {"", "", "", ""},
      {"x", "", "", "a:\"x\""},
      {"x", "y", "", "a:\"x\" b:\"y\""},
      {"", "y", "", "b:\"y\""},
      {"q\"\\\n\t", "", "", "a:\"q\\\"\\\\\\n\\t\""},
      {"\xc3\xa9", "", "", "a:\"\xc3\xa9\""},
      {"\xff\x01", "", "", "a:\"\\377\\001\""},
      {"x", "", "1005", "a:\"x\" 2:5"},
      {"", "", "22026869 1501000000 19ffffffffffffffff", "4:\"hi\" 2:0x00000001 3:0xffffffffffffffff"},
      {"", "", "13 0801 23 2801 24 14", "2:{1:1 4:{5:1}}"},
  };
  // Setting unknownFields directly shows TextForm reads the kept bytes itself, nested groups
  // printing in braces.
  for (const auto& c : cases) {
    Pair p{};
    p.A = c.a;
    p.B = c.b;
    p.unknownFields = Unhex(c.unknown);
    EXPECT_EQ(TextForm(ReflectPair(&p)), c.text) << c.text;
  }
}

TEST(Reflect, BindsOnceAndReturnsTheRecordsOwnState) {
  Pair p{};
  // A record's state holds no slot until its first reflection binds it.
  EXPECT_EQ(p.state.slot(), nullptr);
  Message m = ReflectPair(&p);
  EXPECT_TRUE(m.IsValid());
  EXPECT_EQ(m.Record(), static_cast<void*>(&p));
  EXPECT_EQ(m.Info(), testing::PairSlot());
  // A second reflection of the same record gives an equal view.
  EXPECT_EQ(ReflectPair(&p), m);
  EXPECT_EQ(m.Descriptor()->full_name(), "test.Pair");
}

// Many threads race on a fresh slot: its first completion, its absent view
// and first reflections of their own records. Run under the thread sanitizer.
TEST(Reflect, ConcurrentFirstUseOfAFreshSlot) {
  // A static slot built only here, so the threads below race on its first use.
  static MessageInfo slots[1];
  testing::BuildPairFile(slots);
  constexpr int kThreads = 8;
  std::vector<Message> absent(kThreads);
  std::vector<std::string> encoded(kThreads);
  // The flag holds every thread until all are started, so their first uses overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      absent[i] = ReflectPair(nullptr, &slots[0]);
      Pair p{};
      std::string in = Unhex("0a0161 1005");
      // A decode error returns early and leaves encoded[i] empty, which the final check then
      // catches.
      if (Unmarshal(testing::Bytes(in), ReflectPair(&p, &slots[0])).has_value()) return;
      (void)Marshal(ReflectPair(&p, &slots[0]), encoded[i]);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(absent[i], absent[0]);
    EXPECT_FALSE(absent[i].IsValid());
    EXPECT_EQ(absent[i].Info(), &slots[0]);
    // The known field comes first, then the unknown bytes in the order kept.
    EXPECT_EQ(Hex(encoded[i]), "0a01611005");
  }
}

}  // namespace
}  // namespace protobuf
