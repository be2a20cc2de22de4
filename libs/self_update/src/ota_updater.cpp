#include "ota_updater.hpp"

#include <fmt/format.h>

#include <utility>

#include "binary_swap.hpp"
#include "download.hpp"
#include "release_feed.hpp"
#include "version.hpp"

namespace kestrova::self_update {

OtaUpdater::OtaUpdater(runtime::Runtime& runtime, UpdaterSettings settings)
    : current_version(CURRENT_VERSION), client(settings.client), runtime_(runtime), settings_(std::move(settings)) {}

std::shared_ptr<OtaUpdater> OtaUpdater::create(runtime::Runtime& runtime) {
  return create(runtime, default_updater_settings());
}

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
  const auto release = co_await download_and_verify(updater, record);
  if (!release) {
    updater->print(platform::Stream::Err, "[OTA UPDATER] Background download failed: " + release.error().message);
    co_return;
  }
  const auto swapped = apply_binary_swap(*updater, release->bytes(), record.sha256);
  if (!swapped) {
    updater->print(platform::Stream::Err, "[OTA UPDATER] Failed to apply binary swap: " + swapped.error().message);
  }
}

}  // namespace kestrova::self_update
