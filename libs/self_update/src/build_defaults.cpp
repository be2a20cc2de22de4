// The updater's settings as this executable was built. Alone in its file: a test build of the
// executable links its own definition of default_updater_settings() (see
// kestrova_updater_test_settings in this library's CMakeLists.txt), and this one is then never
// taken from the library archive.
#include <kestrova/build_settings.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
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
namespace {

// Test builds only: a value taken from the environment when the named variable is set.
[[maybe_unused]] std::optional<std::string> from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

[[maybe_unused]] std::shared_ptr<const std::string> read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.feed_url = std::string(KESTROVA_SETTINGS_FEED_URL);
  settings.check_interval = std::chrono::seconds(KESTROVA_SETTINGS_CHECK_INTERVAL_SECS);
  settings.signing_public_key = std::string(KESTROVA_SETTINGS_SIGNING_PUBLIC_KEY);
  settings.client.trusted_roots = &embedded_trusted_roots_text;
#ifdef KESTROVA_TEST_FEED_URL_ENVIRONMENT
  settings.feed_url = from_environment(KESTROVA_TEST_FEED_URL_ENVIRONMENT).value_or(settings.feed_url);
#endif
#ifdef KESTROVA_TEST_SIGNING_PUBLIC_KEY_ENVIRONMENT
  settings.signing_public_key =
      from_environment(KESTROVA_TEST_SIGNING_PUBLIC_KEY_ENVIRONMENT).value_or(settings.signing_public_key);
#endif
#ifdef KESTROVA_TEST_TRUSTED_ROOTS_FILE
  // Read when a request starts: a test server may write its authority only when it starts.
  settings.client.trusted_roots = [] { return read_text_file(KESTROVA_TEST_TRUSTED_ROOTS_FILE); };
#endif
#ifdef KESTROVA_TEST_TRUSTED_ROOTS_ENVIRONMENT
  if (const auto file = from_environment(KESTROVA_TEST_TRUSTED_ROOTS_ENVIRONMENT)) {
    settings.client.trusted_roots = [path = *file] { return read_text_file(path); };
  }
#endif
  return settings;
}

}  // namespace kestrova::self_update
