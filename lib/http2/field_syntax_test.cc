#include "lib/http2/field_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http2 {
namespace {

using Name = FieldSyntax::Name;

TEST(FieldSyntax, Names) {
  struct Case {
    std::string name;
    Name expect;
  };
  const Case cases[] = {
      {"", Name::kMalformed},
      {"a", Name::kRegular},
      {"content-type", Name::kRegular},
      {"!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyz", Name::kRegular},
      {"Content-type", Name::kMalformed},
      {"x-Upper", Name::kMalformed},
      {"lowerZ", Name::kMalformed},
      {"x y", Name::kMalformed},
      {"x:y", Name::kMalformed},
      {"x\x80", Name::kMalformed},
      {std::string("x\0y", 3), Name::kMalformed},
      {":path", Name::kPseudo},
      {":x-any", Name::kPseudo},  // which pseudo-header fields count is the caller's rule
      {":", Name::kMalformed},
      {"::path", Name::kMalformed},
      {":Path", Name::kMalformed},
      {"path:", Name::kMalformed},
      {std::string(70000, 'n'), Name::kRegular},
      {std::string(70000, 'n') + "N", Name::kMalformed},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFieldName(c.name), c.expect) << '"' << c.name.substr(0, 60) << '"';
}

TEST(FieldSyntax, EveryOctetInEveryPositionOfAName) {
  // RFC 9110 §5.6.2: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" /
  // "-" / "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA; RFC 9113 §8.2.1
  // takes the upper-case letters out.
  const std::string_view symbols = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       symbols.find(static_cast<char>(c)) != std::string_view::npos;
    const std::string octet(1, static_cast<char>(c));
    const Name expect = token ? Name::kRegular : Name::kMalformed;
    EXPECT_EQ(ClassifyFieldName(octet + "ab"), c == ':' ? Name::kPseudo : expect) << "octet " << c;
    EXPECT_EQ(ClassifyFieldName("a" + octet + "b"), expect) << "octet " << c;
    EXPECT_EQ(ClassifyFieldName("ab" + octet), expect) << "octet " << c;
    EXPECT_EQ(ClassifyFieldName(":a" + octet), token ? Name::kPseudo : Name::kMalformed) << "octet " << c;
  }
}

TEST(FieldSyntax, ValuesRefuseOnlyNulCrAndLf) {
  const std::string allowed[] = {
      "",
      "text with spaces\tand a tab",
      " leading and trailing blanks ",
      "\x01\x0b\x0c\x0e\x1f\x7f",
      "\x80\x8a\x8d\xc3\xa9\xff",  // 0x80 and up, among them CR and LF with the high bit set
  };
  for (const std::string& v : allowed) EXPECT_TRUE(FieldValueOk(v)) << v;
  for (char bad : {'\0', '\r', '\n'}) {
    EXPECT_FALSE(FieldValueOk(std::string(1, bad))) << int{bad};
  }
}

TEST(FieldSyntax, ForbiddenOctetAtEveryKindOfBoundary) {
  // Long values are scanned in slices and in machine words; a forbidden
  // octet must be found at the start, the end, and on either side of every
  // such boundary, whatever the alignment of the first octet. The filler
  // holds octets one bit away from the forbidden ones.
  const std::string filler = "\x01\x0b\x0c\x0e\x8a\x8d\x80v";
  const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 4096, 16383, 16384, 16385, 40000};
  const size_t positions[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 4095, 4096, 16383, 16384, 16385, 32767, 32768};
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t length : lengths) {
      std::string buffer(offset + length, '\0');
      for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = filler[i % filler.size()];
      const std::string_view value = std::string_view(buffer).substr(offset);
      ASSERT_TRUE(FieldValueOk(value)) << "offset " << offset << " length " << length;
      for (char bad : {'\0', '\r', '\n'}) {
        for (size_t at : positions) {
          for (size_t pos : {at, length - 1}) {
            if (pos >= length) continue;
            const char was = buffer[offset + pos];
            buffer[offset + pos] = bad;
            EXPECT_FALSE(FieldValueOk(value)) << "octet " << int{bad} << " at " << pos << " of " << length
                                              << ", offset " << offset;
            buffer[offset + pos] = was;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace http2
