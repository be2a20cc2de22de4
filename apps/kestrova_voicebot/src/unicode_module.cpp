// Built into libkestrova_unicode.so only: the case mapping through ICU's root locale.
#include "unicode_module.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace {

// The root locale gives the locale-independent default mapping. A UCaseMap is only read while
// mapping, so one instance serves every thread.
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return map;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t kestrova_utf8_to_lower(
    const char* source, std::int32_t source_length, char* destination, std::int32_t capacity) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || source_length < 0 || capacity < 0) {
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = ucasemap_utf8ToLower(map, destination, capacity, source, source_length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    return length;  // The caller retries with room for `length` bytes.
  }
  return U_SUCCESS(status) ? length : -1;
}
