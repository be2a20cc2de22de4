// The subcommand handlers: each runs its sub-engine and prints the engine's lines.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

#include "error.hpp"
#include "telecom_bot/engine_core.hpp"

namespace kestrova::app {

using Outcome = std::expected<void, Error>;

// Announces the receptionist on `port` (nothing is bound) and waits for Ctrl+C. Fails only when
// the Ctrl+C listener cannot be set up, after the three lines are out.
asio::awaitable<Outcome> run_serve(std::uint16_t port);

// Prints the voice OTP gateway's line for `phone`, taken exactly as typed.
Outcome run_send_otp(const telecom_bot::OtpStore& otp_store, std::string_view phone);

// Prints the deepfake shield's verdict for `entropy`.
Outcome run_detect_deepfake(float entropy);

// Prints the opening banner, runs the thirteen sub-engines, then prints their numbered lines and
// the closing banner. When a sub-engine fails, only the opening banner is out and the error
// comes back unchanged.
Outcome run_demo_command(telecom_bot::EngineCore& core);

}  // namespace kestrova::app
