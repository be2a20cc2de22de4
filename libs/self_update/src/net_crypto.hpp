// Access to the network and crypto module: loaded on the first call, then shared by the process.
#pragma once

#include <expected>

#include "error.hpp"
#include "net_crypto_module.hpp"

namespace kestrova::self_update {

// The module's NetCrypto, loading the module on the first call. Fails when the module or its
// libraries cannot be loaded; that answer then holds for the rest of the process.
std::expected<netcrypto::NetCrypto*, Error> net_crypto();

// True once net_crypto() has loaded the module (for tests of start-up cost).
bool net_crypto_loaded();

}  // namespace kestrova::self_update
