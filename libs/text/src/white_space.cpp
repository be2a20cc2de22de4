#include "kestrova/text/white_space.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrova::text {
namespace {

// Every code point with the White_Space property.
constexpr char32_t WHITE_SPACE[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t c) { return std::ranges::find(WHITE_SPACE, c) != std::end(WHITE_SPACE); }

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// Decodes the UTF-8 sequence that starts at `text[0]` if it is exactly `text`'s length; white space is
// at most three bytes long, so longer and invalid sequences simply decode to nothing.
std::optional<char32_t> decode_whole(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const std::uint8_t lead = byte_at(text, 0);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    length = 1;
    value = lead;
  } else if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    value = lead & 0x1FU;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    value = lead & 0x0FU;
  } else {
    return std::nullopt;
  }
  if (text.size() != length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte_at(text, i);
    if ((next & 0xC0U) != 0x80U) {
      return std::nullopt;
    }
    value = (value << 6U) | (next & 0x3FU);
  }
  return value;
}

// Length of the sequence a lead byte announces (1 for ASCII and for bytes that lead nothing).
std::size_t sequence_length(std::uint8_t lead) {
  if ((lead & 0xE0U) == 0xC0U) {
    return 2;
  }
  if ((lead & 0xF0U) == 0xE0U) {
    return 3;
  }
  return 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    if (text.empty()) {
      return text;
    }
    const std::size_t length = std::min(sequence_length(byte_at(text, 0)), text.size());
    const auto c = decode_whole(text.substr(0, length));
    if (!c || !is_white_space(*c)) {
      break;
    }
    text.remove_prefix(length);
  }
  for (;;) {
    if (text.empty()) {
      return text;
    }
    // The last sequence starts at the last byte that is not a continuation byte (at most 3 back).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && (byte_at(text, start) & 0xC0U) == 0x80U) {
      --start;
    }
    const auto c = decode_whole(text.substr(start));
    if (!c || !is_white_space(*c)) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace kestrova::text
