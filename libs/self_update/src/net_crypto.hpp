// Access to the network and crypto module: loaded on the first call, then shared by the process.
#pragma once

#include <expected>
#include <functional>

#include "error.hpp"
#include "net_crypto_module.hpp"

namespace kestrova::self_update {

// Where a client, a digest or a signature check gets its network and crypto interface from:
// loaded_net_crypto in the product, a fake in tests. Called each time the interface is needed.
using NetCryptoProvider = std::function<std::expected<netcrypto::NetCrypto*, Error>()>;

// The module's NetCrypto, loading the module on the first call. Fails when the module or its
// libraries cannot be loaded; that answer then holds for the rest of the process.
std::expected<netcrypto::NetCrypto*, Error> loaded_net_crypto();

// True once loaded_net_crypto() has loaded the module (for tests of start-up cost).
bool net_crypto_loaded();

}  // namespace kestrova::self_update
