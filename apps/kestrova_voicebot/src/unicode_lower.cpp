#include "unicode_lower.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "platform.hpp"
#include "text.hpp"
#include "unicode_module.hpp"

namespace kestrova::app {
namespace {

using Utf8ToLower = decltype(&kestrova_utf8_to_lower);

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The module's mapping function, resolved once for the process (the static's initialisation is
// thread-safe). Null when the module or its symbol is missing; the callers then fall back to
// lowering ASCII only, as the sentence is still worth searching for its ASCII keywords.
Utf8ToLower module_lower() {
  static const Utf8ToLower function = []() -> Utf8ToLower {
    const auto module = platform::Module::load(UNICODE_MODULE_FILE);
    if (!module) {
      return nullptr;
    }
    return std::bit_cast<Utf8ToLower>(module->symbol(UTF8_TO_LOWER_SYMBOL));
  }();
  return function;
}

}  // namespace

std::string utf8_to_lower(std::string_view text) {
  if (is_ascii(text)) {
    return text::ascii_lower(text);
  }
  const Utf8ToLower lower = module_lower();
  constexpr auto MAX_LENGTH = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4);
  if (lower == nullptr || text.size() > MAX_LENGTH) {
    return text::ascii_lower(text);
  }
  const auto source_length = static_cast<std::int32_t>(text.size());
  // Lower-casing seldom grows UTF-8 text; the first try leaves some room, a second one fits exactly.
  std::string lowered(text.size() + text.size() / 2 + 8, '\0');
  std::int32_t length = lower(text.data(), source_length, lowered.data(), static_cast<std::int32_t>(lowered.size()));
  if (length > static_cast<std::int32_t>(lowered.size())) {
    lowered.resize(static_cast<std::size_t>(length));
    length = lower(text.data(), source_length, lowered.data(), length);
  }
  if (length < 0 || length > static_cast<std::int32_t>(lowered.size())) {
    return text::ascii_lower(text);
  }
  lowered.resize(static_cast<std::size_t>(length));
  return lowered;
}

}  // namespace kestrova::app
