// One whole update from request to completed swap, for timing with hyperfine and /usr/bin/time:
//   self_update_update_once [--ca PEM_FILE] [--swap-trusts-download] URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX TARGET
//   self_update_update_once --idle     (the same process up to the first request, for the idle footprint)
// --ca: trust only that authority (for the test server's HTTPS) instead of the built-in ones.
// --swap-trusts-download: the swap's own digest pass is answered with the digest the download
// already checked, so that the figure shows an update whose swap takes the verified digest.
// With KESTROVA_BENCH_PHASES set, prints when the download was verified and when the swap ended, and
// the memory the process holds (Linux only).
#include <algorithm>
#include <array>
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
#include "hex.hpp"
#include "http_client.hpp"
#include "net_crypto.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "updater_settings.hpp"

namespace su = kestrova::self_update;
namespace netcrypto = kestrova::self_update::netcrypto;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A digest that takes no time: it answers with the digest it was given.
class KnownSha256 final : public netcrypto::Sha256 {
 public:
  explicit KnownSha256(std::array<std::uint8_t, 32> digest) : digest_(digest) {}
  void update(std::span<const std::byte>) override {}
  std::array<std::uint8_t, 32> finish() override { return digest_; }

 private:
  std::array<std::uint8_t, 32> digest_;
};

// The module, except that its digests are KnownSha256.
class KnownDigestNetCrypto final : public netcrypto::NetCrypto {
 public:
  KnownDigestNetCrypto(netcrypto::NetCrypto& module, std::array<std::uint8_t, 32> digest)
      : module_(module), digest_(digest) {}
  std::unique_ptr<netcrypto::Transfer> start_get(const netcrypto::GetRequest& request,
                                                 netcrypto::TransferListener& listener, std::string& error) override {
    return module_.start_get(request, listener, error);
  }
  netcrypto::UrlParts parse_url(std::string_view url) override { return module_.parse_url(url); }
  std::unique_ptr<netcrypto::Sha256> new_sha256() override { return std::make_unique<KnownSha256>(digest_); }
  bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> key) override {
    return module_.is_valid_ed25519_point(key);
  }
  bool verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::byte> message,
                      std::span<const std::uint8_t, 64> signature) override {
    return module_.verify_ed25519(key, message, signature);
  }
  std::optional<std::vector<std::byte>> base64_decode(std::string_view text) override {
    return module_.base64_decode(text);
  }
  std::string base64_encode(std::span<const std::byte> bytes) override { return module_.base64_encode(bytes); }

 private:
  netcrypto::NetCrypto& module_;
  std::array<std::uint8_t, 32> digest_;
};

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

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--ca PEM_FILE] [--swap-trusts-download] URL SHA256 SIGNATURE_HEX PUBLIC_KEY_HEX TARGET\n"
               "       %s --idle\n",
               program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  kestrova::runtime::Runtime runtime(2);
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "--idle") {
    const bool loaded = su::loaded_net_crypto().has_value();
    if (std::getenv("KESTROVA_BENCH_PHASES") != nullptr) {
      print_memory();
    }
    return loaded ? 0 : 1;
  }
  std::size_t next = 0;
  std::string ca_file;
  bool swap_trusts_download = false;
  for (; next < arguments.size() && arguments[next].starts_with("--"); ++next) {
    if (arguments[next] == "--ca" && next + 1 < arguments.size()) {
      ca_file = arguments[++next];
    } else if (arguments[next] == "--swap-trusts-download") {
      swap_trusts_download = true;
    } else {
      return usage(argv[0]);
    }
  }
  if (arguments.size() - next != 5) {
    return usage(argv[0]);
  }
  const std::string url(arguments[next]), sha256(arguments[next + 1]), signature(arguments[next + 2]);
  const std::string public_key(arguments[next + 3]), target(arguments[next + 4]);

  su::UpdaterSettings settings = su::default_updater_settings();
  if (!ca_file.empty()) {
    const auto pem = kestrova::text::read_file(ca_file);
    if (!pem) {
      std::fprintf(stderr, "%s: %s\n", ca_file.c_str(), pem.error().message.c_str());
      return 2;
    }
    settings.client.trusted_roots = [roots = std::make_shared<const std::string>(*pem)] { return roots; };
  }
  su::NetCryptoProvider swap_crypto = settings.client.net_crypto;
  std::unique_ptr<KnownDigestNetCrypto> known;
  if (swap_trusts_download) {
    const auto module = su::loaded_net_crypto();
    const auto digest = su::from_hex(sha256);
    if (!module || !digest || digest->size() != 32) {
      std::fprintf(stderr, "cannot answer the swap's digest\n");
      return 2;
    }
    std::array<std::uint8_t, 32> bytes{};
    std::copy(digest->begin(), digest->end(), bytes.begin());
    known = std::make_unique<KnownDigestNetCrypto>(**module, bytes);
    swap_crypto = [crypto = known.get()] { return std::expected<netcrypto::NetCrypto*, kestrova::Error>(crypto); };
  }
  const su::HttpClient client(settings.client);
  const su::ConsoleSink quiet = [](kestrova::platform::Stream, std::string_view) {};
  const su::DownloadContext download{.client = client, .signing_public_key = public_key, .console = quiet};
  std::mutex lock;
  const su::SwapContext swap{.files = kestrova::platform::real_file_system(),
                             .executable = std::filesystem::path(target),
                             .process_id = kestrova::platform::process_id(),
                             .lock = lock,
                             .console = quiet,
                             .net_crypto = swap_crypto};
  const su::UpdateMetadata record{"0.2.0", url, sha256, signature, false};
  const bool ok = runtime.block_on(update(download, swap, record));
  runtime.shutdown();
  return ok ? 0 : 1;
}
