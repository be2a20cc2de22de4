#include "kestrova/release_format/rollout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

TEST(RolloutTest, PlacesAnInstallByItsMachineAndPath) {
  const std::string input = rollout_place_input("0123456789abcdef0123456789abcdef", "/opt/kestrova/bin/kestrova-voicebot");
  EXPECT_EQ(input, std::string("kestrova-rollout\0" "0123456789abcdef0123456789abcdef\0/opt/kestrova/bin/kestrova-voicebot",
                               17 + 32 + 1 + 35));
  // The first 8 bytes of the digest, 0x8cf68e23a0c18d26, over 2^64.
  const auto place = rollout_place(testing::reference_sha256(input));
  ASSERT_TRUE(place.has_value());
  EXPECT_DOUBLE_EQ(*place, 0.5506371342642125);

  struct Case {
    std::string digest;
    std::optional<double> place;
  };
  const Case cases[] = {
      {std::string(64, '0'), 0.0},
      {"8" + std::string(63, '0'), 0.5},
      {"C" + std::string(63, '0'), 0.75},  // Either case.
      {std::string(64, 'f'), std::nextafter(1.0, 0.0)},  // Below 1 even where the double rounds up.
      {std::string(63, '0'), std::nullopt},
      {"-" + std::string(63, '0'), std::nullopt},
      {"g" + std::string(63, '0'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(rollout_place(c.digest), c.place);
  }
}

TEST(RolloutTest, OffersTheReleaseFromTheInstallsDayOn) {
  const sys_seconds now = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + 12h;
  struct Case {
    std::string name;
    Rollout rollout;
    double place;
    bool reached;
  };
  const Case cases[] = {
      {"starts a day ahead", {.start = now + 24h, .days = 0}, 0.0, false},
      {"started a day ago, at once", {.start = now - 24h, .days = 0}, 0.99, true},
      {"starts now, first place", {.start = now, .days = 10}, 0.0, true},
      {"half way, the middle place", {.start = now - 24h, .days = 2}, 0.5, true},
      {"a second before the middle place's turn", {.start = now - 24h + 1s, .days = 2}, 0.5, false},
      {"over, the last place", {.start = now - 48h, .days = 2}, std::nextafter(1.0, 0.0), true},
      {"a fraction of a day", {.start = now - 6h, .days = 0.5}, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rollout_reached(c.rollout, c.place, now), c.reached);
  }
}

}  // namespace
}  // namespace kestrova::self_update
