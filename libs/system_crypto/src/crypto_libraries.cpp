/*
 * Fills the function tables of libcurl, libcrypto and libsodium once per process and keeps the
 * outcome, success or failure, for later callers.
 */
#include "crypto_libraries.hpp"

#include <kestrova/library_sonames.hpp>

#include <span>

namespace kestrova::system_crypto {
namespace {

using system_libraries::open_library;
using system_libraries::Slot;

std::expected<void, Error> open_all() {
  Slot* const libcurl[] = {KESTROVA_LIBCURL_URL_FUNCTIONS(KESTROVA_SYSTEM_SLOT)};
  Slot* const libcrypto[] = {KESTROVA_LIBCRYPTO_FUNCTIONS(KESTROVA_SYSTEM_SLOT)};
  Slot* const libsodium[] = {KESTROVA_LIBSODIUM_FUNCTIONS(KESTROVA_SYSTEM_SLOT)};
  const struct {
    const char* soname;
    std::span<Slot* const> slots;
  } libraries[] = {{build_settings::LIBCURL_SONAME, libcurl},
                   {build_settings::LIBCRYPTO_SONAME, libcrypto},
                   {build_settings::LIBSODIUM_SONAME, libsodium}};
  // Stops at the first failure: when libcurl cannot be opened, the other two are not tried.
  for (const auto& library : libraries) {
    if (auto opened = open_library(library.soname, library.slots); !opened) {
      return opened;
    }
  }
  return {};
}

}  // namespace

std::expected<void, Error> open_crypto_libraries() {
  // A static's initialiser runs once even when threads race; the others wait here until the tables
  // are filled.
  static const std::expected<void, Error> opened = open_all();
  return opened;
}

}  // namespace kestrova::system_crypto
