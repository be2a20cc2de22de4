#include "kestrova/text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::text {
namespace {

TEST(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text, trimmed;
  };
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

}  // namespace
}  // namespace kestrova::text
