// The voice OTP gateway: reports the outbound call that speaks a one-time password to a phone.
#pragma once

#include <string>
#include <string_view>

#include "telecom_bot/engine_core.hpp"

namespace kestrova::telecom_bot {

// The line reporting the call to `phone` (used verbatim, never validated or trimmed). The code is
// the store's entry for exactly that text, or the gateway's default code when there is none.
std::string dispatch_voice_otp(const OtpStore& otp_store, std::string_view phone);

}  // namespace kestrova::telecom_bot
