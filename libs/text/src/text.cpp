#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace kestrova::text {

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the second byte depends on the lead byte: this excludes overlong forms
    // (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..BF).
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      second_min = lead == 0xE0 ? 0xA0 : 0x80;
      second_max = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      second_min = lead == 0xF0 ? 0x90 : 0x80;
      second_max = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (text.size() - at < length) {
      return false;
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < second_min || second > second_max) {
      return false;
    }
    for (std::size_t i = 2; i < length; ++i) {
      const auto continuation = static_cast<unsigned char>(text[at + i]);
      if (continuation < 0x80 || continuation > 0xBF) {
        return false;
      }
    }
    at += length;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) { return ascii_lower(c); });
  return lowered;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int code = errno != 0 ? errno : ENOENT;
    return fail("cannot read " + path.string() + ": " + std::generic_category().message(code));
  }
  std::string bytes = read_stream(file);
  if (file.bad()) {
    return fail("cannot read " + path.string() + ": " + std::generic_category().message(EIO));
  }
  return bytes;
}

std::string read_stream(std::istream& stream) {
  std::string bytes;
  char buffer[65536];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
  }
  return bytes;
}

}  // namespace kestrova::text
