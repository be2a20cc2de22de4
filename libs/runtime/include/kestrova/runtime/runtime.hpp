// The async runtime on Asio: the main routine runs on the main thread, background tasks on worker
// threads that start with the first task. Shutdown drops every task that is waiting.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "kestrova/error/error.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova::runtime {

// The environment variable that overrides the number of worker threads.
inline constexpr const char* WORKER_THREADS_VARIABLE = "KESTROVA_WORKER_THREADS";

// The most worker threads the environment may ask for; more could not all be started.
inline constexpr std::size_t MAX_WORKER_THREADS = 4096;

// How many worker threads the runtime uses: KESTROVA_WORKER_THREADS when that is a positive
// decimal integer up to MAX_WORKER_THREADS, else one per logical processor (at least one). An
// environment value that is set but not such an integer is an error.
std::expected<std::size_t, Error> worker_count_from_environment();

class Runtime {
 public:
  // Reads the worker count from the environment; starts no thread yet.
  static std::expected<std::unique_ptr<Runtime>, Error> create();
  explicit Runtime(std::size_t worker_count);
  ~Runtime();  // Shuts down, if shutdown() was not called.
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `main_routine` on the calling thread until it completes and returns its result. An
  // exception escaping it ends the process (std::terminate).
  template <class T>
  T block_on(asio::awaitable<T> main_routine);

  // Starts `task` in the background on the worker threads (starting them on the first call).
  // Nothing waits for it; an exception escaping it ends the whole process. Safe from any thread.
  void spawn(asio::awaitable<void> task);

  // The executor of the worker threads, for timers and I/O objects of background tasks. Using it
  // does not start the workers; spawn() does.
  asio::any_io_executor background_executor();

  // The executor of the main routine (the main thread).
  asio::any_io_executor main_executor();

  std::size_t worker_count() const { return worker_count_; }
  bool workers_started() const;

  // Stops the workers and drops every background task that is waiting (on a timer, a socket or
  // any other Asio operation), without waiting for what it waits on. A task that is running
  // between two waits runs on to its next wait first; one that blocks its thread outside Asio
  // (waiting for a lock, say) learns of the shutdown from stopping() and should give up. Idempotent.
  void shutdown();

  // Asked to stop when shutdown() begins, before it waits for the workers.
  std::stop_token stopping() const;

 private:
  void start_workers();
  // Runs the main io_context on the calling thread until `done` is set by a handler it runs.
  void run_main_until(const bool& done);
  std::size_t worker_count_;
  struct State;
  std::unique_ptr<State> state_;
};

// Waits, without using processor time, until Ctrl+C is pressed. Ctrl+C is the program's only
// while a wait holds it (platform::wait_for_interrupt); failing to take it is the error.
asio::awaitable<std::expected<void, Error>> wait_for_ctrl_c();

}  // namespace kestrova::runtime

#include "kestrova/runtime/runtime_inl.hpp"  // block_on's template body.
