// Access to the network and crypto interface: its libraries are opened on the first call, then
// shared by the process.
#pragma once

#include <expected>
#include <functional>

#include "error.hpp"
#include "net_crypto_module.hpp"

namespace kestrova::self_update {

// Where a client, a digest or a signature check gets its network and crypto interface from:
// loaded_net_crypto in the product, a fake in tests. Called each time the interface is needed.
using NetCryptoProvider = std::function<std::expected<netcrypto::NetCrypto*, Error>()>;

// The system's NetCrypto, opening libcurl, libcrypto and libsodium by their sonames on the first
// call. Fails with the loader's reason when one of them cannot be opened or lacks a function; that
// answer then holds for the rest of the process.
std::expected<netcrypto::NetCrypto*, Error> loaded_net_crypto();

// True once loaded_net_crypto() has opened the libraries (for tests of start-up cost).
bool net_crypto_loaded();

}  // namespace kestrova::self_update
