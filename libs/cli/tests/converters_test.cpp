/*
 * Runs tables of inputs through the four text converters and checks both sides of the result.
 * Accepted text is compared by value, and rejected text by its exact error wording, because the
 * parser quotes that wording to the user. In each loop SCOPED_TRACE names the failing row. The
 * ASSERT on has_value() leaves the test before a result of the wrong kind is read, so a row that
 * fails there hides the rows after it.
 */
#include "kestrova/cli/converters.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kestrova::cli {
namespace {

// A sign is allowed although the target is unsigned, so "-0" is 0 and only a nonzero negative
// falls outside the range. Leading zeros neither count against the length nor switch to octal:
// "000443" is 443.
TEST(ParseU16Test, AcceptsDecimalIntegersInRange) {
  struct Case {
    std::string_view text;
    std::uint16_t value;
  };
  const Case cases[] = {
      {"0", 0}, {"65535", 65535}, {"+80", 80}, {"-0", 0}, {"5060", 5060}, {"000443", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_u16(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.value);
  }
}

// The reason depends on how far the text gets. Text that is a signed 64-bit number but does not
// fit 16 bits is answered with the range, and anything beyond 64 bits with "too large" or "too
// small". The range message prints the number rather than the text, so "+65536" is reported as
// 65536.
TEST(ParseU16Test, ExplainsWhatIsWrong) {
  struct Case {
    std::string_view text, reason;
  };
  const Case cases[] = {
      {"", "cannot parse integer from empty string"},
      {"5060x", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {" 80", "invalid digit found in string"},
      {"80 ", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"1e3", "invalid digit found in string"},
      {"65536", "65536 is not in 0..=65535"},
      {"+65536", "65536 is not in 0..=65535"},
      {"-1", "-1 is not in 0..=65535"},
      {"9223372036854775807", "9223372036854775807 is not in 0..=65535"},
      {"-9223372036854775808", "-9223372036854775808 is not in 0..=65535"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      // Read left to right: the overflow comes before the stray character.
      {"99999999999999999999x", "number too large to fit in target type"},
      {"x99999999999999999999", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_u16(c.text);
    // The streamed `*got` is evaluated only when the assertion fails, which is when a value
    // exists.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.reason);
  }
}

// The lower end needs its own check: its magnitude, 9223372036854775808, does not fit a positive
// int64, so code that reads the digits first and negates afterwards would overflow. Comparing the
// result with a plain number also fails if it holds an error.
TEST(ParseI64Test, ReachesBothEndsOfTheRange) {
  EXPECT_EQ(parse_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

// Comparing bits tells -0.0 from 0.0, which `==` treats as equal.
std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

// Magnitudes out of range are not errors: too large gives infinity, too small gives zero, and the
// sign is kept in both cases. Exponents too long for any built-in integer must still work, and a
// zero mantissa stays zero whatever its exponent.
TEST(ParseF32Test, RoundsOnceToTheNearestFloat) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view text;
    float value;
  };
  // Above 2^24 = 16777216 floats are 2 apart, so 16777217 lies halfway between 16777216 and
  // 16777218 and goes to the even one, 16777216. At the small end, 1e-45 is more than half of the
  // smallest denormal, about 1.4e-45, and so rounds up to it instead of down to zero.
  const Case cases[] = {
      {"0.85", 0.85F},
      {"1e-3", 1e-3F},
      {".5", 0.5F},
      {"5.", 5.0F},
      {"+.5e1", 5.0F},
      {"-0.5", -0.5F},
      {"1E+2", 100.0F},
      {"0", 0.0F},
      {"-0", -0.0F},
      {"inf", INF},
      {"-inf", -INF},
      {"+Infinity", INF},
      {"INF", INF},
      {"3.4e39", INF},
      {"-3.4e39", -INF},
      {"1e99999999999999999999999", INF},
      {"0.0000000000000000000000000000000000000000000001e99999999999999999999999", INF},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e-50", 0.0F},
      {"-1e-50", -0.0F},
      {"1e-99999999999999999999999", 0.0F},
      {"1000000000000000000000000000000000000000000000000000e-99999999999999999999999", 0.0F},
      {"0e99999999999999999999999", 0.0F},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"1e-40", 0x1.16c2p-133F},
      // Halfway between 1 and the next float: the tie goes to the even one, 1.
      {"1.000000059604644775390625", 1.0F},
      // Just above halfway, by less than a double can tell: rounding through double would give 1.
      {"1.00000005960464477550", 0x1.000002p+0F},
      {"16777217", 16777216.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_f32(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(bits_of(*got), bits_of(c.value)) << *got;
  }
}

// NaN has many bit patterns and never equals itself, so the test asks for NaN and for the sign
// separately instead of comparing bits.
TEST(ParseF32Test, AcceptsNanInAnyCaseWithItsSign) {
  struct Case {
    std::string_view text;
    bool negative;
  };
  const Case cases[] = {{"NaN", false}, {"nan", false}, {"+NAN", false}, {"-nan", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_f32(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(std::isnan(*got));
    EXPECT_EQ(std::signbit(*got), c.negative);
  }
}

// The whole text has to be a number, so a valid start such as "1.2" in "1.2.3" does not help. Some
// forms that C's strtod takes, such as "0x10", "nan(1)" and a leading blank, are errors here.
TEST(ParseF32Test, ExplainsWhatIsWrong) {
  struct Case {
    std::string_view text, reason;
  };
  const Case cases[] = {
      {"", "cannot parse float from empty string"},
      {"1e", "invalid float literal"},
      {"1e+", "invalid float literal"},
      {"e5", "invalid float literal"},
      {".", "invalid float literal"},
      {".e1", "invalid float literal"},
      {"+", "invalid float literal"},
      {"-", "invalid float literal"},
      {"0x10", "invalid float literal"},
      {"1.2.3", "invalid float literal"},
      {"1e5.0", "invalid float literal"},
      {"1,5", "invalid float literal"},
      {" 1", "invalid float literal"},
      {"1 ", "invalid float literal"},
      {"+-1", "invalid float literal"},
      {"--1", "invalid float literal"},
      {"in", "invalid float literal"},
      {"infinit", "invalid float literal"},
      {"inf0", "invalid float literal"},
      {"nan(1)", "invalid float literal"},
      {"nanq", "invalid float literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_f32(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.reason);
  }
}

// Nothing is trimmed and empty text is valid. The multi-byte rows sit at the edges of the allowed
// ranges, so a bound that is off by one shows up.
TEST(ParseTextTest, TakesWellFormedUtf8Verbatim) {
  const std::string_view cases[] = {
      "",
      "+910000000001",
      " padded ",
      "\xC3\xA9",          // U+00E9
      "\xE2\x82\xAC",      // U+20AC
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xF0\x9D\x84\x9E",  // U+1D11E
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
  };
  for (const std::string_view text : cases) {
    // PrintToString quotes the text and escapes unprintable bytes, which keeps the trace readable.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const auto got = parse_text(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, text);
  }
}

// Decoding the bits is not enough, since a sequence can be well shaped and still be forbidden. ED
// A0 80 gives 0xD000 + 0x800 = 0xD800, one past the accepted ED 9F BF, and F4 90 80 80 gives
// 0x110000, one past the last code point.
TEST(ParseTextTest, RejectsMalformedUtf8) {
  const std::string_view cases[] = {
      "\x80",  // A continuation byte without a lead
      "\xFF",
      "\xC0\xAF",          // Overlong "/"
      "\xC1\xBF",          // Overlong
      "\xE0\x80\xAF",      // Overlong
      "\xF0\x80\x80\xAF",  // Overlong
      "\xED\xA0\x80",      // U+D800, a surrogate
      "\xED\xBF\xBF",      // U+DFFF, a surrogate
      "\xF4\x90\x80\x80",  // Above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xC3",  // Cut short
      "\xE2\x82",
      "\xF0\x9D\x84",
      "a\xC3(",  // A lead byte followed by no continuation
      "\xE2\x28\xA1",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const auto got = parse_text(text);
    ASSERT_FALSE(got.has_value());
    // The message names neither the argument nor the bytes, so one text serves every row.
    EXPECT_EQ(got.error(), "invalid UTF-8 was detected in one or more arguments");
  }
}

}  // namespace
}  // namespace kestrova::cli
