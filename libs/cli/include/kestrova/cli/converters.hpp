// Ready value converters for command-line options: integers, 32-bit floats and UTF-8 text. Each
// returns the value or the reason shown after "invalid value '...' for '...': ".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::cli {

// The report for a word that is not valid UTF-8. The parser shows it as a message of its own.
inline constexpr std::string_view INVALID_UTF8_MESSAGE = "invalid UTF-8 was detected in one or more arguments";

// A decimal integer: an optional single "+" or "-", then one or more ASCII digits, nothing else.
// Read left to right, the first fault wins: "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type", "number too small to fit in target type".
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

// As parse_i64, then the value must lie in 0..=65535; otherwise the reason is "{n} is not in 0..=65535".
std::expected<std::uint16_t, std::string> parse_u16(std::string_view text);

// A decimal floating-point number: optional sign, digits with an optional fraction (at least one
// digit on one side of the "."), optional exponent ("e" or "E", optionally signed digits); or
// "inf", "infinity", "nan" in any letter case with an optional sign. Rounds once, straight to the
// nearest float (ties to even); beyond the range gives an infinity, below it zero or a subnormal.
// Reasons: "cannot parse float from empty string", "invalid float literal".
std::expected<float, std::string> parse_f32(std::string_view text);

// Any well-formed UTF-8 text, taken verbatim (also the empty text); otherwise INVALID_UTF8_MESSAGE.
std::expected<std::string, std::string> parse_text(std::string_view text);

}  // namespace kestrova::cli
