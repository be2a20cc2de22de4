// The main routine: parse the command line, build the engine core, run one handler.
#pragma once

#include <asio/awaitable.hpp>

#include <span>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "runtime.hpp"
#include "updater.hpp"

namespace kestrova::app {

// How the run ends: success, a failure to report after "Error: ", or the parser's own ending
// (help or usage error), whose text is already printed and whose status the process returns.
struct Succeeded {};
struct ParserExit {
  int status = 0;
};
using RunResult = std::variant<Succeeded, Error, ParserExit>;

// `args` is the whole argument vector, program path first (it may be empty). The process's updater
// is created from `updater_settings` and held for the run.
asio::awaitable<RunResult> main_routine(runtime::Runtime& runtime, self_update::UpdaterSettingsPtr updater_settings,
                                        std::span<const std::string_view> args);

// Turns the run's result into the exit status, printing the "Error: " line for a failure.
int exit_status(const RunResult& result);

}  // namespace kestrova::app
