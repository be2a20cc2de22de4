/*
 * Turns bytes into lowercase hex text and back. Reading takes either case, and its refusal names
 * the first bad character and its position.
 */
#include "kestrova/release_format/hex.hpp"

#include <fmt/format.h>

#include <optional>

namespace kestrova::self_update {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

std::optional<std::uint8_t> digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Control characters, DEL and bytes above ASCII are given by number, since printed raw they
  // could garble the message.
  if (byte >= 0x20 && byte < 0x7F) {
    return fmt::format("'{}'", c);
  }
  return fmt::format("byte 0x{:02x}", byte);
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(DIGITS[byte >> 4U]);
    text.push_back(DIGITS[byte & 0x0FU]);
  }
  return text;
}

// Two digits make one byte, the high half first: "1F" gives 1 and 15, so 0x1F. Empty text gives an
// empty vector.
std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text) {
  // Characters are checked before the length, so that a stray blank is named as such.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!digit_value(text[i])) {
      return std::unexpected(fmt::format("invalid character {} at position {}", describe(text[i]), i));
    }
  }
  if (text.size() % 2 != 0) {
    return std::unexpected(std::string("odd number of digits"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both lookups hold a value here: the first loop has refused every non-digit, and the even
    // length keeps i + 1 in range.
    bytes.push_back(static_cast<std::uint8_t>((*digit_value(text[i]) << 4U) | *digit_value(text[i + 1])));
  }
  return bytes;
}

}  // namespace kestrova::self_update
