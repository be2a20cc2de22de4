#include "settings_from_environment.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrova/text/text.hpp"
#include "updater_settings.hpp"

namespace kestrova::self_update::testing {
namespace {

std::optional<std::string> from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

UpdaterSettingsPtr updater_settings_from_environment() {
  UpdaterSettings settings = default_updater_settings();
  settings.check_interval = TEST_CHECK_INTERVAL;
  if (auto feed = from_environment("KESTROVA_TEST_FEED_URL")) {
    settings.feed_url = std::move(*feed);
  }
  if (auto key = from_environment("KESTROVA_TEST_SIGNING_KEY")) {
    settings.signing_public_key = std::move(*key);
  }
  if (auto file = from_environment("KESTROVA_TEST_TRUSTED_ROOTS")) {
    settings.client.trusted_roots = [path = std::move(*file)] {
      return std::make_shared<const std::string>(text::read_file(path).value_or(std::string()));
    };
  }
  return std::make_shared<const UpdaterSettings>(std::move(settings));
}

}  // namespace kestrova::self_update::testing
