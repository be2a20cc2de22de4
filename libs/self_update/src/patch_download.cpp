/*
 * Rebuilds a release in memory from the installed executable and a patch fetched over the network;
 * the installed file is only read. The installed bytes are hashed first, because that digest
 * selects the patch entry. The chosen patch then passes in a fixed order through the address
 * check, download, its own digest, decoding, and the checks of the rebuilt release. An empty
 * optional means no patch applies, while an error says why one could not be used.
 */
#include "patch_download.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "kestrova/patch_codec/patch_codec.hpp"
#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/transport_rule.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/transport/fetch_with_limit.hpp"
#include "kestrova/transport/http_status.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::uint64_t MEGABYTE = 1024 * 1024;

// The patch download's words for a failed fetch.
Error describe(const FetchFailure& failure, std::uint64_t limit) {
  switch (failure.kind) {
    case FetchFailure::Kind::NotSent:
      return make_error("Failed to send patch download request", failure.cause);
    case FetchFailure::Kind::HttpError:
      return make_error(fmt::format("Patch server returned HTTP error: {}", status_text(failure.status)));
    // Both kinds get the same words: whether the length was declared too large or the body grew
    // too large, the limit shown is the one the caller applied.
    case FetchFailure::Kind::DeclaredTooLarge:
    case FetchFailure::Kind::TooLarge:
      return make_error(fmt::format("Patch download exceeded its {} bytes", limit));
    case FetchFailure::Kind::BodyBroken:
      return make_error("Error reading patch response chunk", failure.cause);
  }
  return make_error("Error reading patch response chunk", failure.cause);
}

// Both fields come from one read, so the digest that selects a patch describes the very bytes the
// patch is applied to.
struct Installed {
  ByteBuffer bytes;
  std::string sha256;
};

// The installed executable, whole, with its digest.
std::expected<Installed, Error> read_installed(const DownloadContext& context) {
  auto digest = Sha256Hex::start(context.client.settings().net_crypto);
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  ByteBuffer bytes(context.max_bytes);
  bool fits = true;
  auto read = context.installed_files->read_file(context.installed_executable, [&](std::span<const std::byte> chunk) {
    // Once a chunk is refused, the short circuit keeps later, smaller chunks out, which could
    // otherwise fit and leave a gap in the middle.
    fits = fits && bytes.append(chunk);
  });
  if (!read) {
    return fail(fmt::format("the installed file cannot be read: {}", read.error().message), std::move(read.error()));
  }
  if (!fits) {
    // Whole-number division: a limit of 209,715,200 bytes is shown as 200 MB.
    return fail(fmt::format("the installed file is larger than {} MB", context.max_bytes / MEGABYTE));
  }
  digest->update(bytes.bytes());
  return Installed{std::move(bytes), digest->finish()};
}

}  // namespace

