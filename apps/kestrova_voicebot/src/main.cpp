// Process entry: create the runtime, run the main routine on this thread, shut down, exit.
#include <string_view>
#include <vector>

#include "main_routine.hpp"
#include "platform.hpp"
#include "runtime.hpp"

namespace {
// Exit status when the runtime cannot be set up (a bad worker-count override, for one); 1 and 2
// belong to the main routine and the command line.
constexpr int RUNTIME_SETUP_FAILED = 3;
}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  auto runtime = kestrova::runtime::Runtime::create();
  if (!runtime) {
    kestrova::platform::write_line(kestrova::platform::Stream::Err, "error: " + runtime.error().message);
    return RUNTIME_SETUP_FAILED;
  }
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto result = (*runtime)->block_on(kestrova::app::main_routine(**runtime, args));
  (*runtime)->shutdown();
  return kestrova::app::exit_status(result);
}
