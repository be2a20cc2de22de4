// In-process: the demo handler's failure path, and what exit_status puts on each stream for every
// way a run can end.
#include "handlers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "kestrova/error/error.hpp"
#include "exit_status.hpp"
#include "telecom_bot/engine_core.hpp"

namespace kestrova::app {
namespace {

// Sends one of this process's standard streams to a temporary file while it lives.
class CapturedStream {
 public:
  // saved_ keeps a duplicate of the original stream, made before dup2 points the descriptor at the
  // file; without it there would be no way back.
  explicit CapturedStream(int fd) : fd_(fd), saved_(::dup(fd)), file_(std::tmpfile()) {
    ::dup2(::fileno(file_), fd_);
  }
  // Puts the stream back even when text was not called, and before the file is closed.
  ~CapturedStream() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture and returns what was written. A second call gives the same text, as restore
  // then does nothing and the file is read from its start again.
  std::string text() {
    restore();
    std::string result;
    // The redirected descriptor shares its position with the file, so after the writes it stands
    // at the end.
    std::rewind(file_);
    // An int keeps EOF apart from a byte of 0xFF.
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
      // Marks the stream as restored, so the destructor doesn't close the descriptor twice.
      saved_ = -1;
    }
  }
  int fd_;
  int saved_;
  std::FILE* file_;
};

TEST(DemoHandlerTest, AMissingRootNodePrintsOnlyTheOpeningBannerAndFails) {
  auto core = telecom_bot::EngineCore::create();
  // The banner comes before the lookup of the root node, so it is still expected in the output.
  core.ivr_tree.nodes.erase("root");
  CapturedStream out(STDOUT_FILENO);
  CapturedStream err(STDERR_FILENO);

  const Outcome outcome = run_command(Demo{}, core);
  // Maps the outcome to a run result by hand, so the error passes through exit_status and its text
  // and status can both be checked.
  const int status = exit_status(outcome ? RunResult{Succeeded{}} : RunResult{CommandFailed{outcome.error()}});

  // Both streams are restored before the checks, so a failure message from the test framework
  // reaches the real output.
  const std::string printed = out.text();
  const std::string reported = err.text();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed, "[*] Initializing Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Native Core)...\n");
  EXPECT_EQ(reported, "Error: Root IVR node root not found in tree\n");
}

TEST(ExitStatusTest, EveryEndingHasItsTextStreamAndStatus) {
  struct Case {
    std::string_view name;
    RunResult result;
    std::string out;
    std::string err;
    int status;
  };
  // Only the outermost message of an error is shown; its cause is not.
  const Error cause = make_error("the cause");
  // A failed command reports "Error:" with 1, a failed runtime "error:" with 3. The text of a
  // cli::Exit is expected unchanged, on the stream it names.
  const Case cases[] = {
      {"success", Succeeded{}, "", "", 0},
      {"command failed", CommandFailed{make_error("Node node_sales not found", cause)}, "",
       "Error: Node node_sales not found\n", 1},
      {"help", cli::Exit{cli::HELP_STATUS, cli::Stream::Out, "Usage: kv\n\nOptions:\n"}, "Usage: kv\n\nOptions:\n", "",
       0},
      {"usage error",
       cli::Exit{cli::USAGE_ERROR_STATUS, cli::Stream::Err, "error: unexpected argument 'x' found\n"}, "",
       "error: unexpected argument 'x' found\n", 2},
      {"runtime failed", RuntimeFailed{make_error("invalid KESTROVA_WORKER_THREADS value '0'")}, "",
       "error: invalid KESTROVA_WORKER_THREADS value '0'\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStream out(STDOUT_FILENO);
    CapturedStream err(STDERR_FILENO);
    const int status = exit_status(c.result);
    const std::string printed = out.text();
    const std::string reported = err.text();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, c.out);
    EXPECT_EQ(reported, c.err);
  }
}

}  // namespace
}  // namespace kestrova::app
