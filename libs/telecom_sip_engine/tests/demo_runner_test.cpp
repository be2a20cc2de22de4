/*
 * Runs the whole demonstration on a new EngineCore and compares the report lines it returns, in
 * order, with a fixed list. The run also works on the core it is given: it queues one call record,
 * while the agent state and the barge-in signal stay as they were. Two tests change the core
 * before the run, to show that a silent frame does not interrupt a speaking agent and that a
 * missing IVR node ends the run with an error in place of the lines.
 */
#include "telecom_bot/demo_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kestrova/build_settings.hpp>

#include "kestrova/text/text.hpp"

namespace kestrova::telecom_bot {
namespace {

// The OTP line is built from DEMO_OTP, so changing that build setting changes the expectation with
// it; the other twelve are literals. Neighbouring literals without a comma join into one element,
// so a lost comma merges two lines and makes the comparison fail.
std::vector<std::string> expected_lines() {
  return {
      "Full-Duplex AI Agent: Session call_ai_8899 active (<150ms). Decoded 320 PCM samples (Barge-In triggered: "
      "false)",
      "IVR Tree: Keypad '1' navigated to Node 'node_sales'",
      "Voice OTP Gateway: Dispatched outbound call to +910000000001 -> Spoken digits: 'Apka OTP hai " +
          std::string(build_settings::DEMO_OTP) + "'",
      "Live Whisperer HUD: Detected PriceTooHigh (Confidence: 0.95) -> Immediate Counter: 'Sir, I completely "
      "understand budget is important. But our kestrova solution eliminates cloud recurring fees forever, paying "
      "for itself in under 3 months. May I show you the exact ROI breakdown?'",
      "Voice Authenticity: HUMAN_VOICE_AUTHENTIC: Natural acoustic micro-jitter & organic vocal tract verified",
      "Voicemail Transcriber: Converted 45s audio from +919123456789 into text -> Dispatched webhook and WhatsApp "
      "alert",
      "Vernacular Survey Bot: Dispatched citizen survey to +919988776655 in language 'Hindi' (100% On-Device "
      "Neural Model)",
      "COD Order Bot: Call dispatched for Order ORD-9021 (₹2499.00) -> 'Order Confirm karne ke liye 1 dabayein' "
      "(RTO reduced by 35%)",
      "Legal Audit: COMPLIANT: All statutory legal disclosures spoken within initial 30 seconds",
      "Voice Concierge: Table for 4 guests confirmed at The Royal Haveli for Kiran Vadhe at 8:00 PM Tonight "
      "(Saved directly to local POS)",
      "Loopback Hijacker: Zero-latency system audio captured from Google Meet -> Transcribing in real time "
      "without bot joining meeting",
      "Radio Broadcast Screener: Emergency DUMP triggered! Flushed 7s audio buffer for Caller Caller_902 before "
      "reaching transmitter",
      "CDR Webhook Hub: Call call_ai_8899 emitted to CRM with complete sentiment and audio recording link",
  };
}

TEST(DemoRunnerTest, ReportsThirteenLinesAndQueuesOneRecord) {
  EngineCore core = EngineCore::create();
  const auto lines = run_demo(core, text::ascii_lower);
  // This has to be an ASSERT, because dereferencing a result that holds an error is undefined. The
  // message is read only on failure, when there is an error to read.
  ASSERT_TRUE(lines.has_value()) << lines.error().message;
  EXPECT_EQ(*lines, expected_lines());

  EXPECT_EQ(core.agent_state, AgentState::Idle);
  EXPECT_FALSE(core.barge_in_signal->load());
  // The size is asserted before front(), which is undefined on an empty queue.
  ASSERT_EQ(core.cdr_queue.size(), 1u);
  const CallDetailRecord& record = core.cdr_queue.front();
  EXPECT_EQ(record.code, 3u);
  EXPECT_EQ(record.call_id, "call_ai_8899");
  EXPECT_EQ(record.direction, "inbound");
  EXPECT_EQ(record.caller_number, "+910000000001");
  EXPECT_EQ(record.reference, "101");
  EXPECT_EQ(record.outcome, "order_placed");
  EXPECT_EQ(record.sentiment, "highly_positive");
  // The recording address joins the build setting and a fixed path, so it follows the store the
  // build names.
  EXPECT_EQ(record.recording_url, std::string(build_settings::RECORDING_STORE_URL) + "/rec/call_89.wav");
  EXPECT_EQ(record.summary, "Customer ordered 5 Enterprise licenses after AI demonstration");
  EXPECT_EQ(record.timestamp, 1700000142u);
  EXPECT_EQ(record.duration_secs, 142u);
}

TEST(DemoRunnerTest, SilentFrameNeverBargesIn) {
  EngineCore core = EngineCore::create();
  // A frame can trigger a barge-in only while the agent is speaking. Setting that state leaves the
  // silence of the frame as the sole reason for the unchanged first line, state and signal.
  core.agent_state = AgentState::Speaking;
  const auto lines = run_demo(core, text::ascii_lower);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->front(), expected_lines().front());
  EXPECT_EQ(core.agent_state, AgentState::Speaking);
  EXPECT_FALSE(core.barge_in_signal->load());
}

TEST(DemoRunnerTest, StopsAtTheIvrStepAndPassesItsErrorUp) {
  struct Case {
    std::string_view name;
    // A plain function pointer can hold these lambdas because they capture nothing.
    void (*change)(EngineCore&);
    std::string_view message;
  };
  // Both rows fail in the second step but at different points. Without root no session can start;
  // without node_sales the session starts, key 1 moves it there, and the lookup of that node
  // fails, hence the different messages.
  const Case cases[] = {
      {"root node missing", [](EngineCore& core) { core.ivr_tree.nodes.erase("root"); },
       "Root IVR node root not found in tree"},
      {"node reached missing", [](EngineCore& core) { core.ivr_tree.nodes.erase("node_sales"); },
       "Node node_sales not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own core, since change erases a node from the tree for good.
    EngineCore core = EngineCore::create();
    c.change(core);
    const auto lines = run_demo(core, text::ascii_lower);
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().message, c.message);
    EXPECT_EQ(lines.error().cause, nullptr);
    EXPECT_TRUE(core.cdr_queue.empty());  // Step 13 never ran.
  }
}

TEST(DemoRunnerTest, BannersAreTheFixedTexts) {
  EXPECT_EQ(DEMO_START_BANNER, "[*] Initializing Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Native Core)...");
  // A hex escape swallows the hex digits that follow it, so the space after the last escape is
  // what ends it. A digit or a letter from a to f put there would change the byte.
  EXPECT_EQ(DEMO_VERIFIED_BANNER,
            "\xE2\x9C\x85 [VERIFIED] All 13 Voice AI & IVR Sub-Engines Operational in Sub-Millisecond Native Core.");
}

}  // namespace
}  // namespace kestrova::telecom_bot
