// The C interface of libkestrova_unicode.so, the module that holds the ICU-backed case mapping.
// The module is loaded on first use so that ICU costs nothing at start-up.
#pragma once

#include <cstdint>

namespace kestrova::app {
inline constexpr const char* UNICODE_MODULE_FILE = "libkestrova_unicode.so";
inline constexpr const char* UTF8_TO_LOWER_SYMBOL = "kestrova_utf8_to_lower";
}  // namespace kestrova::app

extern "C" {
// Writes the Unicode default lower-case form of the `source_length` UTF-8 bytes at `source`
// (full mapping, locale-independent, final-sigma rule) to `destination`, which holds `capacity`
// bytes. Returns the length of the lower-case form; when that exceeds `capacity`, nothing usable
// was written and the caller retries with a larger buffer. Returns -1 when the mapping fails.
std::int32_t kestrova_utf8_to_lower(const char* source, std::int32_t source_length, char* destination,
                                    std::int32_t capacity);
}
