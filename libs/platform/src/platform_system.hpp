// What each system's file (platform_posix.cpp, platform_windows.cpp) provides to platform.cpp,
// which holds the parts that are the same everywhere. Inside the platform library only.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>

#include "kestrova/platform/platform.hpp"

namespace kestrova::platform::os {

// Writes all of `bytes` to the stream; what cannot be written (a closed stream, also one the
// process was started without, a reader that has gone, a full disk) is dropped, and the system's
// error says why. Callers hold the console's lock.
std::expected<void, Error> write_bytes(Stream stream, std::string_view bytes);

// Loads the system library `soname` (or returns the one already loaded), with the loader's reason
// on failure. Callers hold the modules' lock.
std::expected<void*, Error> open_module(const char* soname);

// Calls `try_once` until it takes the lock (true), fails (its error), `patience` has passed or
// `stop` is asked to stop, pausing between attempts with a back-off from 1 ms to 50 ms; the
// timeout's error is the system's `busy_code`, the stop's its `cancelled_code`. Asked again and again rather than waited for in the system's call, so that a holder
// that never lets go (a stopped process) cannot keep this thread, and with it the process's exit,
// forever.
std::expected<void, Error> retry_lock(std::chrono::milliseconds patience, int busy_code, const std::stop_token& stop,
                                      int cancelled_code,
                                      const std::function<std::expected<bool, Error>()>& try_once);

// Waits until a Ctrl+C arrives, on the coroutine's executor (a pipe on POSIX, an event on
// Windows). Only while Ctrl+C is held (acquire_interrupt).
asio::awaitable<std::expected<void, Error>> wait_for_interrupt_signal();

}  // namespace kestrova::platform::os
