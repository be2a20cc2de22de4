#include "kestrova/platform/system_library.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kestrova/platform/platform.hpp"

namespace kestrova::system_libraries {

std::expected<void, Error> open_library(const char* soname, std::span<Slot* const> slots) {
  if (std::ranges::all_of(slots, [](const Slot* slot) { return slot->address != nullptr; })) {
    return {};
  }
  const auto library = platform::Module::load(soname);
  if (!library) {
    return std::unexpected(library.error());
  }
  // All or nothing: a library that lacks one function (an older version, say) is not used at all.
  std::vector<void*> addresses;
  addresses.reserve(slots.size());
  for (const Slot* slot : slots) {
    void* address = library->symbol(slot->name);
    if (address == nullptr) {
      return fail(std::string(soname) + ": undefined symbol: " + slot->name);
    }
    addresses.push_back(address);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i]->address = addresses[i];
  }
  return {};
}

}  // namespace kestrova::system_libraries
