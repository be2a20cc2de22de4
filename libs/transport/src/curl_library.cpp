/*
 * Fills the table of libcurl functions once and keeps the outcome for every later caller.
 */
#include "curl_library.hpp"

#include <kestrova/library_sonames.hpp>


namespace kestrova::self_update::netcrypto {
namespace {

using system_libraries::open_library;
using system_libraries::Slot;

std::expected<void, Error> open_all() {
  Slot* const libcurl[] = {KESTROVA_LIBCURL_FUNCTIONS(KESTROVA_SYSTEM_SLOT)};
  return open_library(build_settings::LIBCURL_SONAME, libcurl);
}

}  // namespace

std::expected<void, Error> open_curl_library() {
  // Initialised once, even under concurrent first calls; a failure is kept too.
  static const std::expected<void, Error> opened = open_all();
  return opened;
}

}  // namespace kestrova::self_update::netcrypto
