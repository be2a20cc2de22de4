#include "program.hpp"

#include <utility>

#include "exit_status.hpp"
#include "main_routine.hpp"
#include "kestrova/runtime/runtime.hpp"

namespace kestrova::app {
namespace {

// The run up to its ending: the runtime, the main routine on this thread, the shutdown that drops
// whatever background work is still waiting.
RunResult run(std::span<const std::string_view> args, self_update::UpdaterSettingsPtr updater_settings) {
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    return RuntimeFailed{std::move(runtime.error())};
  }
  RunResult result = (*runtime)->block_on(main_routine(**runtime, std::move(updater_settings), args));
  (*runtime)->shutdown();
  return result;
}

}  // namespace

int run_program(std::span<const std::string_view> args, self_update::UpdaterSettingsPtr updater_settings) {
  return exit_status(run(args, std::move(updater_settings)));
}

}  // namespace kestrova::app
