// The release format's crypto over the system's libraries: SHA-256 from libcrypto, Ed25519 and
// base64 from libsodium, URL parsing from libcurl's URL interface, each library opened by its
// soname on the first call.
#pragma once

#include <expected>

#include "kestrova/error/error.hpp"
#include "kestrova/release_format/crypto.hpp"

namespace kestrova::system_crypto {

// The process's one Crypto over the system's libraries. Fails with the loader's reason when one of
// them cannot be opened or lacks a function; that answer then holds for the rest of the process.
// Thread-safe.
std::expected<self_update::netcrypto::Crypto*, Error> loaded_crypto();

}  // namespace kestrova::system_crypto
