// The main routine: parse the command line, build the engine core, run the command's handler.
#pragma once

#include <asio/awaitable.hpp>

#include <span>
#include <string_view>

#include "exit_status.hpp"
#include "kestrova/runtime/runtime.hpp"
#include "kestrova/self_update/updater.hpp"

namespace kestrova::app {

// `args` is the whole argument vector, program path first (it may be empty). The process's updater
// is created from `updater_settings` and held for the run. Prints nothing of its own: help and usage
// reports and failures come back in the result, for exit_status.
asio::awaitable<RunResult> main_routine(runtime::Runtime& runtime, self_update::UpdaterSettingsPtr updater_settings,
                                        std::span<const std::string_view> args);

}  // namespace kestrova::app
