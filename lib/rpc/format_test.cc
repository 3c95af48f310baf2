/*
 * Checks each verb against each argument kind, including quoting and escaping under %q, a null
 * error, the unsigned 64-bit maximum and an escaped percent sign, and that a missing, extra,
 * unsuitable or trailing verb is shown in the output rather than dropped.
 */
#include "lib/rpc/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "lib/rpc/error.h"

namespace rpc {
namespace {

TEST(FormatTest, Verbs) {
  // The quotes in this text show %v and %s passing it unchanged while %q escapes them.
  const Error err = NewError("bad \"thing\"");
  const std::string owned = "owned";
  struct Case {
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {Format("%s|%v", {"a b", owned}), "a b|owned"},
      {Format("%q", {"a\"b\\c\n\t"}), R"("a\"b\\c\n\t")"},
      {Format("%q", {std::string_view("\xff\x01", 2)}), R"("\xff\x01")"},
      {Format("%q", {"é"}), "\"é\""},
      {Format("%q", {""}), "\"\""},
      {Format("%v / %s / %q", {err, err, err}), R"(bad "thing" / bad "thing" / "bad \"thing\"")"},
      {Format("%v", {Error()}), "<nil>"},
      {Format("%d %d %v", {42, -7, std::numeric_limits<uint64_t>::max()}), "42 -7 18446744073709551615"},
      {Format("(%d vs. %d)", {int64_t{4194305}, 4194304}), "(4194305 vs. 4194304)"},
      {Format("100%%", {}), "100%"},
      {Format("unknown method %v for service %v", {"", "helloworld.Greeter"}),
       "unknown method  for service helloworld.Greeter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

// A format that does not match its arguments keeps every argument visible.
TEST(FormatTest, MismatchesAreShownInPlace) {
  EXPECT_EQ(Format("%s and %s", {"one"}), "one and %!s(MISSING)");
  // Leftover arguments follow the text in type=value form, comma separated.
  EXPECT_EQ(Format("only", {"x", 3}), "only%!(EXTRA string=x, int=3)");
  EXPECT_EQ(Format("%d", {"x"}), "%!d(string=x)");
  EXPECT_EQ(Format("%s", {5}), "%!s(int=5)");
  EXPECT_EQ(Format("%x", {"y"}), "%!x(string=y)");
  // The format ends in a lone percent sign, which gets the NOVERB marker.
  EXPECT_EQ(Format("tail %", {}), "tail %!(NOVERB)");
}

}  // namespace
}  // namespace rpc
