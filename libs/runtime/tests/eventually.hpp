// A bounded wait for something another thread does, for the runtime's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestrova::runtime::testing {

// Polls `condition` for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kestrova::runtime::testing
