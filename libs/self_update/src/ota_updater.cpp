#include "ota_updater.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <utility>

#include "release_feed.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/release_format/version.hpp"

namespace kestrova::self_update {
namespace {

// Every line the updater prints may carry text from outside (a record's version or address, a
// server's or the JSON reader's words). Escaped at the sink, it stays one line of UTF-8 whatever
// that text holds; our own templates have nothing to escape, so they print as they stand.
UpdaterSettings with_console_safe_lines(UpdaterSettings settings) {
  settings.console = [sink = std::move(settings.console)](platform::Stream stream, std::string_view line) {
    sink(stream, text::console_safe(line));
  };
  return settings;
}

}  // namespace

OtaUpdater::OtaUpdater(runtime::Runtime& runtime, UpdaterSettings settings)
    : current_version(CURRENT_VERSION),
      runtime_(runtime),
      settings_(with_console_safe_lines(std::move(settings))),
      client_(settings_.client) {}

std::shared_ptr<OtaUpdater> OtaUpdater::create(runtime::Runtime& runtime, UpdaterSettings settings) {
  std::shared_ptr<OtaUpdater> updater(new OtaUpdater(runtime, std::move(settings)));
  if (!updater->settings_.feed_url.empty()) {
    runtime.spawn(check_releases(updater));
  }
  return updater;
}

bool OtaUpdater::mark_attempted(const std::string& version) {
  const std::lock_guard lock(attempted_mutex_);
  return attempted_versions_.insert(version).second;
}

bool OtaUpdater::was_attempted(std::string_view version) const {
  const std::lock_guard lock(attempted_mutex_);
  return attempted_versions_.contains(version);
}

DownloadContext OtaUpdater::download_context() const {
  const auto executable = settings_.executable_path();
  return DownloadContext{.client = client_,
                         .signing_public_key = settings_.signing_public_key,
                         .console = settings_.console,
                         .write_ahead_files = settings_.file_system,
                         .write_ahead_directory = executable ? executable->parent_path() : std::filesystem::path(),
                         .installed_files = settings_.file_system,
                         .installed_executable = executable ? *executable : std::filesystem::path()};
}

SwapContext OtaUpdater::swap_context() {
  return SwapContext{.files = *settings_.file_system,
                     .executable = settings_.executable_path(),
                     .process_id = settings_.process_id(),
                     .lock = swap_mutex_,
                     .console = settings_.console,
                     .net_crypto = settings_.client.net_crypto};
}

void offer_update(std::shared_ptr<OtaUpdater> updater, UpdateMetadata record) {
  if (!is_newer_version(updater->current_version, record.version_available)) {
    return;
  }
  if (!updater->mark_attempted(record.version_available)) {
    return;
  }
  updater->print(platform::Stream::Out,
                 fmt::format("[OTA UPDATER] New version available: v{} (Current: v{}) | Mandatory: {}",
                             record.version_available, updater->current_version, record.mandatory));
  runtime::Runtime& runtime = updater->runtime();
  runtime.spawn(run_update_task(std::move(updater), std::move(record)));
}

asio::awaitable<void> run_update_task(std::shared_ptr<OtaUpdater> updater, UpdateMetadata record) {
  // Also for a caller that did not go through offer_update: a version is tried at most once.
  updater->mark_attempted(record.version_available);
  if (!is_newer_version(updater->current_version, record.version_available)) {
    updater->print(platform::Stream::Err,
                   fmt::format("[OTA UPDATER] Background download failed: Available version '{}' is not newer than "
                               "current '{}'",
                               record.version_available, updater->current_version));
    co_return;
  }
  const auto release = co_await download_and_verify(updater->download_context(), record);
  if (!release) {
    updater->print(platform::Stream::Err, "[OTA UPDATER] Background download failed: " + release.error().message);
    co_return;
  }
  const auto swapped = apply_binary_swap(updater->swap_context(), *release, record.sha256);
  if (!swapped) {
    updater->print(platform::Stream::Err, "[OTA UPDATER] Failed to apply binary swap: " + swapped.error().message);
  }
}

asio::awaitable<void> check_releases(std::shared_ptr<OtaUpdater> updater) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto found = co_await fetch_release_feed(updater->client(), updater->settings().feed_url,
                                             updater->settings().signing_public_key);
    if (!found) {
      updater->print(platform::Stream::Err, "[OTA UPDATER] Update check failed: " + found.error().message);
    } else if (*found) {
      offer_update(updater, std::move(**found));
    }
    timer.expires_after(updater->settings().check_interval);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace kestrova::self_update
