#include "unicode_lower.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <kestrova/library_sonames.hpp>

#include <cstdint>
#include <limits>

#include "kestrova/platform/system_library.hpp"
#include "kestrova/text/text.hpp"

// ICU's functions carry its version in their names (ucasemap_open_72); its headers rename every
// call, and so also the names below and the symbols looked up.
#define KESTROVA_ICU_UC_FUNCTIONS(F) \
  F(ucasemap_open)                   \
  F(ucasemap_utf8ToLower)

namespace kestrova::app {
namespace {

KESTROVA_ICU_UC_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)

// The root locale's case map, opening ICU's common library on the first call (the static's
// initialisation is thread-safe). The root locale gives the locale-independent default mapping;
// a UCaseMap is only read while mapping, so one instance serves every thread. Null when the
// library, one of its functions or the map is missing: the callers then lower ASCII only, as the
// sentence is still worth searching for its ASCII keywords.
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = []() -> const UCaseMap* {
    system_libraries::Slot* const slots[] = {KESTROVA_ICU_UC_FUNCTIONS(KESTROVA_SYSTEM_SLOT)};
    if (!system_libraries::open_library(build_settings::ICU_UC_SONAME, slots)) {
      return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return map;
}

}  // namespace

std::string utf8_to_lower(std::string_view text) {
  if (text::is_ascii(text)) {
    return text::ascii_lower(text);
  }
  const UCaseMap* map = root_case_map();
  constexpr auto MAX_LENGTH = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4);
  if (map == nullptr || text.size() > MAX_LENGTH) {
    return text::ascii_lower(text);
  }
  const auto source_length = static_cast<std::int32_t>(text.size());
  const auto lower = [&](std::string& destination) {
    UErrorCode status = U_ZERO_ERROR;
    const auto capacity = static_cast<std::int32_t>(destination.size());
    const std::int32_t length =
        ucasemap_utf8ToLower(map, destination.data(), capacity, text.data(), source_length, &status);
    // An overflow tells the length needed; the caller retries with room for it.
    return U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR ? length : -1;
  };
  // Lower-casing seldom grows UTF-8 text; the first try leaves some room, a second one fits exactly.
  std::string lowered(text.size() + text.size() / 2 + 8, '\0');
  std::int32_t length = lower(lowered);
  if (length > static_cast<std::int32_t>(lowered.size())) {
    lowered.resize(static_cast<std::size_t>(length));
    length = lower(lowered);
  }
  if (length < 0 || length > static_cast<std::int32_t>(lowered.size())) {
    return text::ascii_lower(text);
  }
  lowered.resize(static_cast<std::size_t>(length));
  return lowered;
}

}  // namespace kestrova::app
