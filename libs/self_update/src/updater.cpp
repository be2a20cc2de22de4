/*
 * Implements the public updater functions by forwarding to OtaUpdater and the default settings,
 * which keeps ota_updater.hpp out of callers' includes.
 */
#include "kestrova/self_update/updater.hpp"

#include "ota_updater.hpp"

namespace kestrova::self_update {

UpdaterSettingsPtr built_in_updater_settings() {
  return std::make_shared<const UpdaterSettings>(default_updater_settings());
}

std::shared_ptr<OtaUpdater> create_updater(runtime::Runtime& runtime, UpdaterSettingsPtr settings) {
  // `settings` must not be null.
  return OtaUpdater::create(runtime, *settings);
}

void start_release_checks(const std::shared_ptr<OtaUpdater>& updater) { OtaUpdater::start_release_checks(updater); }

}  // namespace kestrova::self_update
