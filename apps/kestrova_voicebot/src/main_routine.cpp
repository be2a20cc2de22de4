#include "main_routine.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "command_line.hpp"
#include "handlers.hpp"
#include "kestrova/platform/platform.hpp"
#include "telecom_bot/engine_core.hpp"
#include "kestrova/self_update/updater.hpp"

namespace kestrova::app {
namespace {

// Gives every handler's result one type for the visit: a handler that never suspends has its
// outcome at once, serve's is awaited.
asio::awaitable<Outcome> when_done(Outcome outcome) { co_return outcome; }
asio::awaitable<Outcome> when_done(asio::awaitable<Outcome> running) { return running; }

RunResult to_result(Outcome outcome) {
  if (outcome) {
    return Succeeded{};
  }
  return CommandFailed{std::move(outcome.error())};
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
  // The process's one updater, held for the whole run. It looks for releases only once the
  // command is known to be one that does (serve); the command never waits for it.
  const std::shared_ptr<self_update::OtaUpdater> updater =
      self_update::create_updater(runtime, std::move(updater_settings));

  const std::string program = program_name_for(args);
  const auto words = args.empty() ? args : args.subspan(1);
  auto cli = parse_command_line(program, words);
  if (!cli) {
    co_return std::move(cli.error());
  }

  // The record is built for every subcommand, and dropped when the handler has returned.
  auto core = telecom_bot::EngineCore::create();
  const CliCommand command = cli->command.value_or(Demo{});
  if (std::visit([](const auto& chosen) { return looks_for_releases(chosen); }, command)) {
    self_update::start_release_checks(updater);
  }
  co_return to_result(co_await std::visit(
      [&core](const auto& chosen) { return when_done(run_command(chosen, core)); }, command));
}

}  // namespace kestrova::app
