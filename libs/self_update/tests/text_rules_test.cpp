/*
 * Runs the text rules over small tables of UTF-8 strings and expected results, tracing each table
 * entry so that a failure names its string.
 */
#include "text_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::self_update {
namespace {

TEST(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text, trimmed;
  };
  // E2 80 begins both U+2028 (E2 80 A8) and U+2029 (E2 80 A9), so a trimmer that matched less than
  // a whole character would drop it.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u2028a b\u2029", "a b"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // A zero-width space is not white space.
      {"\xE2\x80", "\xE2\x80"},            // A broken sequence is kept.
      {"a\u0085", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(TextRulesTest, ComparesAsciiLettersWithoutCaseAndChecksUtf8) {
  EXPECT_TRUE(equal_ignoring_ascii_case("AbC0", "aBc0"));
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abc "));
  // In UTF-8 these are C3 84 and C3 A4, so folding bytes by setting bit 0x20 would make them
  // equal.
  EXPECT_FALSE(equal_ignoring_ascii_case("\u00C4", "\u00E4"));  // Only ASCII letters fold.
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"gateway.exe", true}, {"\u00E9t\u00E9", true}, {"\xff", false}, {"\xC0\x80", false},  // Overlong.
      {"\xED\xA0\x80", false},  // A surrogate.
      {"\xF4\x90\x80\x80", false},  // Past U+10FFFF.
      {"\xE2\x82", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kestrova::self_update
