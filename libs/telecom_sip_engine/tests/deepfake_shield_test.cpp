/*
 * Pins the verdict for a single entropy score: a score strictly below the threshold gives the
 * synthetic text, anything else the authentic one. The first test walks scores around the
 * threshold and at the extremes, and the second fixes the exact wording and length of the two
 * texts the first compares against.
 */
#include "telecom_bot/deepfake_shield.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrova::telecom_bot {
namespace {

TEST(DeepfakeShieldTest, JudgesScoresBelowTheThresholdSynthetic) {
  struct Case {
    float entropy;
    std::string_view verdict;
  };
  constexpr float INF = std::numeric_limits<float>::infinity();
  // NaN lands on the authentic side because an ordered comparison with NaN is false, so "below the
  // threshold" does not hold. Writing the check as "not at or above" would flip that row.
  const Case cases[] = {
      {0.85f, AUTHENTIC_VOICE_VERDICT},
      {0.15f, AUTHENTIC_VOICE_VERDICT},  // The threshold itself.
      {std::nextafter(0.15f, 0.0f), SYNTHETIC_VOICE_VERDICT},
      {0.0f, SYNTHETIC_VOICE_VERDICT},
      {-1.0f, SYNTHETIC_VOICE_VERDICT},
      {2.5f, AUTHENTIC_VOICE_VERDICT},
      {INF, AUTHENTIC_VOICE_VERDICT},
      {-INF, SYNTHETIC_VOICE_VERDICT},
      {std::numeric_limits<float>::quiet_NaN(), AUTHENTIC_VOICE_VERDICT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entropy);
    EXPECT_EQ(deepfake_verdict(c.entropy), c.verdict);
  }
  // The boundary rows rest on these neighbours: as a float, 0.15 is stored slightly above the
  // decimal value, and the next float down is 0.14999999.
  EXPECT_EQ(std::nextafter(0.15f, 0.0f), 0.14999999f);
  EXPECT_EQ(static_cast<double>(DEEPFAKE_ENTROPY_THRESHOLD), 0.15000000596046448);
}

TEST(DeepfakeShieldTest, VerdictsAreTheFixedTexts) {
  EXPECT_EQ(SYNTHETIC_VOICE_VERDICT,
            "ALERT_DEEPFAKE_DETECTED: Synthetic phase distortion and zero micro-tremor detected (ElevenLabs Artifact)");
  EXPECT_EQ(SYNTHETIC_VOICE_VERDICT.size(), 104u);
  EXPECT_EQ(AUTHENTIC_VOICE_VERDICT,
            "HUMAN_VOICE_AUTHENTIC: Natural acoustic micro-jitter & organic vocal tract verified");
  EXPECT_EQ(AUTHENTIC_VOICE_VERDICT.size(), 83u);
}

}  // namespace
}  // namespace kestrova::telecom_bot
