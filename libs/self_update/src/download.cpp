#include "download.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <memory>
#include <span>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "patch_download.hpp"
#include "kestrova/transport/fetch_with_limit.hpp"
#include "kestrova/transport/http_status.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/transport_rule.hpp"
#include "kestrova/text/text.hpp"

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
  auto patched = co_await download_by_patch(context, record);
  if (patched && *patched) {
    context.console(platform::Stream::Out,
                    fmt::format("[OTA UPDATER] SHA-256 integrity verified successfully for v{} ({} bytes)",
                                text::remote_text(record.version_available), (*patched)->bytes.size()));
    co_return VerifiedRelease(std::move((*patched)->bytes), std::move((*patched)->sha256), record.version_available,
                              nullptr);
  }
  if (!patched) {
    context.console(platform::Stream::Err, fmt::format("[OTA UPDATER] Patch not used: {}; downloading the full release",
                                                       text::remote_text(patched.error().message)));
  }
  context.console(platform::Stream::Out,
                  fmt::format("[OTA UPDATER] Securely downloading update binary v{} from {}",
                              text::remote_text(record.version_available),
                              text::remote_text(redact_password(record.download_url))));

  const NetCryptoProvider& crypto = context.client.settings().net_crypto;
  auto digest = Sha256Hex::start(crypto);
  if (!digest) {
    co_return fail("Failed to send update download request", digest.error());
  }
  // The digest is computed, and the body written ahead, as the bytes arrive, while the next ones
  // are still on the way. The file is made at the first byte, so that an answer without a body
  // never touches the disk; a file that cannot be made or written is dropped, and that is all.
  ByteBuffer buffer(context.max_bytes);
  std::unique_ptr<platform::UnnamedFile> written_ahead;
  bool write_ahead = context.write_ahead_files != nullptr && !context.write_ahead_directory.empty();
  const auto take_part = [&](std::span<const std::byte> part) {
    digest->update(part);
    if (!write_ahead) {
      return;
    }
    if (written_ahead == nullptr) {
      auto made = context.write_ahead_files->create_unnamed_file(context.write_ahead_directory);
      if (!made) {
        write_ahead = false;
        return;
      }
      written_ahead = std::move(*made);
    }
    if (!written_ahead->append(part)) {
      written_ahead.reset();
      write_ahead = false;
    }
  };
  const auto fetched = co_await fetch_with_limit(context.client, co_await asio::this_coro::executor,
                                                 record.download_url, buffer, take_part);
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
                              text::remote_text(record.version_available), buffer.size()));
  co_return VerifiedRelease(std::move(buffer), computed, record.version_available, std::move(written_ahead));
}

}  // namespace kestrova::self_update
