#include "telecom_bot/deepfake_shield.hpp"

namespace kestrova::telecom_bot {

std::string_view deepfake_verdict(float entropy) {
  // Written as "threshold > score" so that NaN, for which every comparison is false, is authentic.
  return DEEPFAKE_ENTROPY_THRESHOLD > entropy ? SYNTHETIC_VOICE_VERDICT : AUTHENTIC_VOICE_VERDICT;
}

}  // namespace kestrova::telecom_bot
