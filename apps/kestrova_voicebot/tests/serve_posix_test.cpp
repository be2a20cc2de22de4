// End-to-end on POSIX: serve and the signals other than SIGINT, and a process short of descriptors.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "process.hpp"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

std::string serve_output() {
  std::string text;
  for (const std::string& line : SERVE_LINES) text += line + "\n";
  return text;
}

TEST(ServePosixTest, OtherSignalsKeepTheirDefaultAction) {
  ChildProcess child(voicebot_path(), {"kestrova-voicebot", "serve"});
  child.read_stdout_lines(3, 10s);
  ASSERT_TRUE(child.still_running_after(200ms));
  child.send_signal(SIGTERM);
  const ProcessResult result = child.wait(10s);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGTERM);
}

TEST(ServePosixTest, AListenerThatCannotBeSetUpIsAnErrorNotACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open files of their own while they check the very calls that find no
  // descriptor left, and then report themselves; the release build runs this test.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  // With few file descriptors left, setting up the Ctrl+C listener fails at one step or another,
  // depending on how many the process already holds.
  bool reported = false;
  for (int limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE(limit);
    ChildProcess child("/bin/sh", {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" serve",
                                   voicebot_path()});
    if (child.still_running_after(500ms)) {
      child.interrupt();  // Enough descriptors: it waits as usual, as it will with more.
      EXPECT_EQ(child.wait(10s).status, 0);
      break;
    }
    const ProcessResult result = child.wait(10s);
    EXPECT_NE(result.signal, SIGABRT);
    if (result.status == 1) {
      EXPECT_EQ(result.out, serve_output());
      EXPECT_EQ(result.err, "Error: Too many open files\n");
      reported = true;
    }
  }
  EXPECT_TRUE(reported) << "no limit made the listener fail";
}

}  // namespace
}  // namespace kestrova::test
