/*
 * Exercises the runtime from the outside: main routines run by block_on, tasks started with spawn,
 * shutdown while tasks wait or run, exceptions that escape, and the worker count read from the
 * environment. Tasks report through variables that the test or the main routine owns, and tests
 * poll the atomics with eventually before they act on a task's progress. Where a test body spawns
 * a task directly, those atomics are declared before the Runtime, so they outlive the frames that
 * refer to them.
 */
#include "kestrova/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "eventually.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;

// Counts its own destruction: tells whether a task's frame has been destroyed.
struct FrameGuard {
  // Not owned: the counter must outlive the frame. A copied guard would count twice, so each task
  // builds its own in place.
  std::atomic<int>* destroyed;
  ~FrameGuard() { ++*destroyed; }
};

using testing::eventually;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // The timer takes the executor of the coroutine that awaits it, so the same helper serves the
  // main routine and background tasks. It lives in the frame and goes when the frame is dropped.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- The main routine ------------------------------------------------------------------------

asio::awaitable<std::thread::id> current_thread_after_a_wait() {
  // Suspends first, so the id is read in a later handler, on whichever thread runs the context
  // then.
  co_await sleep_for(1ms);
  co_return std::this_thread::get_id();
}

asio::awaitable<void> set_after_a_wait(bool& flag) {
  co_await sleep_for(1ms);
  flag = true;
}

TEST(RuntimeTest, BlockOnRunsTheRoutineOnTheCallingThread) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(current_thread_after_a_wait()), std::this_thread::get_id());
  bool ran = false;
  runtime.block_on(set_after_a_wait(ran));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(runtime.workers_started()) << "a run that spawns nothing starts no thread";
}

// ---- Background tasks ------------------------------------------------------------------------

asio::awaitable<void> report_thread(std::thread::id& where, asio::any_io_executor main, asio::steady_timer& wake) {
  co_await sleep_for(1ms);
  where = std::this_thread::get_id();
  // The timer is also used by the main routine, so the cancel is posted to the main thread instead
  // of being called from the worker. Posting after the write to `where` also makes that write
  // visible to the main routine when it resumes.
  asio::post(main, [&wake] { wake.cancel(); });
}

asio::awaitable<std::thread::id> spawn_and_wait(Runtime& runtime) {
  std::thread::id where;
  asio::steady_timer wake(runtime.main_executor(), 5s);  // Cancelled by the task; expiry is a hang guard.
  runtime.spawn(report_thread(where, runtime.main_executor(), wake));
  asio::error_code error;
  // The posted cancel cannot run before this wait has begun: one thread runs the main context, and
  // it is busy here until the coroutine suspends. redirect_error turns the cancellation into a
  // value; as an exception it would escape the routine and end the process.
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, error));
  EXPECT_EQ(error, asio::error::operation_aborted) << "the task never reported back";
  co_return where;
}

TEST(RuntimeTest, SpawnRunsTheTaskOnAWorkerThread) {
  Runtime runtime(2);
  EXPECT_FALSE(runtime.workers_started());
  (void)runtime.background_executor();
  EXPECT_FALSE(runtime.workers_started()) << "taking the executor must not start the workers";
  const std::thread::id where = runtime.block_on(spawn_and_wait(runtime));
  EXPECT_TRUE(runtime.workers_started());
  // A default id stands for no thread, so this fails if the task never wrote its own.
  EXPECT_NE(where, std::thread::id());
  EXPECT_NE(where, std::this_thread::get_id());
}

asio::awaitable<void> spawn_nested(Runtime& runtime, int depth, std::atomic<int>& deepest) {
  // Separate load and store are enough: each level stores its depth before it spawns the next one.
  deepest = std::max(deepest.load(), depth);
  if (depth < 3) {
    runtime.spawn(spawn_nested(runtime, depth + 1, deepest));
  }
  co_return;
}

