// The full-duplex agent session: decodes a caller's G.711 mu-law frame, detects a barge-in over
// the agent's speech and resamples the frame to 16 kHz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telecom_bot/engine_core.hpp"

namespace kestrova::telecom_bot {

inline constexpr std::size_t MULAW_FRAME_BYTES = 160;  // 20 ms at 8000 samples per second.

namespace detail {
// The G.711 mu-law expansion of one byte as received (the byte is stored inverted on the line).
constexpr std::int16_t expand_mulaw(std::uint8_t byte) {
  const int inverted = ~byte & 0xFF;
  const int magnitude = (((inverted & 0x0F) << 3) + 0x84) << ((inverted & 0x70) >> 4);
  return static_cast<std::int16_t>((inverted & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}
constexpr std::array<std::int16_t, 256> make_mulaw_table() {
  std::array<std::int16_t, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    table[byte] = expand_mulaw(static_cast<std::uint8_t>(byte));
  }
  return table;
}
}  // namespace detail

// Linear 16-bit sample for each mu-law byte.
inline constexpr std::array<std::int16_t, 256> MULAW_EXPANSION_TABLE = detail::make_mulaw_table();
static_assert(MULAW_EXPANSION_TABLE[0x00] == -32124);
static_assert(MULAW_EXPANSION_TABLE[0x7F] == 0);
static_assert(MULAW_EXPANSION_TABLE[0x80] == 32124);
static_assert(MULAW_EXPANSION_TABLE[0xFF] == 0);

// Root-mean-square level of `samples` on the 0..1 full-scale range, summed in double precision
// in sample order. An empty span gives NaN.
float frame_rms(std::span<const std::int16_t> samples);

// Doubles the sample rate by linear interpolation: before each sample comes the mean of it and
// the sample before (the first sample is its own predecessor), summed in 32 bits and truncated
// toward zero.
std::vector<std::int16_t> resample_to_double_rate(std::span<const std::int16_t> samples);

// Processes one frame of the call `session_id`: decodes it, and when the agent is Speaking and the
// frame's RMS is strictly above barge_in_threshold, moves the agent to BargedIn and raises the
// barge-in signal. Returns the session's status line, which says whether this frame barged in.
std::string run_full_duplex_frame(EngineCore& core, std::string_view session_id,
                                  std::span<const std::uint8_t, MULAW_FRAME_BYTES> frame);

}  // namespace kestrova::telecom_bot
