/*
 * Follows one audio frame through the agent: mu-law bytes become 16-bit samples through a table,
 * their level is measured as a fraction of full scale, and interpolation doubles the number of
 * samples. run_full_duplex_frame compares the level with the core's threshold and, if the agent is
 * speaking, moves it to BargedIn and raises the signal. The helpers are tested alone first, then
 * the whole step through its status line, state and signal. State and signal stay in the core
 * between frames, so the order of frames matters.
 */
#include "telecom_bot/full_duplex_agent.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace kestrova::telecom_bot {
namespace {

// Repeating one byte gives a constant signal, so the level of the frame is simply the size of that
// one sample divided by 32768.
std::array<std::uint8_t, MULAW_FRAME_BYTES> frame_of(std::uint8_t byte) {
  std::array<std::uint8_t, MULAW_FRAME_BYTES> frame{};
  frame.fill(byte);
  return frame;
}

std::string status_line(std::string_view session_id, bool barged_in) {
  // The parentheses around the conditional are needed, because + binds more tightly than ?: does.
  return "Full-Duplex AI Agent: Session " + std::string(session_id) + " active (<150ms). Decoded 320 PCM samples " +
         "(Barge-In triggered: " + (barged_in ? "true" : "false") + ")";
}

TEST(MulawTest, ExpandsByTheG711Table) {
  struct Case {
    std::uint8_t byte;
    std::int16_t sample;
  };
  // Mu-law bytes are stored inverted. For example, 0x0F inverts to 0xF0: the sign bit is set, the
  // exponent is 7 and the mantissa 0, so the size is (132 << 7) - 132 = 16764 and the sample is
  // -16764. Likewise 0x70 inverts to 0x8F, with exponent 0 and mantissa 15, which gives 15 * 8 =
  // 120 and so -120.
  const Case cases[] = {
      {0x00, -32124}, {0x7F, 0}, {0x80, 32124}, {0xFF, 0},
      {0x0F, -16764}, {0x70, -120}, {0x7E, -8}, {0xFE, 8}, {0xF0, 120}, {0x8F, 16764},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(MULAW_EXPANSION_TABLE[c.byte], c.sample);
  }
  // The two halves mirror each other: bytes b and b ^ 0x80 differ only in sign.
  for (std::size_t byte = 0; byte < 0x80; ++byte) {
    // This holds for the pair 0x7F and 0xFF too, since both give 0 and an integer has no negative
    // zero.
    EXPECT_EQ(MULAW_EXPANSION_TABLE[byte], -MULAW_EXPANSION_TABLE[byte | 0x80]) << byte;
  }
}

TEST(MulawTest, MeasuresRmsOnFullScale) {
  struct Case {
    std::vector<std::int16_t> samples;
    float rms;
  };
  // Dividing by 32768 makes the most negative sample exactly 1.0. For 3 and 4 the squares add up
  // to 25, their mean is 12.5 and its root about 3.54, which is about 0.000108 of full scale.
  const Case cases[] = {
      {std::vector<std::int16_t>(160, 0), 0.0f},
      {std::vector<std::int16_t>(160, -32124), 32124.0f / 32768.0f},
      {std::vector<std::int16_t>(160, -32768), 1.0f},
      {{16384, -16384, 16384, -16384}, 0.5f},
      {{3, 4}, static_cast<float>(std::sqrt((9.0 + 16.0) / (32768.0 * 32768.0) / 2.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples.size());
    EXPECT_FLOAT_EQ(frame_rms(c.samples), c.rms);
  }
  EXPECT_NEAR(frame_rms(std::vector<std::int16_t>(160, -32124)), 0.980f, 0.0005f);
}

TEST(MulawTest, ResamplesToDoubleRateTruncatingTowardZero) {
  struct Case {
    std::vector<std::int16_t> samples, resampled;
  };
  // Each sample is preceded by its midpoint with the sample before it, and the first one is paired
  // with itself. So 100, 300, -3 gives 100 and 100, then (100 + 300) / 2 = 200 and 300, then 297 /
  // 2 = 148 and -3.
  const Case cases[] = {
      {{100, 300, -3}, {100, 100, 200, 300, 148, -3}},
      {{-3, 0}, {-3, -3, -1, 0}},
      {{32767, 32767}, {32767, 32767, 32767, 32767}},     // The sum does not overflow.
      {{-32768, 32767}, {-32768, -32768, 0, 32767}},      // -1 / 2 truncates to 0.
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples.size());
    const auto resampled = resample_to_double_rate(c.samples);
    EXPECT_EQ(resampled, c.resampled);
    // Equal capacity shows that the output was sized in one go. Growing it sample by sample could
    // leave room for 8 when 6 are needed.
    EXPECT_EQ(resampled.capacity(), 2 * c.samples.size());
  }
}

TEST(FullDuplexAgentTest, BargesInOnlyWhileSpeakingAndLouderThanTheThreshold) {
  struct Case {
    std::string_view name;
    AgentState state;
    std::uint8_t byte;
    float threshold;
    bool barged_in;
    AgentState state_after;
  };
  // Byte 0x00 has a level of about 0.98, far above 0.04, so in the loud rows the state alone
  // decides. The last two rows use one frame with thresholds one float step apart, which shows
  // that the comparison is strict.
  const Case cases[] = {
      {"silence while idle", AgentState::Idle, 0xFF, 0.04f, false, AgentState::Idle},
      {"loud while idle", AgentState::Idle, 0x00, 0.04f, false, AgentState::Idle},
      {"silence while speaking", AgentState::Speaking, 0xFF, 0.04f, false, AgentState::Speaking},
      {"other silence while speaking", AgentState::Speaking, 0x7F, 0.04f, false, AgentState::Speaking},
      {"loud while speaking", AgentState::Speaking, 0x00, 0.04f, true, AgentState::BargedIn},
      {"loud after a barge-in", AgentState::BargedIn, 0x00, 0.04f, false, AgentState::BargedIn},
      // 0x80 decodes to 32124 everywhere, so rms is exactly this float: equal does not trigger.
      {"rms equal to the threshold", AgentState::Speaking, 0x80, 32124.0f / 32768.0f, false, AgentState::Speaking},
      {"rms just above the threshold", AgentState::Speaking, 0x80, std::nextafter(32124.0f / 32768.0f, 0.0f), true,
       AgentState::BargedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new core, because a signal raised by an earlier row would stay raised.
    EngineCore core = EngineCore::create();
    core.agent_state = c.state;
    core.barge_in_threshold = c.threshold;
    const auto frame = frame_of(c.byte);
    EXPECT_EQ(run_full_duplex_frame(core, "call_1", frame), status_line("call_1", c.barged_in));
    EXPECT_EQ(core.agent_state, c.state_after);
    EXPECT_EQ(core.barge_in_signal->load(), c.barged_in);
  }
}

TEST(FullDuplexAgentTest, SignalStaysRaisedAndLaterFramesReportFalse) {
  EngineCore core = EngineCore::create();
  core.agent_state = AgentState::Speaking;
  const auto loud = frame_of(0x00);
  const auto quiet = frame_of(0xFF);
  // The first loud frame moves the agent to BargedIn, so the second, just as loud, no longer finds
  // it speaking and reports false. The line tells what this frame did, while the signal keeps what
  // happened before.
  EXPECT_EQ(run_full_duplex_frame(core, "c", loud), status_line("c", true));
  EXPECT_EQ(run_full_duplex_frame(core, "c", loud), status_line("c", false));
  EXPECT_EQ(run_full_duplex_frame(core, "c", quiet), status_line("c", false));
  EXPECT_EQ(core.agent_state, AgentState::BargedIn);
  EXPECT_TRUE(core.barge_in_signal->load());
}

TEST(FullDuplexAgentTest, WritesTheSessionIdVerbatim) {
  EngineCore core = EngineCore::create();
  const auto frame = frame_of(0xFF);
  EXPECT_EQ(run_full_duplex_frame(core, "", frame),
            "Full-Duplex AI Agent: Session  active (<150ms). Decoded 320 PCM samples (Barge-In triggered: false)");
  EXPECT_EQ(run_full_duplex_frame(core, "call_ai_8899", frame),
            "Full-Duplex AI Agent: Session call_ai_8899 active (<150ms). Decoded 320 PCM samples (Barge-In "
            "triggered: false)");
}

}  // namespace
}  // namespace kestrova::telecom_bot
