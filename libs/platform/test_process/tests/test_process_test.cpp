// The child process helper against a child of our own (test_process_child.cpp).
#include "kestrova/test_process/test_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// Runs a small child program in its various modes and checks what reaches it and what comes back:
// arguments, environment, input, folder, streams, status and signals. Simple cases go through
// run_child, which supplies argv[0] and returns the finished result. Tests that must act while the
// child runs build a ChildProcess themselves and finish with wait. Where timing matters they first
// read the child's "ready" line, so nothing depends on how fast it starts.
ProcessResult run_child(const std::vector<std::string>& words, const ProcessOptions& options = {}) {
  std::vector<std::string> args{"test_process_child"};
  args.insert(args.end(), words.begin(), words.end());
  return run_process(TEST_PROCESS_CHILD, args, options);
}

TEST(TestProcessTest, ArgumentsArriveAsGiven) {
  // Each row is a word that a naive command line would split, join or change.
  const std::vector<std::string> words = {
      "plain", "", "two words", "tab\there", "quote\"inside", "\"", "trailing\\", "back\\\\slashes\\\\\"quote",
      "\\\\server\\share", "-e=0.1", "caf\u00e9 \u20b9", "*"};
  // The first word picks the child's mode; it prints those after it, one per line. The empty word
  // must therefore show up as a bare newline, and a lost or split word shifts the lines.
  std::vector<std::string> args{"args"};
  args.insert(args.end(), words.begin(), words.end());
  const ProcessResult result = run_child(args);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  std::string expected;
  for (const std::string& word : words) expected += word + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

TEST(TestProcessTest, StatusAndStreamsComeBackApart) {
  // The child writes a different word to each stream, so swapped or merged pipes would show as
  // well as a wrong status.
  for (const int status : {0, 1, 2, 3, 125}) {
    SCOPED_TRACE(status);
    const ProcessResult result = run_child({"exit", std::to_string(status)});
    EXPECT_TRUE(result.exited);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
  }
}

TEST(TestProcessTest, EnvironmentChangesReachTheChildOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> extra, unset;
    std::string out;
  };
  const Case cases[] = {
      {"TEST_PROCESS_EXTRA", {"TEST_PROCESS_EXTRA=given value"}, {}, "given value\n"},
      {"TEST_PROCESS_EXTRA", {"TEST_PROCESS_EXTRA="}, {}, "\n"},
      {"TEST_PROCESS_EXTRA", {}, {}, "<unset>\n"},
      {"PATH", {}, {"PATH"}, "<unset>\n"},
      {"PATH", {"PATH=replaced"}, {}, "replaced\n"},  // Replaces ours instead of adding a second entry.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    ProcessOptions options;
    options.environment = c.extra;
    options.unset = c.unset;
    EXPECT_EQ(run_child({"env", c.name}, options).out, c.out);
  }
  // Checks that PATH is normally passed on; without this, the "<unset>" row for PATH could pass on
  // a machine that has none.
  EXPECT_NE(run_child({"env", "PATH"}).out, "<unset>\n");
}

