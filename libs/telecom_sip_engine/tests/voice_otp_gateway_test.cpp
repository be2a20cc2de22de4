/*
 * Checks the exact line that dispatch_voice_otp returns for a store and a phone number. One test
 * runs a table of numbers against the store of a fresh EngineCore, the other fills an OtpStore by
 * hand; both build the expected text with expected_line.
 */
#include "telecom_bot/voice_otp_gateway.hpp"

#include <gtest/gtest.h>

#include <string>

#include <kestrova/build_settings.hpp>

namespace kestrova::telecom_bot {
namespace {

std::string expected_line(std::string_view phone, std::string_view otp) {
  return "Voice OTP Gateway: Dispatched outbound call to " + std::string(phone) + " -> Spoken digits: 'Apka OTP hai " +
         std::string(otp) + "'";
}

TEST(VoiceOtpGatewayTest, SpeaksTheStoredCodeOnlyForAnExactMatch) {
  const EngineCore core = EngineCore::create();
  struct Case {
    std::string_view phone;
    std::string_view otp;
  };
  // The near misses differ from the first number by a single character, so a lookup that trimmed
  // or normalised its key would show up here as a wrong code.
  const Case cases[] = {
      {"+910000000001", build_settings::DEMO_OTP},
      {"+919123456789", build_settings::DEFAULT_OTP},
      {"910000000001", build_settings::DEFAULT_OTP},    // Without the plus sign.
      {"+91 0000000001", build_settings::DEFAULT_OTP},  // A blank after the country code.
      {"+910000000001 ", build_settings::DEFAULT_OTP},  // A trailing blank.
      {"", build_settings::DEFAULT_OTP},
      {"call-me+abc", build_settings::DEFAULT_OTP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(dispatch_voice_otp(core.otp_store, c.phone), expected_line(c.phone, c.otp));
  }
  // Spelled out without expected_line, to pin the wording independently of that helper; the empty
  // number leaves two blanks before the arrow.
  EXPECT_EQ(dispatch_voice_otp(core.otp_store, ""),
            "Voice OTP Gateway: Dispatched outbound call to  -> Spoken digits: 'Apka OTP hai " +
                std::string(build_settings::DEFAULT_OTP) + "'");
}

TEST(VoiceOtpGatewayTest, UsesTheStoredValueWhateverItIs) {
  OtpStore store;
  EXPECT_EQ(dispatch_voice_otp(store, "+910000000001"), expected_line("+910000000001", build_settings::DEFAULT_OTP));
  // An entry that exists but is empty must not fall back to DEFAULT_OTP: the line ends in "hai '".
  store.emplace("+1", "");
  EXPECT_EQ(dispatch_voice_otp(store, "+1"), expected_line("+1", ""));
}

}  // namespace
}  // namespace kestrova::telecom_bot
