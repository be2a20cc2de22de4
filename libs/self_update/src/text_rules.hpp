// Text rules the updater shares: Unicode white-space trimming and ASCII case-insensitive equality.
#pragma once

#include <string_view>

namespace kestrova::self_update {

// `text` without leading and trailing characters of the Unicode White_Space property (UTF-8).
// Bytes that are not valid UTF-8 are kept, as is everything between the ends.
std::string_view trim_white_space(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Same length and equal when ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace kestrova::self_update
