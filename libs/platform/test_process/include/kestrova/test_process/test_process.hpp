// Starts a program as a child process for the tests, feeds its standard input, reads its standard
// output and error, and ends it with Ctrl+C or a kill; every wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

// The file name ending of executables on this platform.
#ifdef _WIN32
inline constexpr const char* EXECUTABLE_SUFFIX = ".exe";
#else
inline constexpr const char* EXECUTABLE_SUFFIX = "";
#endif

struct ProcessResult {
  bool exited = false;       // Ended by its own exit; `status` holds the exit status.
  int status = -1;
  int signal = 0;            // POSIX: the signal that ended it, if one did. Always 0 on Windows.
  bool core_dumped = false;  // POSIX only; always false on Windows.
  bool timed_out = false;    // Killed by us after the time limit.
  std::string out;
  std::string err;
  double cpu_seconds = 0.0;  // User plus kernel time of the child.
};

struct ProcessOptions {
  std::vector<std::string> environment;  // Extra NAME=value entries on top of ours; they replace ours.
  std::vector<std::string> unset;        // Variables removed from the child's environment.
  // Standard input: the null device without it. With it, a pipe that carries this text, closed
  // after it unless `keep_input_open` is set (then by close_input(), or when the child is dropped).
  std::optional<std::string> input;
  bool keep_input_open = false;
  std::filesystem::path working_directory;  // Ours when empty.
  bool close_stdout_early = false;          // Close our end of the child's stdout right away.
  bool without_output_streams = false;      // The child starts without standard output and error.
  std::chrono::milliseconds timeout{20'000};  // For run_process: killed after it.
};

// A started child whose standard output and error we read. Starting fails with an exception
// (std::runtime_error): a test cannot go on without its child.
class ChildProcess {
 public:
  // `args[0]` is the child's argv[0]; `path` the file run (UTF-8).
  ChildProcess(const std::filesystem::path& path, const std::vector<std::string>& args,
               const ProcessOptions& options = {});
  ~ChildProcess();  // Kills the child if it still runs, and reaps it.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until standard output holds at least `lines` line breaks, it ends, or `timeout`
  // passes; returns what has been read so far.
  const std::string& read_stdout_lines(std::size_t lines, std::chrono::milliseconds timeout);
  // Ctrl+C: SIGINT on POSIX; CTRL_C_EVENT on Windows.
  void interrupt();
  // Ends the child at once (SIGKILL, TerminateProcess).
  void kill();
  // Closes our end of the child's standard input, if it has one.
  void close_input();
  // True while the child has not ended after `duration` of waiting.
  bool still_running_after(std::chrono::milliseconds duration);
  // Reads both streams to their end and waits for the child, killing it after `timeout`.
  ProcessResult wait(std::chrono::milliseconds timeout);

#ifndef _WIN32
  // POSIX only: any signal.
  void send_signal(int signal);
#endif

  struct State;  // The platform's handles and what has been read.

 private:
  std::unique_ptr<State> state_;
};

// Runs `path` with `args` (argv[0] first) to completion, within `options.timeout`.
ProcessResult run_process(const std::filesystem::path& path, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace kestrova::test
