#include "kestrova/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrova/platform/platform_wait.hpp"

namespace kestrova::runtime {
namespace {

// An io_context whose pending operations can be destroyed before the object itself goes: the
// base class keeps that step (shutting down its services) for its destructor.
class WorkerContext : public asio::io_context {
 public:
  explicit WorkerContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  // Destroys every operation that has not completed, and with them the coroutine frames that wait
  // on them. The context must no longer be run by any thread.
  void destroy_pending_operations() { shutdown(); }
};

int concurrency_hint(std::size_t worker_count) {
  return static_cast<int>(std::min<std::size_t>(worker_count, static_cast<std::size_t>(INT_MAX)));
}

void end_process_if_failed(std::exception_ptr exception) {
  if (exception) {
    detail::end_process_on(exception);
  }
}

}  // namespace

namespace detail {
void end_process_on(std::exception_ptr exception) noexcept {
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    std::terminate();  // With the exception current, so the terminate handler reports it.
  }
}
}  // namespace detail

std::expected<std::size_t, Error> worker_count_from_environment() {
  const char* value = std::getenv(WORKER_THREADS_VARIABLE);
  if (value == nullptr) {
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }
  const std::string_view text(value);
  const char* const end = text.data() + text.size();
  std::size_t count = 0;
  // from_chars takes no sign or blank for an unsigned type; the digit check keeps it that way.
  const bool digits_only =
      !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  const auto [rest, error] = std::from_chars(text.data(), end, count);
  if (!digits_only || error != std::errc{} || rest != end || count == 0) {
    return fail("invalid " + std::string(WORKER_THREADS_VARIABLE) + " value '" +
                                        std::string(text) + "': expected a positive integer");
  }
  if (count > MAX_WORKER_THREADS) {
    return fail("invalid " + std::string(WORKER_THREADS_VARIABLE) + " value '" +
                                        std::string(text) + "': at most " + std::to_string(MAX_WORKER_THREADS) +
                                        " worker threads");
  }
  return count;
}

struct Runtime::State {
  explicit State(std::size_t worker_count) : workers_context(concurrency_hint(worker_count)) {}

  // Declared first, destroyed last: frames of the main context may still hold objects of it.
  WorkerContext workers_context;
  asio::executor_work_guard<asio::io_context::executor_type> workers_guard{workers_context.get_executor()};
  asio::io_context main_context{1};

  std::stop_source stopping;
  std::mutex mutex;  // Guards the fields below.
  std::vector<std::thread> workers;
  bool shut_down = false;
  std::atomic<bool> started{false};
};

std::expected<std::unique_ptr<Runtime>, Error> Runtime::create() {
  const auto worker_count = worker_count_from_environment();
  if (!worker_count) {
    return std::unexpected(worker_count.error());
  }
  return std::make_unique<Runtime>(*worker_count);
}

Runtime::Runtime(std::size_t worker_count)
    : worker_count_(std::max<std::size_t>(1, worker_count)), state_(std::make_unique<State>(worker_count_)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  const std::lock_guard lock(state_->mutex);
  if (state_->shut_down) {
    return;  // Dropped: the task's frame goes with `task`.
  }
  if (!state_->started.load()) {
    start_workers();
  }
  // Launched from a posted handler, never here: co_spawn runs the task at once when called on a
  // worker thread, and it must not run under the lock (it may spawn in turn). A launch still
  // queued at shutdown is destroyed with the other pending operations.
  const auto executor = state_->workers_context.get_executor();
  asio::post(executor, [executor, task = std::move(task)]() mutable {
    asio::co_spawn(executor, std::move(task), end_process_if_failed);
  });
}

asio::any_io_executor Runtime::background_executor() { return state_->workers_context.get_executor(); }

asio::any_io_executor Runtime::main_executor() { return state_->main_context.get_executor(); }

bool Runtime::workers_started() const { return state_->started.load(); }

std::stop_token Runtime::stopping() const { return state_->stopping.get_token(); }

void Runtime::start_workers() {
  state_->workers.reserve(worker_count_);
  for (std::size_t n = 0; n < worker_count_; ++n) {
    state_->workers.emplace_back([context = &state_->workers_context] { context->run(); });
  }
  state_->started.store(true);
}

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->shut_down) {
      return;
    }
    state_->shut_down = true;
    workers.swap(state_->workers);
  }
  // Each worker finishes the handler it is running (a task runs on to its next wait), then
  // returns; nothing waits for the timers or I/O that tasks are suspended on. A handler blocked
  // outside Asio is told to give up first.
  state_->stopping.request_stop();
  state_->workers_guard.reset();
  state_->workers_context.stop();
  for (std::thread& worker : workers) {
    worker.join();
  }
  state_->workers_context.destroy_pending_operations();
}

void Runtime::run_main_until(const bool& done) {
  asio::io_context& context = state_->main_context;
  context.restart();
  while (!done) {
    if (context.run_one() == 0) {
      // Out of work with the routine unfinished: what it waited on was destroyed (its context
      // shut down under it), so it can never finish. That is a fault of the program.
      platform::write_line(platform::Stream::Err, "fatal: the main routine was dropped before it finished");
      std::terminate();
    }
  }
}

asio::awaitable<std::expected<void, Error>> wait_for_ctrl_c() { return platform::wait_for_interrupt(); }

}  // namespace kestrova::runtime
