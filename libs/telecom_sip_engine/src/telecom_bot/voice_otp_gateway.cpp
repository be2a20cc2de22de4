/*
 * Looks the number up in the OTP store and puts the code found, or the build's default code for an
 * unknown number, into one report line.
 */
#include "telecom_bot/voice_otp_gateway.hpp"

#include <fmt/format.h>

#include <kestrova/build_settings.hpp>

namespace kestrova::telecom_bot {

std::string dispatch_voice_otp(const OtpStore& otp_store, std::string_view phone) {
  const auto entry = otp_store.find(phone);
  const std::string otp = entry != otp_store.end() ? entry->second : std::string(build_settings::DEFAULT_OTP);
  return fmt::format("Voice OTP Gateway: Dispatched outbound call to {} -> Spoken digits: 'Apka OTP hai {}'",
                     phone, otp);
}

}  // namespace kestrova::telecom_bot
