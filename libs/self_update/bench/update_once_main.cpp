// One whole update from request to completed swap, for timing with hyperfine and /usr/bin/time:
//   self_update_update_once URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX TARGET_FILE
//   self_update_update_once --idle     (the same process up to the first request, for the idle footprint)
#include <cstdio>
#include <string>

#include "binary_swap.hpp"
#include "download.hpp"
#include "net_crypto.hpp"
#include "ota_updater.hpp"

namespace su = kestrova::self_update;

namespace {

asio::awaitable<bool> update(std::shared_ptr<su::OtaUpdater> updater, su::UpdateMetadata record) {
  const auto release = co_await su::download_and_verify(updater, record);
  if (!release) {
    std::fprintf(stderr, "download failed: %s\n", release.error().message.c_str());
    co_return false;
  }
  const auto swapped = su::apply_binary_swap(*updater, release->bytes(), record.sha256);
  if (!swapped) {
    std::fprintf(stderr, "swap failed: %s\n", swapped.error().message.c_str());
  }
  co_return swapped.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  kestrova::runtime::Runtime runtime(2);
  if (argc == 2 && std::string(argv[1]) == "--idle") {
    return su::net_crypto().has_value() ? 0 : 1;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX TARGET_FILE | --idle\n", argv[0]);
    return 2;
  }
  su::UpdaterSettings settings = su::default_updater_settings();
  settings.signing_public_key = argv[4];
  const std::filesystem::path target = argv[5];
  settings.executable_path = [target] { return std::expected<std::filesystem::path, kestrova::Error>(target); };
  settings.console = [](kestrova::platform::Stream, std::string_view) {};
  auto updater = su::OtaUpdater::create(runtime, std::move(settings));
  const bool ok = runtime.block_on(update(updater, su::UpdateMetadata{"0.2.0", argv[1], argv[2], argv[3], false}));
  runtime.shutdown();
  return ok ? 0 : 1;
}
