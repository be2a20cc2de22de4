/*
 * Checks where an updater's settings come from: the built-in ones must ignore the test variables,
 * while the test ones take them where set and otherwise fall back to the build's values. The
 * variables belong to the whole process, so a guard object sets them for one scope and removes
 * them at its end. Settings meant to see them must be made inside that scope.
 */
#include "updater_settings.hpp"

#include <gtest/gtest.h>
#include <kestrova/build_settings.hpp>

#include <chrono>
#include <string>

#include "settings_from_environment.hpp"
#include "test_support.hpp"
#include "kestrova/transport/trusted_roots.hpp"
#include "kestrova/self_update/updater.hpp"

namespace kestrova::self_update {
namespace {

const std::string TEST_FEED = "http://127.0.0.1:1234/feed.json";
// 64 hex digits, the length of a 32-byte Ed25519 public key.
const std::string TEST_KEY(64, '1');

// Sets the test variables for its lifetime.
class TestEnvironment {
 public:
  explicit TestEnvironment(const std::string& roots_file) {
    testing::set_environment("KESTROVA_TEST_FEED_URL", TEST_FEED);
    testing::set_environment("KESTROVA_TEST_SIGNING_KEY", TEST_KEY);
    testing::set_environment("KESTROVA_TEST_TRUSTED_ROOTS", roots_file);
  }
  // Removes the variables rather than restoring earlier values, so code after the scope finds them
  // unset.
  ~TestEnvironment() {
    testing::unset_environment("KESTROVA_TEST_FEED_URL");
    testing::unset_environment("KESTROVA_TEST_SIGNING_KEY");
    testing::unset_environment("KESTROVA_TEST_TRUSTED_ROOTS");
  }
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;
};

void expect_the_builds(const UpdaterSettings& settings) {
  EXPECT_EQ(settings.feed_url, build_settings::UPDATE_FEED_URL);
  EXPECT_EQ(settings.signing_public_key, build_settings::UPDATE_SIGNING_PUBLIC_KEY);
  // Stops before the call below when no function is set; this leaves only the helper, and the
  // calling test goes on.
  ASSERT_TRUE(settings.client.trusted_roots);
  EXPECT_EQ(*settings.client.trusted_roots(), embedded_trusted_roots());
}

TEST(UpdaterSettingsTest, BuiltInSettingsAreTheBuildsWhateverTheEnvironmentHolds) {
  const testing::TempDir folder;
  // The file is never written, so settings that followed this variable would not give the embedded
  // roots.
  const TestEnvironment environment((folder.path() / "authority.pem").string());
  const UpdaterSettingsPtr settings = built_in_updater_settings();
  expect_the_builds(*settings);
  EXPECT_EQ(settings->check_interval, std::chrono::seconds(build_settings::UPDATE_CHECK_INTERVAL_SECS));
}

TEST(UpdaterSettingsTest, TestSettingsTakeTheEnvironmentsValuesWhereSet) {
  const testing::TempDir folder;
  const auto pem = folder.path() / "authority.pem";
  {
    const TestEnvironment environment(pem.string());
    const UpdaterSettingsPtr settings = testing::updater_settings_from_environment();
    EXPECT_EQ(settings->feed_url, TEST_FEED);
    EXPECT_EQ(settings->signing_public_key, TEST_KEY);
    EXPECT_EQ(settings->check_interval, testing::TEST_CHECK_INTERVAL);
    // Read when asked: the file may appear after the settings are made; until then nothing is trusted.
    EXPECT_EQ(*settings->client.trusted_roots(), "");
    testing::write_file(pem, "test authority", std::filesystem::perms::owner_read);
    EXPECT_EQ(*settings->client.trusted_roots(), "test authority");
  }
  // The guard's scope has ended, so the same call now finds no variables.
  const UpdaterSettingsPtr unset = testing::updater_settings_from_environment();
  expect_the_builds(*unset);
  EXPECT_EQ(unset->check_interval, testing::TEST_CHECK_INTERVAL);
}

}  // namespace
}  // namespace kestrova::self_update
