// The functions of libcrypto, libsodium and libcurl's URL interface that the crypto calls, under
// the libraries' own names in its namespace, reached through tables that open_crypto_libraries()
// fills (see kestrova/platform/system_library.hpp).
#pragma once

// curl's type-checking wrappers (C only) would hide the calls through the table.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <expected>

#include "kestrova/error/error.hpp"
#include "kestrova/platform/system_library.hpp"

#define KESTROVA_LIBCURL_URL_FUNCTIONS(F) \
  F(curl_free)                            \
  F(curl_url)                             \
  F(curl_url_cleanup)                     \
  F(curl_url_get)                         \
  F(curl_url_set)

#define KESTROVA_LIBCRYPTO_FUNCTIONS(F) \
  F(EVP_DigestFinal_ex)                 \
  F(EVP_DigestInit_ex)                  \
  F(EVP_DigestUpdate)                   \
  F(EVP_MD_CTX_free)                    \
  F(EVP_MD_CTX_new)                     \
  F(EVP_MD_fetch)                       \
  F(EVP_sha256)

#define KESTROVA_LIBSODIUM_FUNCTIONS(F) \
  F(crypto_core_ed25519_is_valid_point) \
  F(crypto_sign_verify_detached)        \
  F(sodium_base642bin)                  \
  F(sodium_base64_encoded_len)          \
  F(sodium_bin2base64)                  \
  F(sodium_init)

namespace kestrova::system_crypto {

KESTROVA_LIBCURL_URL_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)
KESTROVA_LIBCRYPTO_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)
KESTROVA_LIBSODIUM_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)

// Opens the three libraries by their sonames on the first call; every later call gives the same
// answer. Fails with the loader's reason (a missing library, a missing function) when one of them
// cannot be used; none of the functions above may be called then. Thread-safe.
std::expected<void, Error> open_crypto_libraries();

}  // namespace kestrova::system_crypto
