#include "program.hpp"

#include "main_routine.hpp"
#include "platform.hpp"
#include "runtime.hpp"

namespace kestrova::app {
namespace {
// Exit status when the runtime cannot be set up (a bad worker-count override, for one); 1 and 2
// belong to the main routine and the command line.
constexpr int RUNTIME_SETUP_FAILED = 3;
}  // namespace

int run_program(std::span<const std::string_view> args, self_update::UpdaterSettingsPtr updater_settings) {
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    platform::write_line(platform::Stream::Err, "error: " + runtime.error().message);
    return RUNTIME_SETUP_FAILED;
  }
  const auto result = (*runtime)->block_on(main_routine(**runtime, std::move(updater_settings), args));
  (*runtime)->shutdown();
  return exit_status(result);
}

}  // namespace kestrova::app
