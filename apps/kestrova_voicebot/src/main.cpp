// Process entry: set up the process, then run the program with the updater settings it was built with.
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/platform/platform.hpp"
#include "program.hpp"
#include "kestrova/self_update/updater.hpp"

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  const std::vector<std::string> arguments = kestrova::platform::process_arguments(argc, argv);
  const std::vector<std::string_view> args(arguments.begin(), arguments.end());
  return kestrova::app::run_program(args, kestrova::self_update::built_in_updater_settings());
}
