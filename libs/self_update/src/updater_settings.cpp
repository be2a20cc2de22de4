#include "updater_settings.hpp"

#include <kestrova/build_settings.hpp>

#include "kestrova/transport/trusted_roots.hpp"

namespace kestrova::self_update {

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  // A build for a package manager's install never checks, as one without a feed.
  settings.feed_url = build_settings::SELF_UPDATE ? std::string(build_settings::UPDATE_FEED_URL) : std::string();
  settings.check_interval = std::chrono::seconds(build_settings::UPDATE_CHECK_INTERVAL_SECS);
  settings.signing_public_key = std::string(build_settings::UPDATE_SIGNING_PUBLIC_KEY);
  settings.client.trusted_roots = &embedded_trusted_roots_text;
  return settings;
}

}  // namespace kestrova::self_update
