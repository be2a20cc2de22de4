#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrova::text {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"gateway.exe", true},
      {"\u00E9t\u00E9", true},
      {"\U0010FFFF", true},       // The last code point.
      {"\x80", false},            // A continuation byte without a lead.
      {"\xff", false},
      {"\xC0\x80", false},        // Overlong.
      {"\xE0\x80\xAF", false},    // Overlong.
      {"\xF0\x80\x80\xAF", false},  // Overlong.
      {"\xED\xA0\x80", false},    // U+D800, a surrogate.
      {"\xF4\x90\x80\x80", false},  // Past U+10FFFF.
      {"\xE2\x82", false},        // Cut short.
      {"a\xC3(", false},          // A lead byte followed by no continuation.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(AsciiCaseTest, FoldsAsciiLettersOnly) {
  EXPECT_EQ(ascii_lower("PRICE \u00C4 Z@[`"), "price \u00C4 z@[`");
  EXPECT_TRUE(equal_ignoring_ascii_case("AbC0", "aBc0"));
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abc "));
  EXPECT_FALSE(equal_ignoring_ascii_case("\u00C4", "\u00E4"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://host", "https://"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("http", "https://"));
}

TEST(ReadFileTest, ReadsEveryByteOrSaysWhyNot) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("text_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + std::to_string(std::rand()));
  std::filesystem::create_directories(folder);
  const std::string bytes("a\0b\r\n\xff", 6);
  std::ofstream(folder / "f", std::ios::binary) << bytes;
  const auto read = read_file(folder / "f");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, bytes);

  const auto missing = read_file(folder / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot read " + (folder / "missing").string() + ": No such file or directory");

  std::istringstream stream(bytes);
  EXPECT_EQ(read_stream(stream), bytes);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::text
