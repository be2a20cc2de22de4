// The functions of libcurl, libcrypto and libsodium that the network and crypto code calls, under
// the libraries' own names in its namespace, reached through tables that
// open_net_crypto_libraries() fills (see system_libraries.hpp).
#pragma once

// curl's type-checking wrapper of curl_easy_setopt (C only) would hide the call through the table.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <expected>

#include "error.hpp"
#include "system_libraries.hpp"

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
  F(curl_url)                         \
  F(curl_url_cleanup)                 \
  F(curl_url_get)                     \
  F(curl_url_set)                     \
  F(curl_url_strerror)

#define KESTROVA_LIBCRYPTO_FUNCTIONS(F) \
  F(EVP_DigestFinal_ex)                 \
  F(EVP_DigestInit_ex)                  \
  F(EVP_DigestUpdate)                   \
  F(EVP_MD_CTX_free)                    \
  F(EVP_MD_CTX_new)                     \
  F(EVP_sha256)

#define KESTROVA_LIBSODIUM_FUNCTIONS(F) \
  F(crypto_core_ed25519_is_valid_point) \
  F(crypto_sign_verify_detached)        \
  F(sodium_base642bin)                  \
  F(sodium_base64_encoded_len)          \
  F(sodium_bin2base64)                  \
  F(sodium_init)

namespace kestrova::self_update::netcrypto {

KESTROVA_LIBCURL_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)
KESTROVA_LIBCRYPTO_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)
KESTROVA_LIBSODIUM_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)

// Opens the three libraries by their sonames on the first call; every later call gives the same
// answer. Fails with the loader's reason (a missing library, a missing function) when one of them
// cannot be used; none of the functions above may be called then. Thread-safe.
std::expected<void, Error> open_net_crypto_libraries();

}  // namespace kestrova::self_update::netcrypto
