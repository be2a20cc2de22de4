// Text helpers every floor of the house shares: UTF-8 well-formedness, console-safe escaping,
// ASCII case, whole files.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "kestrova/error/error.hpp"

namespace kestrova::text {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` made safe to print as part of one console line: each control character (C0, DEL, C1),
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and line or
// paragraph separator (U+2028, U+2029) becomes an escape such as "\u{1b}" or "\u{202e}", and each
// ill-formed UTF-8 sequence becomes U+FFFD (one per maximal ill-formed part). A text without such
// characters comes back unchanged; one that has been through it comes back unchanged too.
std::string console_safe(std::string_view text);

// The most bytes a piece of text from outside takes in a line, "…" not counted.
inline constexpr std::size_t MAX_REMOTE_TEXT_BYTES = 1024;

// A piece of text from outside (a server, a record, a feed), as it goes into one of our lines:
// console_safe, and cut after at most MAX_REMOTE_TEXT_BYTES bytes, never inside a character or an
// escape, with "…" after it when anything was left out. Our own words around it print as they stand.
std::string remote_text(std::string_view text);

// A-Z lowered; every other byte (also each byte of a multi-byte UTF-8 sequence) stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// a-z raised; every other byte stays as it is.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_upper(std::string_view text);

// True when every byte is below 0x80 (the empty text too).
bool is_ascii(std::string_view text);

// Same length and equal when ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// `path` as UTF-8 text on every system. On Windows a path is UTF-16 inside, and path::string()
// would give it in the system's code page instead; on POSIX the bytes are the path's own.
std::string path_text(const std::filesystem::path& path);

// The whole content of the file at `path`, or its first `max_bytes` bytes when it is longer (so
// that a caller that wants only small files can tell one too large by asking for one byte more).
// Fails with "cannot read <path>: <the system's reason>".
std::expected<std::string, Error> read_file(const std::filesystem::path& path,
                                            std::size_t max_bytes = std::string::npos);

// Everything left in `stream` (standard input, for one); what a read error leaves out is lost.
std::string read_stream(std::istream& stream);

}  // namespace kestrova::text
