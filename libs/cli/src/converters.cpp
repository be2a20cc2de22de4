#include "kestrova/cli/converters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

#include "kestrova/text/text.hpp"

namespace kestrova::cli {
namespace {

constexpr std::int64_t U16_MAX = std::numeric_limits<std::uint16_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits starting at `at`; returns the position after it.
std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) {
    ++at;
  }
  return at;
}

// The parts of a validated decimal literal (without its sign), as positions in the text.
struct DecimalLiteral {
  std::string_view integer_digits;
  std::string_view fraction_digits;
  std::string_view exponent;  // Optionally signed digits after the "e"; empty when there is none.
};

std::expected<DecimalLiteral, std::string> split_decimal(std::string_view body) {
  const std::size_t integer_end = skip_digits(body, 0);
  std::size_t at = integer_end;
  DecimalLiteral literal{body.substr(0, integer_end), {}, {}};
  if (at < body.size() && body[at] == '.') {
    const std::size_t fraction_end = skip_digits(body, at + 1);
    literal.fraction_digits = body.substr(at + 1, fraction_end - at - 1);
    at = fraction_end;
  }
  if (literal.integer_digits.empty() && literal.fraction_digits.empty()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    std::size_t digits_start = at + 1;
    if (digits_start < body.size() && (body[digits_start] == '+' || body[digits_start] == '-')) {
      ++digits_start;
    }
    const std::size_t exponent_end = skip_digits(body, digits_start);
    if (exponent_end == digits_start) {
      return std::unexpected(std::string("invalid float literal"));
    }
    literal.exponent = body.substr(at + 1, exponent_end - at - 1);
    at = exponent_end;
  }
  if (at != body.size()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return literal;
}

// Whether a literal that the float conversion found out of range lies above the range (rather than
// below it): compares the power of ten of its leading significant digit with zero, saturating so that
// exponents of any length are safe.
bool is_above_float_range(const DecimalLiteral& literal) {
  constexpr std::int64_t LIMIT = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  std::string_view digits = literal.exponent;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    digits.remove_prefix(1);
  }
  for (const char c : digits) {
    exponent = std::min(LIMIT, exponent * 10 + (c - '0'));
  }
  if (negative) {
    exponent = -exponent;
  }
  // Position of the leading significant digit: 1 for "1", 0 for "0.1", -1 for "0.01".
  const std::size_t first_integer = literal.integer_digits.find_first_not_of('0');
  std::int64_t leading = 0;
  if (first_integer != std::string_view::npos) {
    leading = static_cast<std::int64_t>(literal.integer_digits.size() - first_integer);
  } else {
    const std::size_t first_fraction = literal.fraction_digits.find_first_not_of('0');
    leading = -static_cast<std::int64_t>(std::min(first_fraction, literal.fraction_digits.size()));
  }
  return leading + exponent > 0;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(std::string("cannot parse integer from empty string"));
  }
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') {
    digits.remove_prefix(1);
    if (digits.empty()) {
      return std::unexpected(std::string("invalid digit found in string"));
    }
  }
  // Accumulates towards the sign of the result, so that the most negative value is reachable.
  std::int64_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) {
      return std::unexpected(std::string("invalid digit found in string"));
    }
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return std::unexpected(std::string("number too small to fit in target type"));
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::unexpected(std::string("number too large to fit in target type"));
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
  const auto value = parse_i64(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (*value < 0 || *value > U16_MAX) {
    return std::unexpected(std::to_string(*value) + " is not in 0..=" + std::to_string(U16_MAX));
  }
  return static_cast<std::uint16_t>(*value);
}

std::expected<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(std::string("cannot parse float from empty string"));
  }
  const bool negative = text.front() == '-';
  std::string_view body = text;
  if (text.front() == '+' || text.front() == '-') {
    body.remove_prefix(1);
  }
  const float sign = negative ? -1.0F : 1.0F;
  if (kestrova::text::equal_ignoring_ascii_case(body, "inf") || kestrova::text::equal_ignoring_ascii_case(body, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (kestrova::text::equal_ignoring_ascii_case(body, "nan")) {
    return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  }
  // The grammar is checked here; from_chars alone would also take a prefix, "nan(...)" and more.
  const auto literal = split_decimal(body);
  if (!literal) {
    return std::unexpected(literal.error());
  }
  // from_chars rounds the decimal text straight to float: one rounding, ties to even. It takes no
  // "+", so it gets the body and the sign is applied afterwards (exact for floats).
  float value = 0.0F;
  const char* const end = body.data() + body.size();
  const auto [rest, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Left unset by from_chars: the result is an infinity or, below half the smallest subnormal, zero.
    value = is_above_float_range(*literal) ? std::numeric_limits<float>::infinity() : 0.0F;
  } else if (ec != std::errc{} || rest != end) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return sign * value;
}

std::expected<std::string, std::string> parse_text(std::string_view text) {
  if (!kestrova::text::is_valid_utf8(text)) {
    return std::unexpected(std::string(INVALID_UTF8_MESSAGE));
  }
  return std::string(text);
}

}  // namespace kestrova::cli
