/*
 * Opens the libraries on first use and keeps the outcome, success or failure, for later callers.
 */
#include "net_crypto.hpp"

#include <atomic>

#include "net_crypto_libraries.hpp"

namespace kestrova::self_update {
namespace {

std::atomic<bool> loaded{false};

std::expected<netcrypto::NetCrypto*, Error> load() {
  const auto opened = netcrypto::open_net_crypto_libraries();
  if (!opened) {
    return std::unexpected(opened.error());
  }
  loaded.store(true);
  return &netcrypto::system_net_crypto();
}

}  // namespace

std::expected<netcrypto::NetCrypto*, Error> loaded_net_crypto() {
  // Initialisation of a static local is thread-safe, so concurrent first callers wait for one
  // load() and share its result.
  static const std::expected<netcrypto::NetCrypto*, Error> instance = load();
  return instance;
}

bool net_crypto_loaded() { return loaded.load(); }

}  // namespace kestrova::self_update
