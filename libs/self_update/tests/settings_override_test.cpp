// Built with the test settings object library: its settings replace the build's.
#include <gtest/gtest.h>

#include "ota_updater.hpp"

namespace kestrova::self_update {
namespace {

TEST(SettingsOverrideTest, TakesTheTestBuildsSettings) {
  const UpdaterSettings settings = default_updater_settings();
  EXPECT_EQ(settings.feed_url, "http://127.0.0.1:9/feed.json");
  EXPECT_EQ(settings.check_interval, std::chrono::seconds(7));
  EXPECT_EQ(settings.signing_public_key.size(), 64U);
  ASSERT_TRUE(settings.client.trusted_roots);
  EXPECT_NE(settings.client.trusted_roots()->find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::self_update
