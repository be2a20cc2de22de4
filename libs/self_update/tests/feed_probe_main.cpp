// A stand-in for the application in whole-process tests of the updater: creates the updater as the
// main routine's first step does, stays up for the given milliseconds (as a command would), then
// shuts the runtime down like the process entry. Usage: self_update_feed_probe MILLISECONDS
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "ota_updater.hpp"
#include "platform.hpp"
#include "runtime.hpp"

namespace {

asio::awaitable<void> main_routine(kestrova::runtime::Runtime& runtime, long milliseconds) {
  const auto updater = kestrova::self_update::OtaUpdater::create(runtime);
  asio::steady_timer command(runtime.main_executor(), std::chrono::milliseconds(milliseconds));
  co_await command.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  auto runtime = kestrova::runtime::Runtime::create();
  if (!runtime || argc != 2) {
    return 2;
  }
  (*runtime)->block_on(main_routine(**runtime, std::strtol(argv[1], nullptr, 10)));
  (*runtime)->shutdown();
  return 0;
}
