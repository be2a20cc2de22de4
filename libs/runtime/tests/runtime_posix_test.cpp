// The runtime's Ctrl+C wait on POSIX, where a test can raise SIGINT in its own process and read
// SIGINT's action.
#include "kestrova/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <variant>

#include "eventually.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// ---- Ctrl+C ----------------------------------------------------------------------------------

// True when Ctrl+C ended the wait; false when the 5 s hang guard did.
asio::awaitable<bool> wait_for_ctrl_c_raised_soon() {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer raiser(executor, 50ms);
  raiser.async_wait([](const asio::error_code& error) {
    if (!error) {
      ::raise(SIGINT);
    }
  });
  asio::steady_timer limit(executor, 5s);
  const auto first = co_await (wait_for_ctrl_c() || limit.async_wait(asio::use_awaitable));
  co_return first.index() == 0 && std::get<0>(first).has_value();
}

asio::awaitable<void> wait_for_ctrl_c_in_background(std::atomic<int>& outcome) {
  const auto interrupted = co_await wait_for_ctrl_c();
  outcome = interrupted ? 1 : -1;
}

TEST(CtrlCPosixTest, WaitReturnsWhenSigintArrives) {
  Runtime runtime(2);
  EXPECT_TRUE(runtime.block_on(wait_for_ctrl_c_raised_soon()));
  // Once more: the handle is shared, the first wait must not have closed it.
  EXPECT_TRUE(runtime.block_on(wait_for_ctrl_c_raised_soon()));
}

TEST(CtrlCPosixTest, WaitWorksInABackgroundTask) {
  ASSERT_TRUE(platform::acquire_interrupt().has_value());  // Before raising: SIGINT is taken.
  std::atomic<int> outcome{0};
  Runtime runtime(3);
  runtime.spawn(wait_for_ctrl_c_in_background(outcome));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return outcome != 0; }));
  EXPECT_EQ(outcome, 1);
  platform::release_interrupt();
}

TEST(CtrlCPosixTest, SigintHasItsDefaultActionOnceNoWaitListens) {
  const auto action = [] {
    struct sigaction current {};
    EXPECT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
    return current.sa_handler;
  };
  Runtime runtime(1);
  EXPECT_TRUE(runtime.block_on(wait_for_ctrl_c_raised_soon()));
  EXPECT_EQ(action(), SIG_DFL) << "a Ctrl+C now would be swallowed";
  std::atomic<int> outcome{0};
  {
    Runtime dropping(1);
    dropping.spawn(wait_for_ctrl_c_in_background(outcome));
    EXPECT_TRUE(eventually([&] { return action() != SIG_DFL; }));
  }
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(action(), SIG_DFL) << "a dropped wait kept SIGINT";
}

TEST(CtrlCPosixTest, ADroppedWaitLeavesTheSharedHandleOpen) {
  std::atomic<int> outcome{0};
  {
    Runtime runtime(1);
    runtime.spawn(wait_for_ctrl_c_in_background(outcome));
    std::this_thread::sleep_for(50ms);  // Time to reach the wait; shutdown drops it there.
  }
  EXPECT_EQ(outcome, 0);
  // A wait after it still works: the dropped one did not close the process's interrupt pipe.
  Runtime runtime(1);
  EXPECT_TRUE(runtime.block_on(wait_for_ctrl_c_raised_soon()));
}

}  // namespace
}  // namespace kestrova::runtime
