// The updater's settings as this executable was built. Alone in its file: a test build of the
// executable links its own definition of default_updater_settings() (see
// kestrova_updater_test_settings in this library's CMakeLists.txt), and this one is then never
// taken from the library archive.
#include <kestrova/build_settings.hpp>

#include <fstream>
#include <utility>
#include <string>

#include "ota_updater.hpp"
#include "trusted_roots.hpp"

#ifdef KESTROVA_TEST_FEED_URL
#define KESTROVA_SETTINGS_FEED_URL KESTROVA_TEST_FEED_URL
#else
#define KESTROVA_SETTINGS_FEED_URL ::kestrova::build_settings::UPDATE_FEED_URL
#endif
#ifdef KESTROVA_TEST_CHECK_INTERVAL_SECS
#define KESTROVA_SETTINGS_CHECK_INTERVAL_SECS KESTROVA_TEST_CHECK_INTERVAL_SECS
#else
#define KESTROVA_SETTINGS_CHECK_INTERVAL_SECS ::kestrova::build_settings::UPDATE_CHECK_INTERVAL_SECS
#endif
#ifdef KESTROVA_TEST_SIGNING_PUBLIC_KEY
#define KESTROVA_SETTINGS_SIGNING_PUBLIC_KEY KESTROVA_TEST_SIGNING_PUBLIC_KEY
#else
#define KESTROVA_SETTINGS_SIGNING_PUBLIC_KEY ::kestrova::build_settings::UPDATE_SIGNING_PUBLIC_KEY
#endif

namespace kestrova::self_update {

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.feed_url = std::string(KESTROVA_SETTINGS_FEED_URL);
  settings.check_interval = std::chrono::seconds(KESTROVA_SETTINGS_CHECK_INTERVAL_SECS);
  settings.signing_public_key = std::string(KESTROVA_SETTINGS_SIGNING_PUBLIC_KEY);
#ifdef KESTROVA_TEST_TRUSTED_ROOTS_FILE
  // Test builds only: the certificates of a test server that writes them when it starts.
  settings.client.trusted_roots = [] {
    std::ifstream file(KESTROVA_TEST_TRUSTED_ROOTS_FILE, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(file.gcount()));
    }
    return std::make_shared<const std::string>(std::move(text));
  };
#else
  settings.client.trusted_roots = &embedded_trusted_roots_text;
#endif
  return settings;
}

}  // namespace kestrova::self_update
