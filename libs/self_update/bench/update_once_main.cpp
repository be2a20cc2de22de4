// One whole update from request to completed swap, for timing with hyperfine and /usr/bin/time:
//   self_update_update_once [--ca PEM_FILE] [--warm FEED_URL] [--no-write-ahead]
//                           URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX TARGET
//   self_update_update_once [--ca PEM_FILE] [--warm FEED_URL] --idle PUBLIC_KEY_HEX
// --idle: the same process up to the download, for the idle footprint.
// --ca: trust only that authority (for the test server's HTTPS) instead of the built-in ones.
// --warm: first check the signed release feed at FEED_URL with the same client, as `serve` does
// before every download, so that what the update adds can be told from what the check already
// costs (the network libraries' pages, the first TLS set-up, the signature check's code).
// --no-write-ahead: the body is not written beside the target while it arrives; the swap writes
// the release itself, for comparison.
// With KESTROVA_BENCH_PHASES set, prints when the download was verified and when the swap ended, and
// the memory the process holds (Linux only).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "binary_swap.hpp"
#include "download.hpp"
#include "kestrova/transport/http_client.hpp"
#include "kestrova/transport/net_crypto.hpp"
#include "kestrova/platform/platform.hpp"
#include "release_feed.hpp"
#include "kestrova/runtime/runtime.hpp"
#include "kestrova/text/text.hpp"
#include "updater_settings.hpp"

namespace su = kestrova::self_update;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak and current resident memory, from the system's own account of it.
void print_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM") || line.starts_with("RssAnon") || line.starts_with("RssFile")) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
}

asio::awaitable<bool> update(const su::DownloadContext& download, const su::SwapContext& swap,
                             su::UpdateMetadata record) {
  const auto start = std::chrono::steady_clock::now();
  const auto release = co_await su::download_and_verify(download, record);
  if (!release) {
    std::fprintf(stderr, "download failed: %s\n", release.error().message.c_str());
    co_return false;
  }
  const double downloaded = seconds_since(start);
  const auto swapped = su::apply_binary_swap(swap, *release, record.sha256);
  if (std::getenv("KESTROVA_BENCH_PHASES") != nullptr) {
    std::fprintf(stderr, "downloaded and verified %.3f s, swapped %.3f s\n", downloaded, seconds_since(start));
    print_memory();
  }
  if (!swapped) {
    std::fprintf(stderr, "swap failed: %s\n", swapped.error().message.c_str());
  }
  co_return swapped.has_value();
}

// The release check that comes before every download: the feed fetched, its signature checked.
asio::awaitable<bool> check_feed(const su::HttpClient& client, std::string url, std::string public_key) {
  const auto found = co_await su::fetch_release_feed(client, std::move(url), std::move(public_key));
  if (!found) {
    std::fprintf(stderr, "the release check failed: %s\n", found.error().message.c_str());
  }
  co_return found.has_value();
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--ca PEM_FILE] [--warm FEED_URL] [--no-write-ahead] URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX "
               "TARGET\n"
               "       %s [--ca PEM_FILE] [--warm FEED_URL] --idle PUBLIC_KEY_HEX\n",
               program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  kestrova::runtime::Runtime runtime(2);
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  std::size_t next = 0;
  std::string ca_file, warm_url;
  bool idle = false;
  bool write_ahead = true;
  for (; next < arguments.size() && arguments[next].starts_with("--"); ++next) {
    if (arguments[next] == "--ca" && next + 1 < arguments.size()) {
      ca_file = arguments[++next];
    } else if (arguments[next] == "--warm" && next + 1 < arguments.size()) {
      warm_url = arguments[++next];
    } else if (arguments[next] == "--idle") {
      idle = true;
    } else if (arguments[next] == "--no-write-ahead") {
      write_ahead = false;
    } else {
      return usage(argv[0]);
    }
  }
  if (arguments.size() - next != (idle ? 1 : 5)) {
    return usage(argv[0]);
  }
  const std::string public_key(arguments[idle ? next : next + 3]);
  su::UpdaterSettings settings = su::default_updater_settings();
  if (!ca_file.empty()) {
    const auto pem = kestrova::text::read_file(ca_file);
    if (!pem) {
      std::fprintf(stderr, "%s: %s\n", ca_file.c_str(), pem.error().message.c_str());
      return 2;
    }
    settings.client.trusted_roots = [roots = std::make_shared<const std::string>(*pem)] { return roots; };
  }
  const su::HttpClient client(settings.client);
  if (!warm_url.empty() && !runtime.block_on(check_feed(client, warm_url, public_key))) {
    return 1;
  }
  if (idle) {
    const bool loaded = su::loaded_net_crypto().has_value();
    if (std::getenv("KESTROVA_BENCH_PHASES") != nullptr) {
      print_memory();
    }
    runtime.shutdown();
    return loaded ? 0 : 1;
  }
  const std::string url(arguments[next]), sha256(arguments[next + 1]), signature(arguments[next + 2]);
  const std::string target(arguments[next + 4]);

  const su::ConsoleSink quiet = [](kestrova::platform::Stream, std::string_view) {};
  const std::filesystem::path target_path(target);
  const su::DownloadContext download{
      .client = client,
      .signing_public_key = public_key,
      .console = quiet,
      .write_ahead_files = write_ahead ? &kestrova::platform::real_file_system() : nullptr,
      .write_ahead_directory = target_path.parent_path()};
  std::mutex lock;
  const su::SwapContext swap{.files = kestrova::platform::real_file_system(),
                             .executable = target_path,
                             .process_id = kestrova::platform::process_id(),
                             .lock = lock,
                             .console = quiet,
                             .net_crypto = settings.client.net_crypto};
  const su::UpdateMetadata record{
      .version_available = "0.2.0", .download_url = url, .sha256 = sha256, .signature_hex = signature};
  const bool ok = runtime.block_on(update(download, swap, record));
  runtime.shutdown();
  return ok ? 0 : 1;
}
