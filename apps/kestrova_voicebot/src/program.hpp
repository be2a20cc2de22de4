// The whole run of the program after process set-up: create the runtime, run the main routine on
// this thread, shut down, and hand how the run ended to exit_status for its text and status.
#pragma once

#include <span>
#include <string_view>

#include "kestrova/self_update/updater.hpp"

namespace kestrova::app {

// `args` is the whole argument vector, program path first (it may be empty). `updater_settings`
// are the settings the process's updater is created with. Returns the exit status.
int run_program(std::span<const std::string_view> args, self_update::UpdaterSettingsPtr updater_settings);

}  // namespace kestrova::app
