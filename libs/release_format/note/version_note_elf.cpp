// The build's version as an ELF note (owner "Kestrova", see embedded_version.hpp), so that the
// updater, the release tool and `readelf -n` read it from the file without running it. Compiled
// into each executable itself, not taken from an archive, so that the linker keeps it; a note
// section survives `strip`.
#include <kestrova/build_settings.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrova/release_format/embedded_version.hpp"

namespace {

constexpr std::string_view VERSION = kestrova::build_settings::VERSION;
constexpr std::string_view OWNER = kestrova::self_update::VERSION_NOTE_OWNER;
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// An ELF note: the sizes of the owner (with its NUL) and of the descriptor, the type, then both,
// each padded to 4 bytes.
struct VersionNote {
  std::uint32_t owner_size;
  std::uint32_t descriptor_size;
  std::uint32_t type;
  char owner[padded(OWNER.size() + 1)];
  char descriptor[padded(VERSION.size())];
};

constexpr VersionNote make_note() {
  VersionNote note{static_cast<std::uint32_t>(OWNER.size() + 1), static_cast<std::uint32_t>(VERSION.size()),
                   kestrova::self_update::VERSION_NOTE_TYPE, {}, {}};
  for (std::size_t i = 0; i < OWNER.size(); ++i) {
    note.owner[i] = OWNER[i];
  }
  for (std::size_t i = 0; i < VERSION.size(); ++i) {
    note.descriptor[i] = VERSION[i];
  }
  return note;
}

// The assembler gives a section whose name starts with ".note" the type SHT_NOTE.
[[gnu::section(".note.kestrova.version"), gnu::used, gnu::aligned(4)]] constexpr VersionNote VERSION_NOTE = make_note();

}  // namespace