// Both arguments are references used after suspension points, and `entry` points into
// `record.patches`, so the caller must keep both alive and unchanged until the coroutine ends.
asio::awaitable<std::expected<std::optional<PatchedRelease>, Error>> download_by_patch(const DownloadContext& context,
                                                                                       const UpdateMetadata& record) {
  if ((record.patches.empty() && record.ignored_patches.empty()) || context.installed_files == nullptr ||
      context.installed_executable.empty()) {
    co_return std::nullopt;
  }
  auto installed = read_installed(context);
  if (!installed) {
    co_return std::unexpected(std::move(installed.error()));
  }
  const auto ours = [&](std::string_view from_sha256) {
    return text::equal_ignoring_ascii_case(from_sha256, installed->sha256);
  };
  const auto entry = std::ranges::find_if(record.patches, [&](const PatchEntry& patch) { return ours(patch.from_sha256); });
  if (entry == record.patches.end()) {
    const auto meant = std::ranges::find_if(record.ignored_patches, [&](const IgnoredPatch& ignored) {
      return !ignored.from_sha256 || ours(*ignored.from_sha256);
    });
    if (meant != record.ignored_patches.end()) {
      co_return fail(fmt::format("the record's {}", meant->reason));
    }
    co_return std::nullopt;
  }

  const auto parser = context.client.url_parser();
  if (!parser) {
    co_return fail("Failed to send patch download request", parser.error());
  }
  // The check reads only `download_url`, so a temporary record carrying the patch's address puts
  // it under the same rule as a full download.
  if (auto address = check_release_address(UpdateMetadata{.download_url = entry->url}, *parser); !address) {
    co_return std::unexpected(std::move(address.error()));
  }
  context.console(platform::Stream::Out,
                  fmt::format("[OTA UPDATER] Securely downloading update binary v{} from {}",
                              text::remote_text(record.version_available),
                              text::remote_text(redact_password(entry->url))));
  const NetCryptoProvider& crypto = context.client.settings().net_crypto;
  auto patch_digest = Sha256Hex::start(crypto);
  if (!patch_digest) {
    co_return fail("Failed to send patch download request", patch_digest.error());
  }
  // The smaller bound wins: with a `max_bytes` of 1,000, a declared size of 300 gives 300, and one
  // of 5,000 gives 1,000. A body shorter than declared is left to the digest comparison.
  const std::uint64_t patch_limit = std::min(entry->size, context.max_bytes);
  ByteBuffer patch(static_cast<std::size_t>(patch_limit));
  const auto fetched = co_await fetch_with_limit(context.client, co_await asio::this_coro::executor, entry->url, patch,
                                                 [&](std::span<const std::byte> part) { patch_digest->update(part); });
  if (!fetched) {
    co_return std::unexpected(describe(fetched.error(), patch_limit));
  }
  const std::string patch_sha256 = patch_digest->finish();
  // Compared before decoding, so the decoder is given only bytes that match the record's entry.
  if (!text::equal_ignoring_ascii_case(patch_sha256, entry->sha256)) {
    co_return fail(fmt::format("Patch integrity mismatch! Expected SHA-256: {}, Computed: {}", entry->sha256,
                               patch_sha256));
  }

  const auto size = patch_codec::patched_size(patch.bytes(), context.max_bytes);
  if (!size) {
    co_return std::unexpected(std::move(size.error()));
  }
  ByteBuffer release(static_cast<std::size_t>(context.max_bytes));
  // The room must exist before `first()` below, which requires a span of at least that many bytes.
  if (!release.reserve_more(static_cast<std::size_t>(*size))) {
    co_return fail("the patch makes more than the release limit");
  }
  const std::span<std::byte> room = release.spare_capacity().first(static_cast<std::size_t>(*size));
  // Decodes straight into the reserved room, reading the installed bytes as it goes, so they may
  // be released only afterwards. The output counts as content only once committed, which must
  // precede the digest.
  if (auto applied = patch_codec::apply_patch(installed->bytes.bytes(), patch.bytes(), room); !applied) {
    co_return std::unexpected(std::move(applied.error()));
  }
  release.commit(room.size());
  installed->bytes = ByteBuffer();  // The base is done with: the swap need not hold it too.

  auto computed = sha256_hex(crypto, release.bytes());
  if (!computed) {
    co_return std::unexpected(std::move(computed.error()));
  }
  if (auto digest_matches = check_release_digest(*computed, record); !digest_matches) {
    co_return std::unexpected(std::move(digest_matches.error()));
  }
  // The signature covers the text of the record's `sha256`, not the release itself; it vouches for
  // these bytes only because the digest check before it has tied them to that text.
  if (auto signed_by_us = check_release_signature(crypto, context.signing_public_key, record); !signed_by_us) {
    co_return std::unexpected(std::move(signed_by_us.error()));
  }
  co_return PatchedRelease{std::move(release), std::move(*computed)};
}

}  // namespace kestrova::self_update
