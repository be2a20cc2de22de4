#include "platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Waits for `pid` for at most `limit`; kills it if it is still running then. Returns the status.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not end in time";
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// ---- Console ---------------------------------------------------------------------------------

TEST(ConsoleTest, LinesOfManyThreadsStayWhole) {
  // Lines longer than the pipe's buffer are written in several pieces by the kernel: only the
  // console's own serialisation keeps another thread's line out of the middle.
  constexpr int THREADS = 8;
  constexpr int LINES_PER_THREAD = 40;
  auto line_of = [](int thread, int n) {
    const std::size_t length = 100 + static_cast<std::size_t>((thread * 7919 + n * 104729) % 30000);
    return std::to_string(thread) + ":" + std::to_string(n) + ":" +
           std::string(length, static_cast<char>('a' + thread));
  };

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([&, t] {
        for (int n = 0; n < LINES_PER_THREAD; ++n) {
          write_line(Stream::Out, line_of(t, n));
        }
      });
    }
  }
  ::dup2(saved_stdout, STDOUT_FILENO);  // Also closes the pipe's last write end: the reader ends.
  ::close(saved_stdout);
  reader.join();
  ::close(fds[0]);

  std::multiset<std::string> expected;
  for (int t = 0; t < THREADS; ++t) {
    for (int n = 0; n < LINES_PER_THREAD; ++n) {
      expected.insert(line_of(t, n));
    }
  }
  std::multiset<std::string> got;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    got.insert(line);
  }
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), '\n');
  EXPECT_TRUE(got == expected) << "a line came back torn, merged or missing";
}

