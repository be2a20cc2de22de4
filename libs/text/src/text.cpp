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

// The code point of the well-formed sequence at the start of `text`, `length` bytes long.
unsigned code_point(std::string_view text, std::size_t length) {
  constexpr unsigned LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned code = static_cast<unsigned char>(text[0]) & LEAD_BITS[length];
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return code;
}

// Characters that print nothing themselves but change how a terminal shows the rest of the line:
// the bidirectional controls, which can make a line read differently from its bytes, and the
// line and paragraph separators, which some terminals and logs take as line breaks.
struct CodeRange {
  unsigned first, last;
};
constexpr CodeRange INVISIBLE_CONTROLS[] = {
    {0x061C, 0x061C},  // Arabic letter mark.
    {0x200E, 0x200F},  // Left-to-right and right-to-left marks.
    {0x2028, 0x2029},  // Line and paragraph separators.
    {0x202A, 0x202E},  // Embeddings, overrides and their end.
    {0x2066, 0x2069},  // Isolates and their end.
};

bool must_escape(unsigned code) {
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
    return true;  // C0, DEL, C1.
  }
  return std::ranges::any_of(INVISIBLE_CONTROLS,
                             [code](const CodeRange& range) { return code >= range.first && code <= range.last; });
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

namespace {

// console_safe(text), stopping before the first character (or escape) that would make it longer
// than `max_bytes`; true in `cut` when something was left out.
std::string console_safe_within(std::string_view text, std::size_t max_bytes, bool& cut) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8.
  std::string out;
  std::string piece;
  out.reserve(std::min(text.size(), max_bytes));
  cut = false;
  while (!text.empty()) {
    piece.clear();
    const std::ptrdiff_t length = utf8_sequence_length(text);
    std::size_t used = 0;
    if (length < 0) {
      piece = REPLACEMENT;
      used = static_cast<std::size_t>(-length);
    } else {
      used = static_cast<std::size_t>(length);
      const unsigned code = code_point(text, used);
      if (must_escape(code)) {
        append_escape(piece, code);
      } else {
        piece = text.substr(0, used);
      }
    }
    if (piece.size() > max_bytes - out.size()) {
      cut = true;
      break;
    }
    out += piece;
    text.remove_prefix(used);
  }
  return out;
}

}  // namespace

std::string console_safe(std::string_view text) {
  bool cut = false;
  return console_safe_within(text, std::string::npos, cut);
}

std::string remote_text(std::string_view text) {
  bool cut = false;
  std::string shown = console_safe_within(text, MAX_REMOTE_TEXT_BYTES, cut);
  if (cut) {
    shown += "\u2026";  // "…"
  }
  return shown;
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

std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int code = errno != 0 ? errno : ENOENT;
    return fail("cannot read " + path_text(path) + ": " + std::generic_category().message(code));
  }
  std::string bytes;
  if (max_bytes == std::string::npos) {
    bytes = read_stream(file);
  } else {
    bytes.resize(max_bytes);
    file.read(bytes.data(), static_cast<std::streamsize>(max_bytes));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
  }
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
