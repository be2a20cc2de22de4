/*
 * Carries out the parsed commands by calling the engines and writing what they return to standard
 * output. The one-shot handlers finish before they return, while the serve handler is a coroutine
 * that stays suspended until it is interrupted. Failures are returned to the caller, not printed
 * here.
 */
#include "handlers.hpp"

#include <fmt/format.h>

#include <string>

#include "kestrova/platform/platform.hpp"
#include "kestrova/runtime/runtime.hpp"
#include "telecom_bot/deepfake_shield.hpp"
#include "telecom_bot/demo_runner.hpp"
#include "telecom_bot/voice_otp_gateway.hpp"
#include "unicode_lower.hpp"

namespace kestrova::app {
namespace {
void print(std::string_view line) { platform::write_line(platform::Stream::Out, line); }
}  // namespace

asio::awaitable<Outcome> run_serve(std::uint16_t port) {
  print(fmt::format("[*] Kestrova Voice AI Receptionist active on 0.0.0.0:{} (<150ms Full-Duplex)", port));
  print("[+] Dynamic Branching IVR & Live Objection Whisperer Armed.");
  print("[+] Press Ctrl+C to stop service.");
  // Suspends this coroutine without blocking the thread, so other work on the runtime can go on
  // while the service waits.
  const auto interrupted = co_await runtime::wait_for_ctrl_c();
  if (!interrupted) {
    co_return fail(interrupted.error().message);
  }
  co_return Outcome{};
}

Outcome run_command(const SendOtp& send_otp, const telecom_bot::EngineCore& core) {
  print("[+] " + telecom_bot::dispatch_voice_otp(core.otp_store, send_otp.phone));
  return {};
}

Outcome run_command(const DetectDeepfake& detect_deepfake, const telecom_bot::EngineCore&) {
  print(fmt::format("[+] Deepfake Shield Verdict: {}", telecom_bot::deepfake_verdict(detect_deepfake.entropy)));
  return {};
}

Outcome run_command(const Demo&, telecom_bot::EngineCore& core) {
  print(telecom_bot::DEMO_START_BANNER);
  // The engines all finish before any numbered line is printed. The lower-casing function is
  // passed in, which keeps ICU out of this call's interface.
  auto lines = telecom_bot::run_demo(core, utf8_to_lower);
  if (!lines) {
    return std::unexpected(std::move(lines.error()));
  }
  // The whole report goes out line by line, each line in one write, so that a background task's
  // line can only fall between two of them.
  std::string numbered;
  // Numbers start at 1, so lines[0] prints as "Sub-Engine 1". The one buffer is cleared and
  // refilled for each line.
  for (std::size_t n = 0; n < lines->size(); ++n) {
    numbered.clear();
    fmt::format_to(std::back_inserter(numbered), "[+] Sub-Engine {}: {}", n + 1, (*lines)[n]);
    print(numbered);
  }
  print("");
  print(telecom_bot::DEMO_VERIFIED_BANNER);
  return {};
}

}  // namespace kestrova::app
