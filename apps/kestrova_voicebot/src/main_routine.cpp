#include "main_routine.hpp"

#include <optional>
#include <utility>

#include "command_line.hpp"
#include "handlers.hpp"
#include "platform.hpp"
#include "telecom_bot/engine_core.hpp"
#include "updater.hpp"

namespace kestrova::app {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

RunResult to_result(Outcome outcome) {
  if (outcome) {
    return Succeeded{};
  }
  return std::move(outcome.error());
}

std::string program_name_for(std::span<const std::string_view> args) {
  std::optional<std::string_view> argv0;
  if (!args.empty()) {
    argv0 = args.front();
  }
  const auto executable = platform::executable_path();
  return program_name(argv0, executable ? *executable : std::filesystem::path{});
}

}  // namespace

asio::awaitable<RunResult> main_routine(runtime::Runtime& runtime, self_update::UpdaterSettingsPtr updater_settings,
                                        std::span<const std::string_view> args) {
  // The process's one updater, held for the whole run. With a release feed built in, it starts
  // looking for a release in the background at once; the command never waits for it.
  const std::shared_ptr<self_update::OtaUpdater> updater =
      self_update::create_updater(runtime, std::move(updater_settings));

  const std::string program = program_name_for(args);
  const auto words = args.empty() ? args : args.subspan(1);
  auto cli = parse_command_line(program, words);
  if (!cli) {
    const auto stream = cli.error().stream == cli::Stream::Out ? platform::Stream::Out : platform::Stream::Err;
    platform::write_text(stream, cli.error().text);
    co_return ParserExit{cli.error().status};
  }

  // The record is built for every subcommand, and dropped when the handler has returned.
  auto core = telecom_bot::EngineCore::create();
  const CliCommand command = cli->command.value_or(Demo{});
  if (const auto* serve = std::get_if<Serve>(&command)) {
    co_return to_result(co_await run_serve(serve->port));
  }
  if (const auto* send = std::get_if<SendOtp>(&command)) {
    co_return to_result(run_send_otp(core.otp_store, send->phone));
  }
  if (const auto* detect = std::get_if<DetectDeepfake>(&command)) {
    co_return to_result(run_detect_deepfake(detect->entropy));
  }
  co_return to_result(run_demo_command(core));
}

int exit_status(const RunResult& result) {
  return std::visit(Overloaded{
                        [](const Succeeded&) { return 0; },
                        [](const Error& error) {
                          platform::write_line(platform::Stream::Err, "Error: " + error.message);
                          return 1;
                        },
                        [](const ParserExit& exit) { return exit.status; },
                    },
                    result);
}

}  // namespace kestrova::app
