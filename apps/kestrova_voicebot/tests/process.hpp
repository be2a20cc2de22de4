// Runs the real executable as a child process for the end-to-end tests, with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

struct ProcessResult {
  bool exited = false;      // Ended by exit(); `status` holds the exit status.
  int status = -1;
  int signal = 0;           // The signal that ended it, if one did.
  bool core_dumped = false;
  bool timed_out = false;   // Killed by us after the time limit.
  std::string out;
  std::string err;
  double cpu_seconds = 0.0;  // User plus system time of the child.
};

struct ProcessOptions {
  std::vector<std::string> environment;  // Extra NAME=value entries on top of ours.
  std::vector<std::string> unset;        // Variables removed from the child's environment.
  bool close_stdout_early = false;       // Close our end of the child's stdout right away.
  bool without_output_streams = false;   // The child starts with descriptors 1 and 2 closed.
  std::chrono::milliseconds timeout{20'000};
};

// A started child whose standard output and error we read.
class ChildProcess {
 public:
  // `args[0]` is the child's argv[0]; `path` the file run.
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until standard output holds at least `lines` line breaks or `timeout` passes; returns
  // what has been read so far.
  const std::string& read_stdout_lines(std::size_t lines, std::chrono::milliseconds timeout);
  void send_signal(int signal) const;
  // True while the child has not ended after `duration` of waiting.
  bool still_running_after(std::chrono::milliseconds duration);
  // Reads both streams to their end and waits for the child, killing it after `timeout`.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ProcessResult> result_;
};

// What `serve` prints before it waits for Ctrl+C.
extern const std::vector<std::string> SERVE_LINES;

// `text` cut at its line breaks, without them; a last line without a break counts too.
std::vector<std::string> lines_of(const std::string& text);

// Runs `path` with `args` (argv[0] first) to completion.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The executable under test, run with argv[0] "kestrova-voicebot" and `words` after it.
ProcessResult run_voicebot(const std::vector<std::string>& words, const ProcessOptions& options = {});
std::string voicebot_path();

}  // namespace kestrova::test
