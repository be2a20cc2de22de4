// One whole update from request to completed swap, for timing with hyperfine and /usr/bin/time:
//   self_update_update_once URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX TARGET_FILE
//   self_update_update_once --idle     (the same process up to the first request, for the idle footprint)
#include <cstdio>
#include <mutex>
#include <string>

#include "binary_swap.hpp"
#include "download.hpp"
#include "http_client.hpp"
#include "net_crypto.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "updater_settings.hpp"

namespace su = kestrova::self_update;

namespace {

asio::awaitable<bool> update(const su::DownloadContext& download, const su::SwapContext& swap,
                             su::UpdateMetadata record) {
  const auto release = co_await su::download_and_verify(download, record);
  if (!release) {
    std::fprintf(stderr, "download failed: %s\n", release.error().message.c_str());
    co_return false;
  }
  const auto swapped = su::apply_binary_swap(swap, *release, record.sha256);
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
    return su::loaded_net_crypto().has_value() ? 0 : 1;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX TARGET_FILE | --idle\n", argv[0]);
    return 2;
  }
  const su::UpdaterSettings settings = su::default_updater_settings();
  const su::HttpClient client(settings.client);
  const su::ConsoleSink quiet = [](kestrova::platform::Stream, std::string_view) {};
  const su::DownloadContext download{.client = client, .signing_public_key = argv[4], .console = quiet};
  std::mutex lock;
  const su::SwapContext swap{.files = kestrova::platform::real_file_system(),
                             .executable = std::filesystem::path(argv[5]),
                             .process_id = kestrova::platform::process_id(),
                             .lock = lock,
                             .console = quiet,
                             .net_crypto = settings.client.net_crypto};
  const su::UpdateMetadata record{"0.2.0", argv[1], argv[2], argv[3], false};
  const bool ok = runtime.block_on(update(download, swap, record));
  runtime.shutdown();
  return ok ? 0 : 1;
}