// With a single worker, no other thread could run the nested task, so spawn must neither wait for
// it nor run it under the runtime's lock. Depths 1 and 2 spawn, depth 3 stops.
TEST(RuntimeTest, TasksCanSpawnTasks) {
  std::atomic<int> deepest{0};
  Runtime runtime(1);
  runtime.spawn(spawn_nested(runtime, 1, deepest));
  EXPECT_TRUE(eventually([&] { return deepest == 3; }));
}

asio::awaitable<void> wait_an_hour(std::atomic<int>& waiting, std::atomic<int>& destroyed,
                                   std::atomic<bool>& woke) {
  // Built before `waiting` is raised, so a test that sees the count knows the guard exists and
  // will report the frame's end.
  const FrameGuard guard{&destroyed};
  ++waiting;
  co_await sleep_for(1h);
  woke = true;
}

TEST(RuntimeTest, ShutdownDropsWaitingTasksAtOnce) {
  constexpr int TASKS = 5;
  std::atomic<int> waiting{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> woke{false};
  Runtime runtime(3);
  for (int n = 0; n < TASKS; ++n) {
    runtime.spawn(wait_an_hour(waiting, destroyed, woke));
  }
  // All five must have started: a task dropped while still queued has no guard yet, and
  // `destroyed` would stay below TASKS.
  ASSERT_TRUE(eventually([&] { return waiting == TASKS; }));
  EXPECT_EQ(destroyed, 0);

  const auto start = std::chrono::steady_clock::now();
  runtime.shutdown();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 2s) << "shutdown waited on the tasks' timers";  // A hang guard, not a timing.
  // Checked while the runtime still exists, so shutdown() itself must have destroyed the frames,
  // not a later destructor.
  EXPECT_EQ(destroyed, TASKS) << "the frames of the dropped tasks were not destroyed";
  EXPECT_FALSE(woke);
  runtime.shutdown();  // Idempotent.
  EXPECT_EQ(destroyed, TASKS);
}

asio::awaitable<void> step_between_two_waits(std::atomic<bool>& in_step, std::atomic<bool>& step_done,
                                             std::atomic<bool>& after_second_wait,
                                             std::atomic<int>& destroyed) {
  const FrameGuard guard{&destroyed};
  co_await sleep_for(10ms);
  in_step = true;
  // Blocks the worker thread itself, unlike the awaited sleep_for, so shutdown has to join a
  // thread that is in the middle of a handler.
  std::this_thread::sleep_for(150ms);  // Busy between two waits while shutdown is called.
  step_done = true;
  co_await sleep_for(1h);
  after_second_wait = true;
}

TEST(RuntimeTest, ShutdownLetsARunningStepReachItsNextWait) {
  std::atomic<bool> in_step{false};
  std::atomic<bool> step_done{false};
  std::atomic<bool> after_second_wait{false};
  std::atomic<int> destroyed{0};
  Runtime runtime(2);
  runtime.spawn(step_between_two_waits(in_step, step_done, after_second_wait, destroyed));
  ASSERT_TRUE(eventually([&] { return in_step.load(); }));
  runtime.shutdown();
  EXPECT_TRUE(step_done) << "shutdown returned while the task was still in its step";
  EXPECT_FALSE(after_second_wait);
  EXPECT_EQ(destroyed, 1);
}

asio::awaitable<void> mark_ran(std::atomic<bool>& ran) {
  ran = true;
  co_return;
}

TEST(RuntimeTest, TasksSpawnedAfterShutdownAreDropped) {
  std::atomic<bool> ran{false};
  Runtime runtime(1);
  runtime.shutdown();
  // spawn() sees the shutdown and returns before it would start workers, so nothing can run the
  // task later and the flag can be checked at once.
  runtime.spawn(mark_ran(ran));
  EXPECT_FALSE(runtime.workers_started());
  EXPECT_FALSE(ran);
}

