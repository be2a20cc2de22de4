#include "download.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <span>

#include "digest_and_signature.hpp"
#include "fetch_with_limit.hpp"
#include "http_status.hpp"
#include "text.hpp"
#include "text_rules.hpp"
#include "transport_rule.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::uint64_t MEGABYTE = 1024 * 1024;

// The download's words for a failed fetch.
Error describe(const FetchFailure& failure, std::uint64_t max_bytes) {
  const std::uint64_t megabytes = max_bytes / MEGABYTE;
  switch (failure.kind) {
    case FetchFailure::Kind::NotSent:
      return make_error("Failed to send update download request", failure.cause);
    case FetchFailure::Kind::HttpError:
      return make_error(fmt::format("Update server returned HTTP error: {}", status_text(failure.status)));
    case FetchFailure::Kind::DeclaredTooLarge:
      return make_error(fmt::format("Update payload exceeds maximum allowed limit ({} MB)", megabytes));
    case FetchFailure::Kind::TooLarge:
      return make_error(
          fmt::format("Update binary download exceeded {} MB safety threshold. Download aborted.", megabytes));
    case FetchFailure::Kind::BodyBroken:
      return make_error("Error reading response chunk", failure.cause);
  }
  return make_error("Error reading response chunk", failure.cause);
}

}  // namespace

asio::awaitable<std::expected<ByteBuffer, Error>> download_and_verify(DownloadContext context, UpdateMetadata record) {
  netcrypto::NetCrypto* const parser = context.client.url_parser();
  if (!transport_allowed(record.download_url, parser)) {
    co_return fail(fmt::format("Insecure download URL rejected. OTA updates must be downloaded over HTTPS: {}",
                               redact_password(record.download_url)));
  }
  context.console(platform::Stream::Out,
                  fmt::format("[OTA UPDATER] Securely downloading update binary v{} from {}", record.version_available,
                              redact_password(record.download_url)));

  const NetCryptoProvider& crypto = context.client.settings().net_crypto;
  auto digest = Sha256Hex::start(crypto);
  if (!digest) {
    co_return fail("Failed to send update download request", digest.error());
  }
  // The digest is computed as the bytes arrive, while the next ones are still on the way.
  ByteBuffer buffer(context.max_bytes);
  const auto fetched =
      co_await fetch_with_limit(context.client, co_await asio::this_coro::executor, record.download_url, buffer,
                                [&](std::span<const std::byte> part) { digest->update(part); });
  if (!fetched) {
    co_return std::unexpected(describe(fetched.error(), context.max_bytes));
  }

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
  const auto verified = verify_update_signature(crypto, context.signing_public_key,
                                                std::as_bytes(std::span(record.sha256)), *record.signature_hex);
  if (!verified) {
    co_return fail(
        "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. Possible "
        "supply-chain tampering detected.",
        verified.error());
  }
  context.console(platform::Stream::Out,
                  fmt::format("[OTA UPDATER] SHA-256 integrity verified successfully for v{} ({} bytes)",
                              record.version_available, buffer.size()));
  co_return buffer;
}

}  // namespace kestrova::self_update
