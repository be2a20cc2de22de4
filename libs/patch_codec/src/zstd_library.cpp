/*
 * Fills the table of libzstd functions once per process and remembers the outcome, failure
 * included, so a failed load is not tried again.
 */
#include "zstd_library.hpp"

#include <kestrova/library_sonames.hpp>

namespace kestrova::patch_codec::zstd {
namespace {

std::expected<void, Error> open_all() {
  system_libraries::Slot* const libzstd[] = {KESTROVA_LIBZSTD_FUNCTIONS(KESTROVA_SYSTEM_SLOT)};
  return system_libraries::open_library(build_settings::LIBZSTD_SONAME, libzstd);
}

}  // namespace

std::expected<void, Error> open_zstd_library() {
  // Threads that arrive during the first call wait for it. Each caller gets a copy, whose error it
  // may move from.
  static const std::expected<void, Error> opened = open_all();
  return opened;
}

}  // namespace kestrova::patch_codec::zstd