TEST(ConsoleTest, UnwritableStandardOutput) {
  // How a child that writes one line ends, for each way its standard output can be unwritable.
  enum class Setup { ReaderGone, ReaderGoneSigpipeIgnored, StdoutClosed };
  struct Case {
    const char* name;
    Setup setup;
    int signal;  // The signal that ends the child, or 0 for a normal exit with status 0.
  };
  const Case cases[] = {
      {"reader gone: ended by SIGPIPE, as a filter", Setup::ReaderGone, SIGPIPE},
      {"reader gone, SIGPIPE ignored by the parent: line dropped", Setup::ReaderGoneSigpipeIgnored, 0},
      {"standard output closed: line dropped", Setup::StdoutClosed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // The reader is gone before the child exists, so its writes can never land.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: only async-signal-safe set-up before the code under test.
      ::signal(SIGPIPE, c.setup == Setup::ReaderGoneSigpipeIgnored ? SIG_IGN : SIG_DFL);
      if (c.setup == Setup::StdoutClosed) {
        ::close(STDOUT_FILENO);
      } else {
        ::dup2(fds[1], STDOUT_FILENO);
      }
      ::close(fds[1]);
      init_process();
      write_line(Stream::Out, "a line nobody reads");
      write_line(Stream::Out, "and another");
      ::_exit(0);
    }
    ::close(fds[1]);
    const int status = wait_bounded(pid, 10s);
    if (c.signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
      EXPECT_FALSE(WCOREDUMP(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// ---- Ctrl+C ----------------------------------------------------------------------------------

TEST(InterruptTest, SigintMakesTheHandleReadable) {
  // The first calls race from several threads; all get the same descriptor.
  std::vector<int> handles(8, -1);
  {
    std::vector<std::jthread> callers;
    for (int& handle : handles) {
      callers.emplace_back([&handle] {
        const auto got = acquire_interrupt_handle();
        handle = got ? *got : -1;
      });
    }
  }
  const auto handle = acquire_interrupt_handle();
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  for (const int h : handles) {
    release_interrupt_handle();
    EXPECT_EQ(h, *handle);
  }
  const int flags = ::fcntl(*handle, F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*handle, F_GETFD) & FD_CLOEXEC, 0);

  (void)read_interrupt();
  pollfd readable{*handle, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0) << "readable before any Ctrl+C";

  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  readable.revents = 0;
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  EXPECT_EQ(read_interrupt(), 2U);
  readable.revents = 0;
  EXPECT_EQ(::poll(&readable, 1, 0), 0) << "still readable after read_interrupt";
  EXPECT_EQ(read_interrupt(), 0U);
  release_interrupt_handle();
}

void (*sigint_action())(int) {
  struct sigaction current {};
  EXPECT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
  return current.sa_handler;
}

TEST(InterruptTest, TakesOnlySigintAndOnlyWhileHeld) {
  ASSERT_EQ(sigint_action(), SIG_DFL) << "a test before this one kept the handle";
  const auto first = acquire_interrupt_handle();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_NE(sigint_action(), SIG_DFL);
  EXPECT_NE(sigint_action(), SIG_IGN);
  for (const int other : {SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(other);
    struct sigaction current {};
    ASSERT_EQ(::sigaction(other, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
  }
  const auto second = acquire_interrupt_handle();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  release_interrupt_handle();
  EXPECT_NE(sigint_action(), SIG_DFL) << "given back while still held once";
  release_interrupt_handle();
  EXPECT_EQ(sigint_action(), SIG_DFL) << "not given back when the last holder let go";
  EXPECT_NE(::fcntl(*first, F_GETFD), -1) << "the handle was closed with the last hold";
  const auto again = acquire_interrupt_handle();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  release_interrupt_handle();
}

// ---- Process and libraries -------------------------------------------------------------------

TEST(ProcessTest, ExecutablePathNamesThisProgram) {
  init_process();
  const auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_tests");
  EXPECT_TRUE(std::filesystem::equivalent(*path, std::filesystem::canonical("/proc/self/exe")));
}

TEST(ProcessTest, StandardStreamsStartedClosedAreOpenedOnTheNullDevice) {
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  for (const int closed : {0b001, 0b110, 0b111}) {  // Which of 0, 1, 2 the child starts without.
    SCOPED_TRACE(closed);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 0; fd < 3; ++fd) {
        if ((closed & (1 << fd)) != 0) {
          ::close(fd);
        }
      }
      init_process();
      // A descriptor the program opens afterwards never takes a standard stream's number.
      const auto handle = acquire_interrupt_handle();
      int faults = handle && *handle > 2 ? 0 : 1;
      for (int fd = 0; fd < 3; ++fd) {
        struct stat opened {};
        if ((closed & (1 << fd)) != 0 && (::fstat(fd, &opened) != 0 || opened.st_rdev != null_device.st_rdev)) {
          faults |= 2 << fd;
        }
      }
      ::_exit(faults);
    }
    const int status = wait_bounded(pid, 10s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the handle took a standard number; 2, 4, 8: fd 0, 1, 2 not on /dev/null";
  }
}

TEST(ModuleTest, MissingLibraryFailsWithTheLoadersMessage) {
  const auto module = Module::load("libkestrova_no_such_library.so.1");
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error().message,
            "libkestrova_no_such_library.so.1: cannot open shared object file: No such file or directory");
}

TEST(ModuleTest, LoadsOnceAndFindsSymbols) {
  const auto first = Module::load("libm.so.6");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto second = Module::load("libm.so.6");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->symbol("cos"), nullptr);
  EXPECT_EQ(first->symbol("cos"), second->symbol("cos"));
  EXPECT_EQ(first->symbol("kestrova_no_such_symbol"), nullptr);
}

// ---- Files -----------------------------------------------------------------------------------

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "platform_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FileSystem& fs_ = real_file_system();
  std::filesystem::path dir_;
};

TEST_F(FileSystemTest, WriteFileGivesTheModeWhateverTheUmask) {
  struct Case {
    std::uint32_t mode;
    mode_t umask;
    bool existed;  // A file with other bits and longer content is at the path already.
  };
  const Case cases[] = {
      {0755, 022, false}, {0640, 077, false}, {0777, 0777, false},
      {0600, 0, true},    {0755, 077, true},  {04711, 022, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "mode " << c.mode << " umask " << c.umask
                                      << (c.existed ? " over an existing file" : ""));
    const auto path = dir_ / "file";
    if (c.existed) {
      ASSERT_TRUE(fs_.write_file(path, as_bytes("old and much longer content"), 0604, Durability::Buffered));
    } else {
      std::filesystem::remove(path);
    }
    const mode_t previous = ::umask(c.umask);
    const auto written = fs_.write_file(path, as_bytes("new"), c.mode, Durability::FlushedToDisk);
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_file(path), "new");
    const auto mode = fs_.permissions(path);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, c.mode);
  }
}

TEST_F(FileSystemTest, WriteFileRefusesASymbolicLinkAtThePath) {
  const auto target = dir_ / "target";
  ASSERT_TRUE(fs_.write_file(target, as_bytes("keep"), 0644, Durability::Buffered));
  struct Case {
    const char* name;
    std::filesystem::path points_to;
  };
  const Case cases[] = {{"link to a file", target}, {"dangling link", dir_ / "nowhere"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = dir_ / "link";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.points_to, link);
    const auto written = fs_.write_file(link, as_bytes("evil"), 0644, Durability::Buffered);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().system_code, ELOOP);
    EXPECT_EQ(written.error().message, system_error(ELOOP).message);
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(FileSystemTest, WriteFileWritesLargeContentWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 31 % 251);
  }
  const auto path = dir_ / "big";
  ASSERT_TRUE(fs_.write_file(path, as_bytes(big), 0644, Durability::FlushedToDisk));
  EXPECT_TRUE(read_file(path) == big);
}

