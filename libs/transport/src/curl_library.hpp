// The functions of libcurl that the transfers call, under the library's own names in its namespace,
// reached through a table that open_curl_library() fills (see kestrova/platform/system_library.hpp).
#pragma once

// curl's type-checking wrapper of curl_easy_setopt (C only) would hide the call through the table.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include <expected>

#include "kestrova/error/error.hpp"
#include "kestrova/platform/system_library.hpp"

#define KESTROVA_LIBCURL_FUNCTIONS(F) \
  F(curl_easy_cleanup)                \
  F(curl_easy_getinfo)                \
  F(curl_easy_init)                   \
  F(curl_easy_pause)                  \
  F(curl_easy_setopt)                 \
  F(curl_easy_strerror)               \
  F(curl_free)                        \
  F(curl_global_init)                 \
  F(curl_multi_add_handle)            \
  F(curl_multi_cleanup)               \
  F(curl_multi_info_read)             \
  F(curl_multi_init)                  \
  F(curl_multi_perform)               \
  F(curl_multi_poll)                  \
  F(curl_multi_remove_handle)         \
  F(curl_multi_wakeup)                \
  F(curl_share_init)                  \
  F(curl_share_setopt)                \
  F(curl_slist_append)                \
  F(curl_slist_free_all)              \
  F(curl_url)                         \
  F(curl_url_cleanup)                 \
  F(curl_url_get)                     \
  F(curl_url_set)                     \
  F(curl_url_strerror)                 \
  F(curl_version_info)

namespace kestrova::self_update::netcrypto {

KESTROVA_LIBCURL_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)

// Opens libcurl by its soname on the first call; every later call gives the same answer. Fails with
// the loader's reason (a missing library, a missing function); none of the functions above may be
// called then. Thread-safe.
std::expected<void, Error> open_curl_library();

}  // namespace kestrova::self_update::netcrypto
