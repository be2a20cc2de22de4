/*
 * Drives the sub-engines in a fixed order against one EngineCore, which the caller supplies and
 * which is the sole state carried from step to step. Each report becomes one element of the result
 * vector, so step order is line order. The IVR step is the one that can fail, and its result is
 * checked before its line is taken. The closing CDR step leaves its record in the core's queue
 * after the run.
 */
#include "telecom_bot/demo_runner.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <kestrova/build_settings.hpp>

#include "telecom_bot/compliance_auditor.hpp"
#include "telecom_bot/deepfake_shield.hpp"
#include "telecom_bot/dispatch_engines.hpp"
#include "telecom_bot/dynamic_ivr_tree.hpp"
#include "telecom_bot/full_duplex_agent.hpp"
#include "telecom_bot/objection_whisperer.hpp"
#include "telecom_bot/voice_otp_gateway.hpp"

namespace kestrova::telecom_bot {
namespace {

constexpr std::string_view DEMO_CALL_ID = "call_ai_8899";
constexpr std::size_t DEMO_STEPS = 13;

// mu-law digital silence.
constexpr std::array<std::uint8_t, MULAW_FRAME_BYTES> SILENT_FRAME = [] {
  std::array<std::uint8_t, MULAW_FRAME_BYTES> frame{};
  // Byte 0xFF expands to sample 0, so the frame's RMS is 0 and cannot exceed a barge-in threshold
  // of zero or more.
  frame.fill(0xFF);
  return frame;
}();

}  // namespace

CallDetailRecord demo_call_detail_record() {
  std::string recording_url;
  // 16 is the length of the path appended below, so the string needs no second allocation.
  recording_url.reserve(build_settings::RECORDING_STORE_URL.size() + 16);
  recording_url.append(build_settings::RECORDING_STORE_URL).append("/rec/call_89.wav");
  return CallDetailRecord{
      .code = 3,
      .call_id = std::string(DEMO_CALL_ID),
      .direction = "inbound",
      .caller_number = std::string(DEMO_PHONE),
      .reference = "101",
      .outcome = "order_placed",
      .sentiment = "highly_positive",
      .recording_url = std::move(recording_url),
      .summary = "Customer ordered 5 Enterprise licenses after AI demonstration",
      .timestamp = 1700000142,
      .duration_secs = 142,
  };
}

std::expected<std::vector<std::string>, Error> run_demo(EngineCore& core, LowerCase lower_case) {
  std::vector<std::string> lines;
  lines.reserve(DEMO_STEPS);

  lines.push_back(run_full_duplex_frame(core, DEMO_CALL_ID, SILENT_FRAME));

  auto ivr_line = navigate_ivr(core.ivr_tree, '1');
  if (!ivr_line) {
    // The line already collected is dropped, but changes that step 1 made to the core stay.
    return std::unexpected(std::move(ivr_line.error()));
  }
  lines.push_back(std::move(*ivr_line));

  lines.push_back(dispatch_voice_otp(core.otp_store, DEMO_PHONE));
  // The sentence matches PriceTooHigh through "costly"; "price" alone is not a keyword, as the
  // rule asks for "high price".
  lines.push_back(whisper_line(detect_objection(core, "Mujhe discount chahiye price bohot costly hai", lower_case)));

  // The demo has no audio to score: it reports the authentic verdict without asking the shield.
  std::string authenticity = "Voice Authenticity: ";
  authenticity.append(AUTHENTIC_VOICE_VERDICT);
  lines.push_back(std::move(authenticity));

  lines.push_back(transcribe_voicemail(45, "+919123456789"));
  lines.push_back(dispatch_vernacular_survey("+919988776655", "Hindi"));
  lines.push_back(dispatch_cod_confirmation("ORD-9021", 2499.0));
  lines.push_back(audit_disclosures("This call is recorded for quality by an authorized representative"));
  lines.push_back(confirm_table_booking(core, 4, "Kiran Vadhe", "8:00 PM Tonight"));
  lines.push_back(capture_loopback_audio("Google Meet"));
  lines.push_back(dump_broadcast_buffer(core, "Caller_902"));
  lines.push_back(emit_call_detail_record(core, demo_call_detail_record()));
  return lines;
}

}  // namespace kestrova::telecom_bot
