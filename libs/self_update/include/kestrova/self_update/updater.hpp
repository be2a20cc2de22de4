// The self-updater as the command shell sees it: settings made once in main, and the process's
// one updater, created from them and held for the run. Includes nothing of the network, JSON,
// HTTP or Asio, so that the command shell compiles none of it.
#pragma once

#include <memory>

namespace kestrova::runtime {
class Runtime;  // runtime.hpp; only passed on.
}  // namespace kestrova::runtime

namespace kestrova::self_update {

struct UpdaterSettings;  // updater_settings.hpp; the command shell only passes it on.
class OtaUpdater;

using UpdaterSettingsPtr = std::shared_ptr<const UpdaterSettings>;

// The settings this executable was built with (feed, check interval, signing key, certificates):
// the build's values only, whatever the environment holds.
UpdaterSettingsPtr built_in_updater_settings();

// Creates the process's updater. Cheap: loads nothing, starts nothing and sends nothing, whatever
// the settings hold.
std::shared_ptr<OtaUpdater> create_updater(runtime::Runtime& runtime, UpdaterSettingsPtr settings);

// Starts looking for releases in the background, when the settings name a release feed: the first
// check soon, then one every check interval, until the runtime shuts down. Only a command that
// runs until it is stopped (serve) calls it; a one-shot command would only pay for a request whose
// answer it never waits for. Call at most once.
void start_release_checks(const std::shared_ptr<OtaUpdater>& updater);

}  // namespace kestrova::self_update
