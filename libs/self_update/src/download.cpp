#include "download.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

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

// Computes the digest of each part on a thread of its own while the task writes the same part
// ahead, then gives the part back: its view is valid only until the next part is read. The two
// take about as long each (for 150 MiB here: SHA-256 90 ms, writing to the file and sending it
// on to the disk 80), and one after the other they were what the download waited for.
class DigestBeside {
 public:
  explicit DigestBeside(Sha256Hex& digest) : digest_(digest), thread_([this] { run(); }) {}
  ~DigestBeside() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  DigestBeside(const DigestBeside&) = delete;
  DigestBeside& operator=(const DigestBeside&) = delete;

  // Starts on `part`; end() must come before the next begin().
  void begin(std::span<const std::byte> part) {
    {
      const std::lock_guard lock(mutex_);
      part_ = part;
      pending_ = true;
    }
    changed_.notify_all();
  }
  // Returns once the part begun last is in the digest.
  void end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || stopping_; });
      if (!pending_) {
        return;
      }
      const std::span<const std::byte> part = part_;
      lock.unlock();
      digest_.update(part);
      lock.lock();
      pending_ = false;
      changed_.notify_all();
    }
  }

  Sha256Hex& digest_;
  std::mutex mutex_;  // Guards the three below.
  std::condition_variable changed_;
  std::span<const std::byte> part_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // Last: it starts once the rest is there.
};

// A digest thread when it can be had: without one, the task computes the digest itself.
std::unique_ptr<DigestBeside> digest_beside(Sha256Hex& digest) {
  try {
    return std::make_unique<DigestBeside>(digest);
  } catch (const std::system_error&) {
    return nullptr;
  }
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
  const std::unique_ptr<DigestBeside> beside = write_ahead ? digest_beside(*digest) : nullptr;
  const auto write_part = [&](std::span<const std::byte> part) {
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
  const auto take_part = [&](std::span<const std::byte> part) {
    if (beside == nullptr) {
      digest->update(part);
      write_part(part);
      return;
    }
    beside->begin(part);
    write_part(part);
    beside->end();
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
