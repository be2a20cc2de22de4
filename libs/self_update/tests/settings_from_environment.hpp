// Updater settings for the test build of the executable, taken from the environment that the test
// running it sets up: its own loopback feed, a signing key made for the run, its server's authority.
#pragma once

#include <chrono>

#include "kestrova/self_update/updater.hpp"

namespace kestrova::self_update::testing {

// How often a test build checks its feed: often, so that a test never waits long for the next check.
inline constexpr std::chrono::milliseconds TEST_CHECK_INTERVAL{100};

// The build's settings, except that the feed is checked every TEST_CHECK_INTERVAL, and where set:
// KESTROVA_TEST_FEED_URL is the feed's address, KESTROVA_TEST_SIGNING_KEY the signing key, and
// KESTROVA_TEST_TRUSTED_ROOTS the path of a PEM file whose certificates are trusted instead of the
// embedded ones. The file is read whenever a request starts (a test server may write it only when
// it starts); one that cannot be read trusts nothing.
UpdaterSettingsPtr updater_settings_from_environment();

}  // namespace kestrova::self_update::testing