// Takes the destructor's path to shutdown; the atomics sit outside the block so that they can be
// read after it.
TEST(RuntimeTest, DestructionDropsWaitingTasks) {
  std::atomic<int> waiting{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> woke{false};
  {
    Runtime runtime(1);
    runtime.spawn(wait_an_hour(waiting, destroyed, woke));
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(woke);
}

// ---- Faults ----------------------------------------------------------------------------------

asio::awaitable<int> main_routine_that_throws() {
  // The co_await makes this a coroutine. Without it the throw would happen in the plain call,
  // before block_on had a routine to run.
  co_await sleep_for(1ms);
  throw std::runtime_error("fault in the main routine");
}

asio::awaitable<void> task_that_throws() {
  co_await sleep_for(1ms);
  throw std::runtime_error("fault in a background task");
}

TEST(RuntimeDeathTest, AnExceptionEscapingATaskEndsTheProcess) {
  // Runs each death statement in a freshly executed copy of the test program, since a plain fork
  // is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1);
        (void)runtime.block_on(main_routine_that_throws());
      },
      "fault in the main routine");
  EXPECT_DEATH(
      {
        Runtime runtime(1);
        runtime.spawn(task_that_throws());
        runtime.block_on(sleep_for(10s));  // Bounded: the fault ends the process long before.
      },
      "fault in a background task");
}

// ---- Worker count ----------------------------------------------------------------------------

// Sets or unsets the variable for the lifetime of the object, restoring what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // Copied into a string, because changing the variable may invalidate the pointer getenv
    // returned.
    if (const char* old = ::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~ScopedEnvironment() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const char* value) {
#if defined(_WIN32)
    // The C runtime's own environment, which getenv reads; an empty value removes the name.
    (void)::_putenv_s(name_, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }

  const char* name_;
  // Empty when the variable was not set, which differs from set to an empty text; the destructor
  // then unsets it.
  std::optional<std::string> old_;
};

TEST(WorkerCountTest, ReadsThePositiveIntegerOverride) {
  const std::size_t processors = std::max(1U, std::thread::hardware_concurrency());
  struct Case {
    const char* value;  // nullptr: unset.
    std::size_t count;
  };
  // Leading zeros are plain decimal digits, so "007" gives 7, and the limit of 4096 is itself
  // accepted.
  const Case cases[] = {
      {nullptr, processors}, {"1", 1}, {"4", 4}, {"007", 7}, {"4096", MAX_WORKER_THREADS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const ScopedEnvironment environment(WORKER_THREADS_VARIABLE, c.value);
    const auto count = worker_count_from_environment();
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(*count, c.count);
  }
}

TEST(WorkerCountTest, RejectsAnythingElse) {
  // Signs, blanks and letters fail the digit check, "0" parses but is refused as a count, and
  // 18446744073709551616 is one past the largest 64-bit number, so from_chars reports overflow.
  const char* const values[] = {"0", "-1", "+2", "abc", "", " 2", "2 ", "2x", "0x10", "1.5",
                                "18446744073709551616", "99999999999999999999999"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
#if defined(_WIN32)
    if (*value == '\0') {
      continue;  // The C runtime of Windows cannot hold an empty value: setting one removes the name.
    }
#endif
    const ScopedEnvironment environment(WORKER_THREADS_VARIABLE, value);
    const auto count = worker_count_from_environment();
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message, "invalid KESTROVA_WORKER_THREADS value '" + std::string(value) +
                                         "': expected a positive integer");
    const auto runtime = Runtime::create();
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message, count.error().message);
  }
}

TEST(WorkerCountTest, RejectsMoreThreadsThanCouldBeStarted) {
  // The first value past the limit, and the largest that still fits 64 bits: both parse, so they
  // get the limit's message and not the one for malformed text.
  for (const char* value : {"4097", "18446744073709551615"}) {
    SCOPED_TRACE(value);
    const ScopedEnvironment environment(WORKER_THREADS_VARIABLE, value);
    const auto count = worker_count_from_environment();
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message,
              "invalid KESTROVA_WORKER_THREADS value '" + std::string(value) + "': at most 4096 worker threads");
  }
}

}  // namespace
}  // namespace kestrova::runtime
