/*
 * Decides whether an offered version is newer by reducing both texts to lists of numbers and
 * comparing them from the left, where the first difference settles it.
 */
#include "kestrova/release_format/version.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "kestrova/text/white_space.hpp"

namespace kestrova::self_update {
namespace {

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = text::trim_white_space(text);
  while (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.starts_with('+')) {
      piece.remove_prefix(1);
    }
    // A piece that is not all digits, or overflows 64 bits, is left out and holds no place:
    // "1.x.3" gives 1, 3. A text without numbers gives an empty list.
    const bool digits = !piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t value = 0;
    if (digits) {
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (error == std::errc{} && end == piece.data() + piece.size()) {
        numbers.push_back(value);
      }
    }
    if (dot == std::string_view::npos) {
      return numbers;
    }
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_newer_version(std::string_view current, std::string_view available) {
  const auto have = version_numbers(current);
  const auto offered = version_numbers(available);
  const std::size_t length = std::max(have.size(), offered.size());
  for (std::size_t i = 0; i < length; ++i) {
    // A missing place counts as 0, so "1.2" and "1.2.0" are equal and neither is newer. Comparison
    // is numeric: from "1.9" to "1.10", 10 > 9 gives true.
    const std::uint64_t a = i < have.size() ? have[i] : 0;
    const std::uint64_t b = i < offered.size() ? offered[i] : 0;
    if (a != b) {
      return b > a;
    }
  }
  return false;
}

}  // namespace kestrova::self_update
