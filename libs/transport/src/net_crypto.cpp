#include "kestrova/transport/net_crypto.hpp"

#include <atomic>

#include "curl_library.hpp"
#include "curl_transfer.hpp"
#include "kestrova/system_crypto/system_crypto.hpp"

namespace kestrova::self_update {
namespace {

std::atomic<bool> loaded{false};

std::expected<netcrypto::NetCrypto*, Error> load() {
  const auto crypto = system_crypto::loaded_crypto();
  if (!crypto) {
    return std::unexpected(crypto.error());
  }
  if (auto opened = netcrypto::open_curl_library(); !opened) {
    return std::unexpected(opened.error());
  }
  loaded.store(true);
  return &netcrypto::system_net_crypto(**crypto);
}

}  // namespace

std::expected<netcrypto::NetCrypto*, Error> loaded_net_crypto() {
  static const std::expected<netcrypto::NetCrypto*, Error> instance = load();
  return instance;
}

bool net_crypto_loaded() { return loaded.load(); }

}  // namespace kestrova::self_update
