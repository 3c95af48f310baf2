#include "lib/log/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace logging {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesByTable) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"50051", R"("50051")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"'single' ok ~", R"("'single' ok ~")"},
      // Valid printable runes are kept as they are.
      {"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      // U+FFFD written out is a valid, printable rune.
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Invalid bytes: lone continuation, truncated, overlong, surrogate,
      // above U+10FFFF, bytes that never occur.
      {"\x80", R"("\x80")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xE4\xB8", R"("\xe4\xb8")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xFE\xFF", R"("\xfe\xff")"},
      // An invalid lead byte does not swallow the ASCII that follows.
      {"\xC3(", R"("\xc3(")"},
      // Valid but not printable.
      {"\xC2\x80", R"("\u0080")"},
      {"\xC2\x9F", R"("\u009f")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\x80", R"("\u2000")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xAE", R"("\u202e")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      // Printable neighbours of the escaped ranges stay as they are.
      {"\xC2\xA1", "\"\xC2\xA1\""},
      {"\xE2\x80\x90", "\"\xE2\x80\x90\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "prefix ";
  AppendQuoted(out, "x\n");
  EXPECT_EQ(out, "prefix \"x\\n\"");
}

}  // namespace
}  // namespace logging
