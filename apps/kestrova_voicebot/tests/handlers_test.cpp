// The demo handler's failure path, in-process: what reaches each stream and the exit status.
#include "handlers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "main_routine.hpp"
#include "telecom_bot/engine_core.hpp"

namespace kestrova::app {
namespace {

// Sends one of this process's standard streams to a temporary file while it lives.
class CapturedStream {
 public:
  explicit CapturedStream(int fd) : fd_(fd), saved_(::dup(fd)), file_(std::tmpfile()) {
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedStream() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string result;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
      result.push_back(static_cast<char>(c));
    }
    return result;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  int saved_;
  std::FILE* file_;
};

TEST(DemoHandlerTest, AMissingRootNodePrintsOnlyTheOpeningBannerAndFails) {
  auto core = telecom_bot::EngineCore::create();
  core.ivr_tree.nodes.erase("root");
  CapturedStream out(STDOUT_FILENO);
  CapturedStream err(STDERR_FILENO);

  const Outcome outcome = run_demo_command(core);
  const int status = exit_status(outcome ? RunResult{Succeeded{}} : RunResult{outcome.error()});

  const std::string printed = out.text();
  const std::string reported = err.text();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed, "[*] Initializing Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Native Core)...\n");
  EXPECT_EQ(reported, "Error: Root IVR node root not found in tree\n");
}

}  // namespace
}  // namespace kestrova::app
