// What the process's updater is made from: its feed, check interval, signing key, client, and the
// operating-system services it uses (which tests replace).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "console_sink.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/transport/http_client.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova::self_update {

struct UpdaterSettings {
  std::string feed_url{};  // Empty: the updater never looks for releases itself.
  std::chrono::milliseconds check_interval{std::chrono::hours(1)};
  // The first check comes after a random wait of at most min(check_interval / 10, this), so that
  // installs started together (a fleet rebooted at once) do not all ask at the same moment.
  std::chrono::milliseconds first_check_spread{std::chrono::seconds(60)};
  std::string signing_public_key{};  // The release signer's Ed25519 key, 64 hex digits.
  ClientSettings client{};           // Its network and crypto interface also checks digests and signatures.
  platform::FileSystem* file_system = &platform::real_file_system();
  std::function<std::expected<std::filesystem::path, Error>()> executable_path =
      &platform::executable_path;  // Resolved once at start-up by the platform layer.
  std::function<std::uint32_t()> process_id = &platform::process_id;
  std::function<std::string()> machine_id = &platform::machine_id;  // Places the install in a rollout.
  ConsoleSink console = &platform::write_line;
};

// The settings this executable was built with (feed, interval, signing key, embedded certificates),
// and the system's services.
UpdaterSettings default_updater_settings();

}  // namespace kestrova::self_update
