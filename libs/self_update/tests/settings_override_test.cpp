// Built with the test settings object library: its settings replace the build's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ota_updater.hpp"

namespace kestrova::self_update {
namespace {

TEST(SettingsOverrideTest, TakesTheTestBuildsSettings) {
  ::unsetenv("KESTROVA_TEST_FEED_URL");
  ::unsetenv("KESTROVA_TEST_TRUSTED_ROOTS");
  const UpdaterSettings settings = default_updater_settings();
  EXPECT_EQ(settings.feed_url, "http://127.0.0.1:9/feed.json");
  EXPECT_EQ(settings.check_interval, std::chrono::seconds(7));
  EXPECT_EQ(settings.signing_public_key.size(), 64U);
  ASSERT_TRUE(settings.client.trusted_roots);
  EXPECT_NE(settings.client.trusted_roots()->find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(SettingsOverrideTest, TakesValuesFromTheEnvironmentWhereNamed) {
  const auto pem = std::filesystem::temp_directory_path() / "self_update_override_test.pem";
  std::ofstream(pem) << "test authority";
  ::setenv("KESTROVA_TEST_FEED_URL", "http://127.0.0.1:1234/feed.json", 1);
  ::setenv("KESTROVA_TEST_TRUSTED_ROOTS", pem.c_str(), 1);
  const UpdaterSettings settings = default_updater_settings();
  EXPECT_EQ(settings.feed_url, "http://127.0.0.1:1234/feed.json");
  EXPECT_EQ(*settings.client.trusted_roots(), "test authority");
  std::filesystem::remove(pem);
}

}  // namespace
}  // namespace kestrova::self_update
