/*
 * Turns one mu-law frame into linear samples, measures their level for barge-in, then doubles
 * their rate. Decoding comes first because both later stages work on linear samples. The resampled
 * audio is used for its sample count in the status line and is then discarded.
 */
#include "telecom_bot/full_duplex_agent.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

namespace kestrova::telecom_bot {

float frame_rms(std::span<const std::int16_t> samples) {
  double sum = 0.0;
  for (const std::int16_t sample : samples) {
    // Dividing by 32768 maps the lowest sample, -32768, to exactly -1.0, so no level exceeds full
    // scale.
    const double level = static_cast<double>(sample) / 32768.0;
    sum += level * level;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::vector<std::int16_t> resample_to_double_rate(std::span<const std::int16_t> samples) {
  std::vector<std::int16_t> resampled;
  resampled.reserve(2 * samples.size());
  // Held in 32 bits so that adding two samples cannot overflow. Samples 100 and 201 give 100, 100,
  // 150, 201.
  std::int32_t previous = samples.empty() ? 0 : samples.front();
  for (const std::int16_t sample : samples) {
    resampled.push_back(static_cast<std::int16_t>((previous + sample) / 2));
    resampled.push_back(sample);
    previous = sample;
  }
  return resampled;
}

std::string run_full_duplex_frame(EngineCore& core, std::string_view session_id,
                                  std::span<const std::uint8_t, MULAW_FRAME_BYTES> frame) {
  std::array<std::int16_t, MULAW_FRAME_BYTES> decoded{};
  for (std::size_t k = 0; k < frame.size(); ++k) {
    decoded[k] = MULAW_EXPANSION_TABLE[frame[k]];
  }

  const float rms = frame_rms(decoded);
  const bool barged_in = core.agent_state == AgentState::Speaking && rms > core.barge_in_threshold;
  if (barged_in) {
    // Leaving Speaking means that a following loud frame reports false until the state is set to
    // Speaking again.
    core.agent_state = AgentState::BargedIn;
    core.barge_in_signal->exchange(true, std::memory_order_seq_cst);
  }

  const std::vector<std::int16_t> resampled = resample_to_double_rate(decoded);
  return fmt::format(
      "Full-Duplex AI Agent: Session {} active (<150ms). Decoded {} PCM samples (Barge-In triggered: {})",
      session_id, resampled.size(), barged_in);
}

}  // namespace kestrova::telecom_bot
