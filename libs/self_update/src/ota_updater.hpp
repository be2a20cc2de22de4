// The process's one self-updater: its settings, the set of attempted versions, and the offer step
// that announces a newer release once per version and starts its update task in the background.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "http_client.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "update_metadata.hpp"

namespace kestrova::self_update {

// Where the updater's console lines go; platform::write_line unless a test captures them.
using ConsoleSink = std::function<void(platform::Stream, std::string_view)>;

struct UpdaterSettings {
  std::string feed_url;  // Empty: the updater never looks for releases itself.
  std::chrono::seconds check_interval{3600};
  std::string signing_public_key;  // The release signer's Ed25519 key, 64 hex digits.
  ClientSettings client;
  platform::FileSystem* file_system = &platform::real_file_system();
  std::function<std::expected<std::filesystem::path, Error>()> executable_path =
      &platform::executable_path;  // Resolved once at start-up by the platform layer.
  std::function<std::uint32_t()> process_id = &platform::process_id;
  ConsoleSink console = &platform::write_line;
};

// The settings this executable was built with (feed, interval, signing key, embedded certificates).
UpdaterSettings default_updater_settings();

class OtaUpdater {
 public:
  // Creates the updater with the built-in settings. Cheap: loads nothing and starts nothing unless
  // a release feed is built in, in which case the first check starts in the background.
  static std::shared_ptr<OtaUpdater> create(runtime::Runtime& runtime);
  static std::shared_ptr<OtaUpdater> create(runtime::Runtime& runtime, UpdaterSettings settings);

  OtaUpdater(const OtaUpdater&) = delete;
  OtaUpdater& operator=(const OtaUpdater&) = delete;

  const std::string current_version;
  const HttpClient client;

  // Adds `version`, exactly as given, to the attempted versions; true when it was not there yet.
  bool mark_attempted(const std::string& version);
  bool was_attempted(std::string_view version) const;

  const UpdaterSettings& settings() const { return settings_; }
  runtime::Runtime& runtime() const { return runtime_; }
  void print(platform::Stream stream, std::string_view line) const { settings_.console(stream, line); }
  // Held for the whole file phase of a swap, so that two tasks never swap at the same time.
  std::mutex& swap_mutex() { return swap_mutex_; }

 private:
  OtaUpdater(runtime::Runtime& runtime, UpdaterSettings settings);

  runtime::Runtime& runtime_;
  const UpdaterSettings settings_;
  mutable std::mutex attempted_mutex_;
  std::set<std::string, std::less<>> attempted_versions_;
  std::mutex swap_mutex_;
};

// Announces `record` and starts its update task, if it is newer than the running version and its
// version was never attempted in this process. Never waits.
void offer_update(std::shared_ptr<OtaUpdater> updater, UpdateMetadata record);

// The background task of one offered release: download and verify, then swap; prints the outcome.
asio::awaitable<void> run_update_task(std::shared_ptr<OtaUpdater> updater, UpdateMetadata record);

}  // namespace kestrova::self_update