TEST(TestProcessTest, InputIsTheNullDeviceATextOrAPipeClosedLater) {
  // With no input set, cat meets end of file at once instead of waiting on the test runner's own
  // input.
  EXPECT_EQ(run_child({"cat"}).out, "");
  ProcessOptions text;
  const std::string big(300'000, 'x');  // Larger than a pipe holds, so it is written while the child reads.
  text.input = "first\nsecond\n" + big;
  EXPECT_EQ(run_child({"cat"}, text).out, *text.input);

  ProcessOptions kept;
  kept.input = "line\n";
  kept.keep_input_open = true;
  ChildProcess child(TEST_PROCESS_CHILD, {"test_process_child", "cat"}, kept);
  // The line has been sent, yet cat reads on until end of file, which comes only when close_input
  // drops the last write end.
  EXPECT_TRUE(child.still_running_after(300ms));  // Still reading: the input is open.
  child.close_input();
  const ProcessResult result = child.wait(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "line\n");
}

TEST(TestProcessTest, RunsInTheWorkingFolderGiven) {
  // Named in UTF-8, as every path inside the program is.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / u8"test_process_w\u00f6rking";
  std::filesystem::create_directories(folder);
  ProcessOptions options;
  options.working_directory = folder;
  const ProcessResult result = run_child({"cwd"}, options);
  // Removed only after run_child has returned, when the child no longer has it as its current
  // folder.
  std::filesystem::remove(folder);
  // The child prints just the last part of its path, so a temporary folder reached through a
  // symbolic link makes no difference.
  EXPECT_EQ(result.out, "test_process_w\u00f6rking\n");
}

TEST(TestProcessTest, ReadsLinesWhileTheChildRunsThenKillsItAtTheDeadline) {
  ChildProcess child(TEST_PROCESS_CHILD, {"test_process_child", "sleep"});
  EXPECT_EQ(child.read_stdout_lines(1, 10s), "ready\n");
  EXPECT_TRUE(child.still_running_after(100ms));
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = child.wait(300ms);
  // The child sleeps for a minute, so returning within 10 s shows that wait killed it at 300 ms
  // and did not sit the sleep out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.exited);
  // Output read earlier by read_stdout_lines is still in the final result.
  EXPECT_EQ(result.out, "ready\n");

  ProcessOptions options;
  options.timeout = 300ms;
  // The same deadline, this time given through the options of run_process.
  EXPECT_TRUE(run_child({"sleep"}, options).timed_out);
}

TEST(TestProcessTest, InterruptIsCtrlCForTheChildAlone) {
  // Two children, so that an interrupt meant for one that reached the other (or us) shows.
  ChildProcess first(TEST_PROCESS_CHILD, {"test_process_child", "ctrl-c"});
  ChildProcess second(TEST_PROCESS_CHILD, {"test_process_child", "ctrl-c"});
  // "ready" is printed after the handler is installed, so an interrupt sent from here on cannot
  // arrive too early and end the child by default.
  ASSERT_EQ(first.read_stdout_lines(1, 10s), "ready\n");
  ASSERT_EQ(second.read_stdout_lines(1, 10s), "ready\n");
  first.interrupt();
  const ProcessResult ended = first.wait(10s);
  EXPECT_TRUE(ended.exited);
  // Status 0 means the handler ran; a child that waits its 30 s in vain returns 9.
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.out, "ready\ninterrupted\n");
  EXPECT_TRUE(second.still_running_after(300ms));
  second.kill();
  const ProcessResult killed = second.wait(10s);
  // A killed child did not exit by itself, and the missing "interrupted" line shows that the first
  // child's signal never reached it.
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.out, "ready\n");
}

TEST(TestProcessTest, StartsWithoutOutputStreamsOrWithStdoutClosedByUs) {
  ProcessOptions without;
  without.without_output_streams = true;
  const ProcessResult quiet = run_child({"exit", "4"}, without);
  // The status must arrive even though the child's writes have nowhere to go.
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  ProcessOptions closed;
  closed.close_stdout_early = true;
  const ProcessResult result = run_child({"exit", "0"}, closed);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "");
  // Both outcomes are right: writing to the closed pipe may end the child by SIGPIPE before it
  // reaches standard error, or the write may fail or slip in before the close, and "err" follows.
  // The status varies likewise, so it is not checked.
  EXPECT_TRUE(result.err.empty() || result.err == "err\n") << result.err;
}

TEST(TestProcessTest, AMissingProgramFailsToStart) {
  // The folder exists and only the program is missing, so the exception comes from the start
  // itself.
  EXPECT_THROW(run_process(std::filesystem::path(TEST_PROCESS_CHILD).parent_path() / "no-such-program", {"x"}),
               std::runtime_error);
}

}  // namespace
}  // namespace kestrova::test
