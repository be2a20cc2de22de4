#include "download.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <span>

#include "digest_and_signature.hpp"
#include "fetch_with_limit.hpp"
#include "http_status.hpp"
#include "release_checks.hpp"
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
    case FetchFailure::Kind::DeclaredTooLarge:  // The size check's own words: any length past the limit.
      return check_release_size(max_bytes + 1, max_bytes).error();
    case FetchFailure::Kind::TooLarge:
      return make_error(
          fmt::format("Update binary download exceeded {} MB safety threshold. Download aborted.", megabytes));
    case FetchFailure::Kind::BodyBroken:
      return make_error("Error reading response chunk", failure.cause);
  }
  return make_error("Error reading response chunk", failure.cause);
}

}  // namespace

asio::awaitable<std::expected<VerifiedRelease, Error>> download_and_verify(DownloadContext context, UpdateMetadata record) {
  const auto found_parser = context.client.url_parser();
  if (!found_parser) {
    co_return fail("Failed to send update download request", found_parser.error());
  }
  if (auto address = check_release_address(record, *found_parser); !address) {
    co_return std::unexpected(std::move(address.error()));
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
  if (auto digest_matches = check_release_digest(computed, record); !digest_matches) {
    co_return std::unexpected(std::move(digest_matches.error()));
  }
  if (auto signed_by_us = check_release_signature(crypto, context.signing_public_key, record); !signed_by_us) {
    co_return std::unexpected(std::move(signed_by_us.error()));
  }
  context.console(platform::Stream::Out,
                  fmt::format("[OTA UPDATER] SHA-256 integrity verified successfully for v{} ({} bytes)",
                              record.version_available, buffer.size()));
  co_return VerifiedRelease(std::move(buffer), computed);
}

}  // namespace kestrova::self_update
