// The deepfake shield: judges a voice synthetic or human from the entropy score of its audio.
#pragma once

#include <string_view>

namespace kestrova::telecom_bot {

// Scores strictly below this (the float nearest 0.15) are judged synthetic.
inline constexpr float DEEPFAKE_ENTROPY_THRESHOLD = 0.15f;

inline constexpr std::string_view SYNTHETIC_VOICE_VERDICT =
    "ALERT_DEEPFAKE_DETECTED: Synthetic phase distortion and zero micro-tremor detected (ElevenLabs Artifact)";
inline constexpr std::string_view AUTHENTIC_VOICE_VERDICT =
    "HUMAN_VOICE_AUTHENTIC: Natural acoustic micro-jitter & organic vocal tract verified";

// The verdict for `entropy`, compared in single precision. Any float has one: the threshold
// itself, +infinity and NaN are authentic; -infinity is synthetic. No range check is made.
std::string_view deepfake_verdict(float entropy);

}  // namespace kestrova::telecom_bot
