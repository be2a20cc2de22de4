// The process's one self-updater: its settings, the set of attempted versions, the offer step that
// announces a newer release once per version, and the tasks that check the feed and run the update
// steps (download, swap) with what each of them needs.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "binary_swap.hpp"
#include "download.hpp"
#include "kestrova/transport/http_client.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/runtime/runtime.hpp"
#include "kestrova/release_format/update_metadata.hpp"
#include "updater_settings.hpp"

namespace kestrova::self_update {

class OtaUpdater {
 public:
  // Creates the updater. Cheap: loads nothing and starts nothing.
  static std::shared_ptr<OtaUpdater> create(runtime::Runtime& runtime, UpdaterSettings settings);
  // Starts the release checks in the background (check_releases) when the settings name a feed;
  // without one, nothing.
  static void start_release_checks(const std::shared_ptr<OtaUpdater>& updater);

  OtaUpdater(const OtaUpdater&) = delete;
  OtaUpdater& operator=(const OtaUpdater&) = delete;

  const std::string current_version;

  // Adds `version`, exactly as given, to the attempted versions; true when it was not there yet.
  bool mark_attempted(const std::string& version);
  bool was_attempted(std::string_view version) const;

  const UpdaterSettings& settings() const { return settings_; }
  const HttpClient& client() const { return client_; }
  runtime::Runtime& runtime() const { return runtime_; }
  void print(platform::Stream stream, std::string_view line) const { settings_.console(stream, line); }

  // Runs the update task of `record` after those offered before it: one task at a time, each to its
  // end, so that two downloads never overlap and the later offer's swap sees what the earlier one
  // installed. Never waits.
  static void queue_update_task(const std::shared_ptr<OtaUpdater>& updater, UpdateMetadata record);
  // The next queued record, taken off the queue; with none, the running task's end is noted.
  std::optional<UpdateMetadata> next_queued_update();

  // This install's place in [0, 1) in a staged rollout (rollout.hpp), from the machine id and the
  // executable's path; computed once.
  double rollout_place();

  // What the steps are given. Both refer to this updater, which must outlive their use.
  DownloadContext download_context() const;
  SwapContext swap_context();

 private:
  OtaUpdater(runtime::Runtime& runtime, UpdaterSettings settings);

  runtime::Runtime& runtime_;
  const UpdaterSettings settings_;
  const HttpClient client_;
  mutable std::mutex attempted_mutex_;
  std::set<std::string, std::less<>> attempted_versions_;
  std::mutex swap_mutex_;
  std::mutex queue_mutex_;
  std::deque<UpdateMetadata> queued_updates_;  // Offered, waiting for the running task to end.
  bool update_task_running_ = false;
  std::mutex rollout_mutex_;
  std::optional<double> rollout_place_;
};

// Announces `record` and queues its update task (queue_update_task), if it is newer than the
// running version and its version was never attempted in this process. Never waits.
void offer_update(std::shared_ptr<OtaUpdater> updater, UpdateMetadata record);

// The background task of one release: marks its version attempted and, if it is newer, downloads
// and verifies it, then swaps it in; prints the outcome.
asio::awaitable<void> run_update_task(std::shared_ptr<OtaUpdater> updater, UpdateMetadata record);

// How long to wait before a check, for a random `unit` in [0, 1): before the first, a share of
// min(interval / 10, first_spread); before each later one, the interval times a factor in
// [0.9, 1.1]. Installs started together thus drift apart instead of asking the feed in step.
std::chrono::milliseconds check_delay(std::chrono::milliseconds interval, std::chrono::milliseconds first_spread,
                                      bool first, double unit);

// Checks the feed soon (check_delay) and then about every check interval, offering each record found; a failed check
// prints "[OTA UPDATER] Update check failed: " and the reason on standard error. Runs until the
// runtime drops it.
asio::awaitable<void> check_releases(std::shared_ptr<OtaUpdater> updater);

}  // namespace kestrova::self_update
