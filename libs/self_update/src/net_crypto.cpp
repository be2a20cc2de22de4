#include "net_crypto.hpp"

#include <atomic>

#include "platform.hpp"

namespace kestrova::self_update {
namespace {

std::atomic<bool> loaded{false};

std::expected<netcrypto::NetCrypto*, Error> load() {
  const auto module = platform::Module::load(netcrypto::MODULE_FILE_NAME);
  if (!module) {
    return fail("Failed to load the network and crypto module", module.error());
  }
  void* symbol = module->symbol(netcrypto::FACTORY_SYMBOL);
  if (symbol == nullptr) {
    return fail("The network and crypto module has no entry point");
  }
  // A data pointer to a function pointer: what dlsym hands out for a function.
  const auto factory = reinterpret_cast<netcrypto::Factory>(symbol);
  loaded.store(true);
  return factory();
}

}  // namespace

std::expected<netcrypto::NetCrypto*, Error> loaded_net_crypto() {
  static const std::expected<netcrypto::NetCrypto*, Error> instance = load();
  return instance;
}

bool net_crypto_loaded() { return loaded.load(); }

}  // namespace kestrova::self_update
