#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kestrova::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    const bool removed = std::ranges::find(options.unset, name) != options.unset.end() ||
                         std::ranges::any_of(options.environment, [&](const std::string& extra) {
                           return extra.substr(0, extra.find('=')) == name;
                         });
    if (!removed) {
      result.push_back(text);
    }
  }
  result.insert(result.end(), options.environment.begin(), options.environment.end());
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

const std::vector<std::string> SERVE_LINES = {
    "[*] Kestrova Voice AI Receptionist active on 0.0.0.0:5060 (<150ms Full-Duplex)",
    "[+] Dynamic Branching IVR & Live Objection Whisperer Armed.",
    "[+] Press Ctrl+C to stop service.",
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.without_output_streams) {
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  // The child starts with default signal dispositions, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts = args;
  std::vector<std::string> env_texts = child_environment(options);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (options.close_stdout_early) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  if (!result_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5'000));
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  int* owners[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds[i].fd);
      *owners[i] = -1;
    }
  }
}

const std::string& ChildProcess::read_stdout_lines(std::size_t lines, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_fd_ >= 0 && static_cast<std::size_t>(std::ranges::count(out_, '\n')) < lines &&
         Clock::now() < deadline) {
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return out_;
}

void ChildProcess::send_signal(int signal) const { kill(pid_, signal); }

namespace {
ProcessResult decode(int status, const rusage& usage) {
  ProcessResult result;
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return result;
}
}  // namespace

bool ChildProcess::still_running_after(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
      result_ = decode(status, usage);  // Kept for wait().
      return false;
    }
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!result_) kill(pid_, SIGKILL);
      timed_out = true;
      break;
    }
    pump(std::min(std::chrono::milliseconds(50),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1)));
  }
  if (!result_) {
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result_ = decode(status, usage);
  }
  ProcessResult result = *result_;
  result.timed_out = timed_out;
  result.out = out_;
  result.err = err_;
  return result;
}

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ChildProcess child(path, args, options);
  return child.wait(options.timeout);
}

std::string voicebot_path() { return KESTROVA_VOICEBOT_PATH; }

ProcessResult run_voicebot(const std::vector<std::string>& words, const ProcessOptions& options) {
  std::vector<std::string> args{"kestrova-voicebot"};
  args.insert(args.end(), words.begin(), words.end());
  return run_process(voicebot_path(), args, options);
}

}  // namespace kestrova::test
