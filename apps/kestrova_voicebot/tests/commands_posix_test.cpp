// End-to-end on POSIX: what SIGPIPE does to the executable, and what the dynamic loader opens for it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.hpp"

namespace kestrova::test {
namespace {

TEST(CommandsPosixTest, ClosedStandardOutputNeitherHangsNorDumpsCore) {
  ProcessOptions options;
  options.close_stdout_early = true;
  options.timeout = std::chrono::seconds(10);
  const std::vector<std::string> commands[] = {{"demo"}, {"--help"}, {"detect-deepfake"}};
  for (const std::vector<std::string>& words : commands) {
    SCOPED_TRACE(testing::PrintToString(words));
    const ProcessResult result = run_voicebot(words, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.core_dumped);
    // Either every line went out before the reader left, or the pipe ended the process quietly.
    EXPECT_TRUE((result.exited && result.status == 0) || result.signal == SIGPIPE)
        << "status " << result.status << " signal " << result.signal;
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandsPosixTest, LoadNoHeavyLibraryTheyDoNotUseAndLookNowhereInTheBuild) {
  // The dynamic loader reports every library it opens and every folder it searches: none of these
  // libraries may be among them, and no folder of the build, as the one file is the whole program.
  const char* const heavy[] = {"libcurl", "libcrypto", "libssl", "libsodium", "libicu", "kestrova_netcrypto",
                               "kestrova_unicode"};
  ProcessOptions options;
  options.environment = {"LD_DEBUG=libs"};
  const std::vector<std::string> commands[] = {{"detect-deepfake"}, {"demo"}, {"send-otp", "-p", "1"}, {"--help"}};
  for (const std::vector<std::string>& words : commands) {
    SCOPED_TRACE(testing::PrintToString(words));
    const ProcessResult result = run_voicebot(words, options);
    ASSERT_EQ(result.status, 0);
    ASSERT_NE(result.err.find("libc.so.6"), std::string::npos) << "the loader reported nothing";
    for (const char* library : heavy) {
      EXPECT_EQ(result.err.find(library), std::string::npos) << library;
    }
    EXPECT_EQ(result.err.find("RUNPATH"), std::string::npos) << result.err;
    for (const std::string& line : lines_of(result.err)) {
      if (line.find("search path=") != std::string::npos || line.find("trying file=") != std::string::npos) {
        EXPECT_EQ(line.find(KESTROVA_BUILD_DIR), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::test
