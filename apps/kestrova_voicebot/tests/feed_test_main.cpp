// Process entry of the executable's test build: as src/main.cpp, except that the updater's feed,
// signing key and trusted certificates come from the environment the test sets up for it.
#include <string_view>
#include <vector>

#include "kestrova/platform/platform.hpp"
#include "program.hpp"
#include "settings_from_environment.hpp"

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  const std::vector<std::string_view> args(argv, argv + argc);
  return kestrova::app::run_program(args, kestrova::self_update::testing::updater_settings_from_environment());
}
