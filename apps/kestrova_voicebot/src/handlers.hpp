// The subcommand handlers: each runs its sub-engine and prints the engine's lines.
//
// There is one `run_command` for each command type. The main routine visits the parsed command and
// calls run_command on it, so overload resolution picks the handler by the command's type, and a
// command type without a handler does not compile. Each handler is lent the engine core record and
// uses only the part its comment names.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "command_line.hpp"
#include "kestrova/error/error.hpp"
#include "telecom_bot/engine_core.hpp"

namespace kestrova::app {

using Outcome = std::expected<void, Error>;

// serve: announces the receptionist on `port` (nothing is bound) and waits for Ctrl+C. Fails only
// when the Ctrl+C listener cannot be set up, after the three lines are out.
asio::awaitable<Outcome> run_serve(std::uint16_t port);
// serve reads nothing of the record.
inline asio::awaitable<Outcome> run_command(const Serve& serve, const telecom_bot::EngineCore&) {
  return run_serve(serve.port);
}

// Whether the command looks for releases while it runs: only serve, which runs until stopped. A
// one-shot command ends before any answer could be used, so it sends nothing and loads no network
// library.
constexpr bool looks_for_releases(const Serve&) { return true; }
constexpr bool looks_for_releases(const SendOtp&) { return false; }
constexpr bool looks_for_releases(const DetectDeepfake&) { return false; }
constexpr bool looks_for_releases(const Demo&) { return false; }

// send-otp: prints the voice OTP gateway's line for the phone, taken exactly as typed, with the
// code from the record's OTP store.
Outcome run_command(const SendOtp& send_otp, const telecom_bot::EngineCore& core);

// detect-deepfake: prints the deepfake shield's verdict for the entropy. Reads nothing of the record.
Outcome run_command(const DetectDeepfake& detect_deepfake, const telecom_bot::EngineCore& core);

// demo: prints the opening banner, runs the thirteen sub-engines on the record (which they change),
// then prints their numbered lines and the closing banner. When a sub-engine fails, only the
// opening banner is out and the error comes back unchanged.
Outcome run_command(const Demo& demo, telecom_bot::EngineCore& core);

}  // namespace kestrova::app
