/*
 * Checks the text helpers against exact bytes: UTF-8 validation, escaping for a console,
 * shortening of remote text, ASCII case folding, path conversion and file reading. The first three
 * run tables of cases, with a trace that tells which row failed. is_valid_utf8 is tested by itself
 * and then also judges what console_safe and remote_text return, so a change to it can show in
 * several tests. The tests share no state; the file test works in a temporary folder that it
 * removes at its end.
 */
#include "kestrova/text/text.hpp"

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
  // The overlong rows carry values that fit in fewer bytes: \xC0\x80 holds U+0000 and \xE0\x80\xAF
  // holds U+002F, both one-byte characters. \xF4\x90\x80\x80 holds 0x110000, one past the last
  // code point.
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
    // PrintToString escapes unprintable bytes, so a failing row stays readable even when its text
    // is malformed.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(ConsoleSafeTest, KeepsEachTextOneLineOfUtf8) {
  struct Case {
    std::string text, shown;
  };
  // The number of replacements follows from how far a sequence could still have been well formed:
  // \xe2\x82 is a valid beginning and gives one U+FFFD, while \xed cannot be followed by \xa0, so
  // \xed\xa0\x80 gives three.
  const Case cases[] = {
      {"0.2.0 caf\u00E9 \u20AC \U0001F600 \\ {}", "0.2.0 caf\u00E9 \u20AC \U0001F600 \\ {}"},  // Unchanged.
      {"0.2.0\n[+] Sub-Engine 1: FAKE", "0.2.0\\u{a}[+] Sub-Engine 1: FAKE"},
      {"a\rb\tc", "a\\u{d}b\\u{9}c"},
      {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \u0085 \u009b \u00a0", "c1 \\u{85} \\u{9b} \u00a0"},  // NEL and CSI escaped; no-break space kept.
      {"bad \xff \xc0\x80 \xed\xa0\x80", "bad \uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD"},
      {"cut \xe2\x82", "cut \uFFFD"},  // One replacement for the maximal ill-formed part.
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xe2\x82(", "\uFFFD("},
      // Bidirectional controls and separators, which reorder or break a line without a byte of ink.
      {"v1 \u202Egnp.exe", "v1 \\u{202e}gnp.exe"},
      {"\u202A\u202B\u202C\u202D", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u200E\u200F\u061C", "\\u{200e}\\u{200f}\\u{61c}"},
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"\u200D\u2027\u202F\u2065\u206A\u061B", "\u200D\u2027\u202F\u2065\u206A\u061B"},  // Their neighbours print.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string shown = console_safe(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(is_valid_utf8(shown));
  }
}

TEST(ConsoleSafeTest, LeavesWhatItMadeAsItIs) {
  // Escapes consist of printable ASCII and U+FFFD is itself valid, so a second pass finds nothing
  // to change; escaping backslashes or braces would break this.
  const std::string once = console_safe("\x1b[2J\u202E\xff\u2028");
  EXPECT_EQ(console_safe(once), once);
}

TEST(RemoteTextTest, EscapesAndCutsOnACharacterBoundary) {
  // The limit of 1024 bytes applies to the escaped text, before the three-byte ellipsis is added.
  // 1020 + 4 fits exactly, but 1020 + 6 for an escape does not, so the whole escape is dropped
  // rather than split.
  const std::string a1020(1020, 'a');
  const std::string a1023(1023, 'a');
  const std::string a1024(1024, 'a');
  struct Case {
    std::string name, text, shown;
  };
  const Case cases[] = {
      {"short", "0.2.0\u202E", "0.2.0\\u{202e}"},
      {"empty", "", ""},
      {"exactly the limit", a1024, a1024},
      {"one byte past it", a1024 + "b", a1024 + "\u2026"},
      {"a character across the limit", a1023 + "\u00E9", a1023 + "\u2026"},
      {"a four-byte character that just fits", a1020 + "\U0001F600", a1020 + "\U0001F600"},
      {"an escape across the limit", a1020 + "\x1b", a1020 + "\u2026"},  // "\u{1b}" is six bytes.
      {"a replacement across the limit", a1023 + "\xff", a1023 + "\u2026"},
      {"a megabyte", std::string(1024 * 1024, 'a'), a1024 + "\u2026"},
  };
  for (const Case& c : cases) {
    // Traces the name, not the text, which is a megabyte long in one case.
    SCOPED_TRACE(c.name);
    const std::string shown = remote_text(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(is_valid_utf8(shown));
  }
}

TEST(AsciiCaseTest, FoldsAsciiLettersOnly) {
  // '@' and '[' sit just outside A-Z; a range one too wide would turn them into '`' and '{'.
  EXPECT_EQ(ascii_lower("PRICE \u00C4 Z@[`"), "price \u00C4 z@[`");
  EXPECT_EQ(ascii_upper("price \u00E4 z`{@"), "PRICE \u00E4 Z`{@");  // Only a-z: \u00E4 and the neighbours of a-z stay.
  EXPECT_TRUE(equal_ignoring_ascii_case("AbC0", "aBc0"));
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abc "));
  EXPECT_FALSE(equal_ignoring_ascii_case("\u00C4", "\u00E4"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://host", "https://"));
  // A text shorter than the prefix is no match, even though all its letters agree.
  EXPECT_FALSE(starts_with_ignoring_ascii_case("http", "https://"));
}

TEST(PathTextTest, IsUtf8OnEverySystem) {
  // On Windows the path is UTF-16 inside; the system's code page must play no part.
  EXPECT_EQ(path_text(std::filesystem::path(u8"/opt/t\u00e9l\u00e9phone/\u5f00")), "/opt/t\xC3\xA9l\xC3\xA9phone/\xE5\xBC\x80");
  EXPECT_EQ(path_text(std::filesystem::path()), "");
}

TEST(ReadFileTest, ReadsEveryByteOrSaysWhyNot) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("text_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + std::to_string(std::rand()));
  std::filesystem::create_directories(folder);
  // The explicit length keeps the bytes after the NUL, where a plain literal would end.
  const std::string bytes("a\0b\r\n\xff", 6);
  // The temporary stream closes at the end of this statement, so the bytes are written before
  // read_file runs. Binary mode stops Windows from expanding the newline.
  std::ofstream(folder / "f", std::ios::binary) << bytes;
  const auto read = read_file(folder / "f");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, bytes);
  // A limit below the file's size yields the first bytes, not an error; one at or above it yields
  // the whole file.
  EXPECT_EQ(read_file(folder / "f", 2).value(), bytes.substr(0, 2));
  EXPECT_EQ(read_file(folder / "f", 6).value(), bytes);
  EXPECT_EQ(read_file(folder / "f", 7).value(), bytes);

  const auto missing = read_file(folder / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot read " + (folder / "missing").string() + ": No such file or directory");

  std::istringstream stream(bytes);
  EXPECT_EQ(read_stream(stream), bytes);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::text
