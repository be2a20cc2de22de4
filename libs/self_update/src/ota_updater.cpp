#include "ota_updater.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/release_format/rollout.hpp"
#include "release_feed.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/release_format/version.hpp"

namespace kestrova::self_update {
namespace {

// Every line the updater prints may carry text from outside (a record's version or address, a
// server's or the JSON reader's words). Each such piece is escaped and cut where it goes into the
// line (text::remote_text); escaped once more at the sink, as a whole, the line stays one line of
// UTF-8 whatever a piece that was missed holds. Our own templates have nothing to escape, and what
// remote_text made comes through unchanged, so they print as they stand.
UpdaterSettings with_console_safe_lines(UpdaterSettings settings) {
  settings.console = [sink = std::move(settings.console)](platform::Stream stream, std::string_view line) {
    sink(stream, text::console_safe(line));
  };
  return settings;
}

// Every request says who asks: "kestrova-voicebot/<version> (<os>; x86_64)", so that a publisher
// sees which versions still check.
UpdaterSettings with_user_agent(UpdaterSettings settings) {
  if (settings.client.user_agent.empty()) {
    settings.client.user_agent = fmt::format("kestrova-voicebot/{} ({}; x86_64)", CURRENT_VERSION, platform::os_name());
  }
  return settings;
}

}  // namespace

OtaUpdater::OtaUpdater(runtime::Runtime& runtime, UpdaterSettings settings)
    : current_version(CURRENT_VERSION),
      runtime_(runtime),
      settings_(with_user_agent(with_console_safe_lines(std::move(settings)))),
      client_(settings_.client) {}

std::shared_ptr<OtaUpdater> OtaUpdater::create(runtime::Runtime& runtime, UpdaterSettings settings) {
  return std::shared_ptr<OtaUpdater>(new OtaUpdater(runtime, std::move(settings)));
}

void OtaUpdater::start_release_checks(const std::shared_ptr<OtaUpdater>& updater) {
  if (!updater->settings_.feed_url.empty()) {
    updater->runtime_.spawn(check_releases(updater));
  }
}

bool OtaUpdater::mark_attempted(const std::string& version) {
  const std::lock_guard lock(attempted_mutex_);
  return attempted_versions_.insert(version).second;
}

bool OtaUpdater::was_attempted(std::string_view version) const {
  const std::lock_guard lock(attempted_mutex_);
  return attempted_versions_.contains(version);
}

namespace {

// Runs the queued update tasks one after the other until none is left.
asio::awaitable<void> run_queued_updates(std::shared_ptr<OtaUpdater> updater, UpdateMetadata first) {
  std::optional<UpdateMetadata> next = std::move(first);
  while (next) {
    co_await run_update_task(updater, std::move(*next));
    next = updater->next_queued_update();
  }
}

}  // namespace

void OtaUpdater::queue_update_task(const std::shared_ptr<OtaUpdater>& updater, UpdateMetadata record) {
  {
    const std::lock_guard lock(updater->queue_mutex_);
    if (updater->update_task_running_) {
      updater->queued_updates_.push_back(std::move(record));
      return;
    }
    updater->update_task_running_ = true;
  }
  updater->runtime_.spawn(run_queued_updates(updater, std::move(record)));
}

std::optional<UpdateMetadata> OtaUpdater::next_queued_update() {
  const std::lock_guard lock(queue_mutex_);
  if (queued_updates_.empty()) {
    update_task_running_ = false;
    return std::nullopt;
  }
  UpdateMetadata next = std::move(queued_updates_.front());
  queued_updates_.pop_front();
  return next;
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
                     .net_crypto = settings_.client.net_crypto,
                     .stop = runtime_.stopping()};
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
                             text::remote_text(record.version_available), updater->current_version, record.mandatory));
  OtaUpdater::queue_update_task(updater, std::move(record));
}

