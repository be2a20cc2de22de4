// End-to-end on Windows: a pipe whose reader has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.hpp"

namespace kestrova::test {
namespace {

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails, and the program drops
// the line and goes on to its usual end.
TEST(CommandsWindowsTest, AClosedPipeEndsOutputQuietly) {
  ProcessOptions options;
  options.close_stdout_early = true;
  options.timeout = std::chrono::seconds(10);
  const std::vector<std::string> commands[] = {{"demo"}, {"--help"}, {"detect-deepfake"}};
  for (const std::vector<std::string>& words : commands) {
    SCOPED_TRACE(testing::PrintToString(words));
    const ProcessResult result = run_voicebot(words, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace kestrova::test
