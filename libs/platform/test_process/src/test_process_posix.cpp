// The child process on POSIX: posix_spawn, pipes read with poll, waitpid with a deadline.
#include "kestrova/test_process/test_process.hpp"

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
#include <thread>

// Starts a child whose streams are pipes, feeds its input from a writer thread and gathers its
// output in State's strings. No thread drains that output: it moves only when read_stdout_lines,
// still_running_after or wait calls pump, so a child that writes much can block between those
// calls. reaped stores the result once wait4 has collected the child, and from then on no signal
// is sent to that pid. The destructor kills and reaps a child that has no result yet, then joins
// the writer.
extern char** environ;

namespace kestrova::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    // Names match exactly, case included. Dropping an inherited entry that options.environment
    // sets again leaves the child one PATH, not two with the choice left to its getenv.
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

// The pointers lead into `texts`, so that vector must outlive the spawn call and stay unchanged
// until then. The null added last is how posix_spawn finds the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

void close_if_open(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Writes `text` to `fd` on a thread of its own, so that a child that reads slowly or not at all
// never stops the test; SIGPIPE is blocked there, so a child that has gone makes the write fail
// instead of ending the test.
std::thread start_writer(int fd, std::string text, bool close_after) {
  return std::thread([fd, text = std::move(text), close_after] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // A write may take only part of the text, so `done` moves on by what was accepted. An
      // interrupted call is retried; another error, such as EPIPE from a child that has gone, ends
      // the loop quietly.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (close_after) ::close(fd);
  });
}

// Exit status 4 gives exited true, status 4, signal 0; death by SIGKILL gives exited false, status
// -1, signal 9. User and system time are added: 1 s plus 250,000 and 500,000 microseconds makes
// 1.75.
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

struct ChildProcess::State {
  pid_t pid = -1;
  int in_fd = -1;  // Ours while the input is kept open; the writer's otherwise.
  int out_fd = -1;
  int err_fd = -1;
  std::thread writer;
  std::string out;
  std::string err;
  // Empty until the child is reaped. The kernel may then reuse the pid, so signal senders check
  // this first.
  std::optional<ProcessResult> result;

  // Reads what is ready on either stream, waiting at most `timeout` for something to be.
  void pump(std::chrono::milliseconds timeout) {
    // poll skips negative descriptors, so a closed stream needs no special case; with both closed
    // the call merely sleeps for the timeout.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
      return;
    }
    int* owners[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up can arrive alone, and the read that
      // follows is what reports the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Setting the descriptor to -1 marks the stream as ended, which is what the loops in wait
        // and read_stdout_lines look for.
        close_if_open(*owners[i]);
      }
    }
  }

  // Reaps the child if it has ended, without waiting.
  bool reaped() {
    if (result) return true;
    int status = 0;
    rusage usage{};
    // With WNOHANG, wait4 returns 0 while the child runs, so only a return equal to pid fills
    // status and usage.
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      result = decode(status, usage);
      return true;
    }
    return false;
  }
};

ChildProcess::ChildProcess(const std::filesystem::path& path, const std::vector<std::string>& args,
                           const ProcessOptions& options)
    : state_(std::make_unique<State>()) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child, save for the copies that dup2 makes on 0,
  // 1 and 2. A child that inherited the write end of its own input would never see that input end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (options.input && pipe2(in_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.without_output_streams) {
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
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
  // The two sets above count only with these flags. Ignored signals and the signal mask both
  // survive exec, so a child could otherwise start deaf to SIGINT.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts = args;
  std::vector<std::string> env_texts = child_environment(options);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  const int rc = posix_spawn(&state_->pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the child's ends closed on our side, its exit can end our reads and make the writer's
  // write fail.
  close_if_open(in_pipe[0]);
  state_->out_fd = out_pipe[0];
  state_->err_fd = err_pipe[0];
  // posix_spawn returns the error number instead of setting errno. The pipes are closed by hand
  // because a constructor that throws gets no destructor call.
  if (rc != 0) {
    close_if_open(in_pipe[1]);
    close_if_open(state_->out_fd);
    close_if_open(state_->err_fd);
    throw std::runtime_error("cannot start " + path.string() + ": " + std::strerror(rc));
  }
  if (options.input) {
    if (options.keep_input_open) {
      state_->in_fd = in_pipe[1];
    }
    // Empty input without keep_input_open still starts the thread, whose close gives the child end
    // of file at once. Empty input with it needs no thread: the pipe just stays open.
    if (!options.input->empty() || !options.keep_input_open) {
      // A kept pipe is written by the thread but closed by us: the thread gets a copy.
      const int writer_fd = options.keep_input_open ? ::dup(in_pipe[1]) : in_pipe[1];
      state_->writer = start_writer(writer_fd, *options.input, /*close_after=*/true);
    }
  }
  if (options.close_stdout_early) {
    close_if_open(state_->out_fd);
  }
}

ChildProcess::~ChildProcess() {
  if (!state_->result) {
    ::kill(state_->pid, SIGKILL);
    // Reaps the killed child, so that no zombie is left behind.
    wait(std::chrono::milliseconds(5'000));
  }
  close_input();
  if (state_->writer.joinable()) state_->writer.join();  // Its write fails once the child has gone.
  close_if_open(state_->out_fd);
  close_if_open(state_->err_fd);
}

// Returns all standard output so far, which may hold more than `lines` lines, or fewer if the
// stream ended or the deadline passed. The reference is to the live buffer, which later reads
// extend.
const std::string& ChildProcess::read_stdout_lines(std::size_t lines, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (state_->out_fd >= 0 && static_cast<std::size_t>(std::ranges::count(state_->out, '\n')) < lines &&
         Clock::now() < deadline) {
    state_->pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return state_->out;
}

void ChildProcess::interrupt() { send_signal(SIGINT); }

void ChildProcess::kill() { send_signal(SIGKILL); }

void ChildProcess::send_signal(int signal) {
  if (!state_->result) ::kill(state_->pid, signal);
}

void ChildProcess::close_input() { close_if_open(state_->in_fd); }

bool ChildProcess::still_running_after(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    if (state_->reaped()) return false;
    // Pumping in 20 ms steps keeps a talkative child from blocking on a full pipe and notices its
    // exit soon.
    state_->pump(std::chrono::milliseconds(20));
  }
  return !state_->reaped();
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  // Streams are drained before the exit is awaited: a child blocked on a full pipe would never
  // end.
  while (state_->out_fd >= 0 || state_->err_fd >= 0) {
    const auto now = Clock::now();
    if (now >= deadline) {
      // A child already reaped can still time out here, when a process it started holds a stream
      // open.
      if (!state_->reaped()) ::kill(state_->pid, SIGKILL);
      timed_out = true;
      break;
    }
    // The added millisecond prevents spinning near the deadline: 0.4 ms left is cut to 0, which
    // would make poll return at once. With 300 ms left the wait is 50.
    state_->pump(std::min(std::chrono::milliseconds(50),
                          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                              std::chrono::milliseconds(1)));
  }
  // The streams have ended, so the child has too, or is about to; past the deadline it was killed.
  while (!state_->reaped()) {
    // Reached by a child that closed both streams but runs on.
    if (Clock::now() >= deadline && !timed_out) {
      ::kill(state_->pid, SIGKILL);
      timed_out = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ProcessResult result = *state_->result;
  result.timed_out = timed_out;
  // Copies everything since the start, including what read_stdout_lines already returned.
  result.out = state_->out;
  result.err = state_->err;
  return result;
}

}  // namespace kestrova::test