asio::awaitable<void> run_update_task(std::shared_ptr<OtaUpdater> updater, UpdateMetadata record) {
  // Also for a caller that did not go through offer_update: a version is tried at most once.
  updater->mark_attempted(record.version_available);
  if (!is_newer_version(updater->current_version, record.version_available)) {
    updater->print(platform::Stream::Err,
                   fmt::format("[OTA UPDATER] Background download failed: Available version '{}' is not newer than "
                               "current '{}'",
                               text::remote_text(record.version_available), updater->current_version));
    co_return;
  }
  // A swap bound to fail (no writable folder, say) fails now, before the whole release is fetched.
  if (auto can_start = check_swap_can_start(updater->swap_context()); !can_start) {
    updater->print(platform::Stream::Err, "[OTA UPDATER] Failed to apply binary swap: " + can_start.error().message);
    co_return;
  }
  const auto release = co_await download_and_verify(updater->download_context(), record);
  if (!release) {
    updater->print(platform::Stream::Err, "[OTA UPDATER] Background download failed: " + release.error().message);
    co_return;
  }
  const auto swapped = apply_binary_swap(updater->swap_context(), *release, record.sha256);
  // Given up at shutdown while waiting for another process's swap: the task ends as one dropped
  // while it waits on the network, saying nothing, the files as they were.
  if (!swapped && swapped.error().cause && platform::is_cancelled(*swapped.error().cause)) {
    co_return;
  }
  if (!swapped) {
    updater->print(platform::Stream::Err, "[OTA UPDATER] Failed to apply binary swap: " + swapped.error().message);
  }
}

double OtaUpdater::rollout_place() {
  const std::lock_guard lock(rollout_mutex_);
  if (!rollout_place_) {
    const auto executable = settings_.executable_path();
    const std::string input =
        self_update::rollout_place_input(settings_.machine_id(), executable ? text::path_text(*executable) : "");
    const auto digest = sha256_hex(settings_.client.net_crypto, std::as_bytes(std::span(input)));
    const std::optional<double> place = digest ? self_update::rollout_place(*digest) : std::nullopt;
    // Without a digest (the crypto library failed), the last place: offered once the rollout is over.
    rollout_place_ = place.value_or(std::nextafter(1.0, 0.0));
  }
  return *rollout_place_;
}

std::chrono::milliseconds check_delay(std::chrono::milliseconds interval, std::chrono::milliseconds first_spread,
                                      bool first, double unit) {
  using Ms = std::chrono::duration<double, std::milli>;
  const Ms delay = first ? Ms(std::min(interval / 10, first_spread)) * unit : Ms(interval) * (0.9 + 0.2 * unit);
  return std::chrono::round<std::chrono::milliseconds>(delay);
}

asio::awaitable<void> check_releases(std::shared_ptr<OtaUpdater> updater) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::mt19937_64 random(platform::random_seed());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The highest sequence of a feed taken in this process: an older feed, still signed and not yet
  // expired, replayed to bring back a release the publisher has withdrawn, is refused.
  std::optional<std::uint64_t> highest_sequence;
  FeedCache cache;  // The last feed taken: later checks ask only whether it changed.
  for (bool first = true;; first = false) {
    timer.expires_after(check_delay(updater->settings().check_interval, updater->settings().first_check_spread,
                                    first, unit(random)));
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto found = co_await fetch_release_feed(updater->client(), updater->settings().feed_url,
                                             updater->settings().signing_public_key, &cache);
    if (!found) {
      updater->print(platform::Stream::Err, "[OTA UPDATER] Update check failed: " + found.error().message);
    } else if (highest_sequence && found->sequence < *highest_sequence) {
      updater->print(platform::Stream::Err,
                     fmt::format("[OTA UPDATER] Update check failed: release feed sequence {} is older than {} "
                                 "already seen",
                                 found->sequence, *highest_sequence));
    } else {
      highest_sequence = found->sequence;
      // A staged release is offered from this install's day of its rollout on; until then the
      // check says nothing, and the next one looks again.
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      if (found->update &&
          (!found->update->rollout || rollout_reached(*found->update->rollout, updater->rollout_place(), now))) {
        offer_update(updater, std::move(*found->update));
      }
    }
  }
}

}  // namespace kestrova::self_update