TEST_F(FileSystemTest, RenameReplacesAndLinksShareTheFile) {
  const auto a = dir_ / "a";
  const auto b = dir_ / "b";
  ASSERT_TRUE(fs_.write_file(a, as_bytes("from a"), 0700, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(b, as_bytes("from b"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.rename(a, b));
  EXPECT_FALSE(fs_.exists(a));
  EXPECT_EQ(read_file(b), "from a");
  EXPECT_EQ(fs_.permissions(b).value_or(0), 0700U);

  const auto c = dir_ / "c";
  ASSERT_TRUE(fs_.hard_link(b, c));
  EXPECT_TRUE(std::filesystem::equivalent(b, c));
  EXPECT_EQ(read_file(c), "from a");
  ASSERT_TRUE(fs_.remove(b));
  EXPECT_FALSE(fs_.exists(b));
  EXPECT_EQ(read_file(c), "from a");  // The content lives on under its other name.
  ASSERT_TRUE(fs_.sync_directory(dir_));
}

TEST_F(FileSystemTest, FailuresCarryTheSystemsError) {
  const auto file = dir_ / "file";
  const auto missing = dir_ / "missing";
  ASSERT_TRUE(fs_.write_file(file, as_bytes("x"), 0644, Durability::Buffered));
  struct Case {
    const char* name;
    std::expected<void, Error> result;
    int code;
  };
  const Case cases[] = {
      {"write into a missing directory",
       fs_.write_file(missing / "f", as_bytes("x"), 0644, Durability::Buffered), ENOENT},
      {"rename a missing file", fs_.rename(missing, dir_ / "other"), ENOENT},
      {"link over an existing name", fs_.hard_link(file, file), EEXIST},
      {"link a missing file", fs_.hard_link(missing, dir_ / "other"), ENOENT},
      {"remove a missing file", fs_.remove(missing), ENOENT},
      {"remove a directory", fs_.remove(dir_), EISDIR},
      {"sync a missing directory", fs_.sync_directory(missing), ENOENT},
      {"sync a file as a directory", fs_.sync_directory(file), ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().system_code, c.code);
    EXPECT_EQ(c.result.error().message, system_error(c.code).message);
    EXPECT_FALSE(c.result.error().message.empty());
  }
  const auto mode = fs_.permissions(missing);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().system_code, ENOENT);
}

TEST_F(FileSystemTest, ExistsSeesEveryKindOfEntry) {
  const auto file = dir_ / "file";
  ASSERT_TRUE(fs_.write_file(file, as_bytes("x"), 0644, Durability::Buffered));
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(fs_.exists(file));
  EXPECT_TRUE(fs_.exists(dir_));
  EXPECT_TRUE(fs_.exists(dir_ / "dangling"));
  EXPECT_FALSE(fs_.exists(dir_ / "nowhere"));
}

}  // namespace
}  // namespace kestrova::platform
