#include "kestrova/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace kestrova::text {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or, where there is none,
// the negated length of its maximal ill-formed part (at least 1).
std::ptrdiff_t utf8_sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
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
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      return -static_cast<std::ptrdiff_t>(i);
    }
    const auto next = static_cast<unsigned char>(text[i]);
    const unsigned char low = i == 1 ? second_min : 0x80;
    const unsigned char high = i == 1 ? second_max : 0xBF;
    if (next < low || next > high) {
      return -static_cast<std::ptrdiff_t>(i);
    }
  }
  return static_cast<std::ptrdiff_t>(length);
}

void append_escape(std::string& out, unsigned code) {
  constexpr char DIGITS[] = "0123456789abcdef";
  out += "\\u{";
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = DIGITS[code % 16];
    code /= 16;
  } while (code != 0);
  while (count > 0) {
    out += digits[--count];
  }
  out += '}';
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::ptrdiff_t length = utf8_sequence_length(text);
    if (length < 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string console_safe(std::string_view text) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8.
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::ptrdiff_t length = utf8_sequence_length(text);
    if (length < 0) {
      out += REPLACEMENT;
      text.remove_prefix(static_cast<std::size_t>(-length));
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x20 || lead == 0x7F) {
      append_escape(out, lead);
    } else if (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      append_escape(out, static_cast<unsigned char>(text[1]));  // C1: U+0080 to U+009F.
    } else {
      out.append(text.substr(0, static_cast<std::size_t>(length)));
    }
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) { return ascii_lower(c); });
  return lowered;
}

std::string ascii_upper(std::string_view text) {
  std::string raised(text);
  std::ranges::transform(raised, raised.begin(), [](char c) { return ascii_upper(c); });
  return raised;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int code = errno != 0 ? errno : ENOENT;
    return fail("cannot read " + path_text(path) + ": " + std::generic_category().message(code));
  }
  std::string bytes = read_stream(file);
  if (file.bad()) {
    return fail("cannot read " + path_text(path) + ": " + std::generic_category().message(EIO));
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
