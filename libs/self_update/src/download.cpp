#include "download.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <vector>

#include "digest_and_signature.hpp"
#include "http_status.hpp"
#include "net_crypto.hpp"
#include "text.hpp"
#include "text_rules.hpp"
#include "transport_rule.hpp"
#include "version.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::uint64_t MAX_UPDATE_MEGABYTES = MAX_UPDATE_BYTES / (1024 * 1024);

}  // namespace

asio::awaitable<std::expected<ByteBuffer, Error>> download_and_verify(std::shared_ptr<OtaUpdater> updater,
                                                                      UpdateMetadata record) {
  updater->mark_attempted(record.version_available);
  if (!is_newer_version(updater->current_version, record.version_available)) {
    co_return fail(fmt::format("Available version '{}' is not newer than current '{}'", record.version_available,
                               updater->current_version));
  }

  const auto module = net_crypto();
  netcrypto::NetCrypto* parser = module ? *module : nullptr;
  if (!transport_allowed(record.download_url, parser)) {
    co_return fail(fmt::format("Insecure download URL rejected. OTA updates must be downloaded over HTTPS: {}",
                               redact_password(record.download_url, parser)));
  }
  updater->print(platform::Stream::Out,
                 fmt::format("[OTA UPDATER] Securely downloading update binary v{} from {}", record.version_available,
                             redact_password(record.download_url, parser)));

  auto digest = Sha256Hex::start();
  if (!digest) {
    co_return fail("Failed to send update download request", digest.error());
  }
  auto request = updater->client.get(co_await asio::this_coro::executor, record.download_url, MAX_UPDATE_BYTES);
  if (!request) {
    co_return fail("Failed to send update download request", request.error());
  }
  const auto head = co_await (*request)->head();
  if (!head) {
    co_return fail("Failed to send update download request", head.error());
  }
  if (head->status < 200 || head->status > 299) {
    co_return fail(fmt::format("Update server returned HTTP error: {}", status_text(head->status)));
  }
  if (head->declared_length && *head->declared_length > MAX_UPDATE_BYTES) {
    co_return fail(fmt::format("Update payload exceeds maximum allowed limit ({} MB)", MAX_UPDATE_MEGABYTES));
  }

  // The digest is computed as the bytes arrive, while the next ones are still on the way.
  ByteBuffer buffer(MAX_UPDATE_BYTES);
  std::vector<std::byte> chunk;
  for (;;) {
    const auto part = co_await (*request)->read_body(chunk);
    if (!part) {
      co_return fail("Error reading response chunk", part.error());
    }
    if (*part == BodyStatus::End) {
      break;
    }
    if (*part == BodyStatus::TooLarge || !buffer.append(chunk)) {
      co_return fail("Update binary download exceeded 150 MB safety threshold. Download aborted.");
    }
    digest->update(chunk);
  }
  request->reset();
  std::vector<std::byte>().swap(chunk);

  const std::string computed = digest->finish();
  if (!text::equal_ignoring_ascii_case(computed, trim_white_space(record.sha256))) {
    co_return fail(
        fmt::format("Cryptographic integrity mismatch! Expected SHA-256: {}, Computed: {}", record.sha256, computed));
  }
  if (!record.signature_hex) {
    co_return fail(fmt::format(
        "[OTA SECURITY] CRITICAL: Update v{} rejected \u2014 Ed25519 signature absent. All OTA binaries MUST carry a "
        "server-signed Ed25519 signature. Unsigned binary discarded.",
        record.version_available));
  }
  const auto verified = verify_update_signature(updater->settings().signing_public_key,
                                                std::as_bytes(std::span(record.sha256)), *record.signature_hex);
  if (!verified) {
    co_return fail(
        "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. Possible "
        "supply-chain tampering detected.",
        verified.error());
  }
  updater->print(platform::Stream::Out, fmt::format("[OTA UPDATER] SHA-256 integrity verified successfully for v{} ({} bytes)",
                                                    record.version_available, buffer.size()));
  co_return buffer;
}

}  // namespace kestrova::self_update
