// Runs the platform's Ctrl+C wait on an event loop of its own, for at most a given time.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <ostream>

#include "kestrova/error/error.hpp"

namespace kestrova::platform {

enum class WaitEnd { Completed, Failed, TimedOut };

inline std::ostream& operator<<(std::ostream& out, WaitEnd end) {
  return out << (end == WaitEnd::Completed ? "completed" : end == WaitEnd::Failed ? "failed" : "timed out");
}

// How `wait` ended: it completed, it failed, or it was still waiting after `limit` and was dropped
// then with its event loop, as shutdown drops a task.
inline WaitEnd wait_within(asio::awaitable<std::expected<void, Error>> wait, std::chrono::milliseconds limit) {
  std::optional<WaitEnd> end;
  asio::io_context context;
  asio::co_spawn(context, std::move(wait), [&](std::exception_ptr failure, std::expected<void, Error> result) {
    end = failure == nullptr && result.has_value() ? WaitEnd::Completed : WaitEnd::Failed;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!end && std::chrono::steady_clock::now() < deadline) {
    (void)context.run_one_until(deadline);
  }
  return end.value_or(WaitEnd::TimedOut);
}

}  // namespace kestrova::platform
