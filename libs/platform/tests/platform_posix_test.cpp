// The platform layer's POSIX behaviour: descriptors 0-2, SIGINT and SIGPIPE, permission bits and
// the umask, symbolic links, errno values, and other processes made by fork.
#include "kestrova/platform/platform.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/platform/platform_wait.hpp"
#include "wait_within.hpp"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

// Nothing is copied: the span points into the caller's text, so that text has to outlive its use.
// A literal becomes a string_view first, so its terminating zero is left out: "new" gives 3 bytes.
std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// The success or error of `result`, without its value.
template <class T>
std::expected<void, Error> outcome(const std::expected<T, Error>& result) {
  // Lets results with different value types, such as a list of names or a lock, share one
  // `std::expected<void, Error>` column in a table of cases.
  if (!result) {
    return std::unexpected(result.error());
  }
  return {};
}

// Reads with the standard library and not with fs_, so a check of what was written does not rest
// on the code under test. A file that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Waits for `pid` for at most `limit`; kills it if it is still running then. Returns the status.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  // `pid` has to be a child of this process that has not been waited for yet. With WNOHANG,
  // waitpid() gives 0 while the child runs, so the loop asks every 5 ms instead of blocking. The
  // steady clock keeps the limit right if the system's time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Non-fatal, because the fatal assertions need a function that returns void. The status
      // handed back shows SIGKILL, so a caller that expects a normal exit fails as well.
      ADD_FAILURE() << "child " << pid << " did not end in time";
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// ---- Console ---------------------------------------------------------------------------------

#if defined(__linux__)
// Faulting pages in is for a buffer that another thread is filling at the same time: whatever the
// range (empty, inside one page, across page edges), the bytes stay as they were, inside and
// around it, also while another thread writes to the same pages.
TEST(MemoryPosixTest, PrefaultingPagesLeavesEveryByteAsItWas) {
  // The odd 123 bytes make the buffer end inside a page.
  constexpr std::size_t SIZE = 6 * 1024 * 1024 + 123;
  struct Case {
    const char* name;
    std::size_t offset, length;
  };
  // Offsets count from the buffer's start, which need not be a page edge. The third range is 12290
  // bytes long, 2 more than three 4 KiB pages, so it crosses at least three such edges wherever
  // the buffer begins. Only the last range reaches into the half that the writer thread fills.
  const Case cases[] = {
      {"empty", 4096, 0},
      {"inside one page", 4100, 100},
      {"across page edges", 4095, 3 * 4096 + 2},
      {"the whole buffer", 0, SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not written at its making, so that its pages are new to the process.
    const auto storage = std::make_unique_for_overwrite<std::byte[]>(SIZE);
    const std::span<std::byte> buffer(storage.get(), SIZE);
    // The pattern repeats after 251 bytes, which does not divide a page's size, so neighbouring
    // pages differ and a zeroed or displaced page shows. It starts 3, 10, 17.
    const auto expected = [](std::size_t at) { return static_cast<std::byte>((at * 7 + 3) % 251); };
    for (std::size_t at = 0; at < SIZE / 2; ++at) {
      buffer[at] = expected(at);
    }
    // The second half is written while its pages are faulted in.
    std::thread writer([&] {
      for (std::size_t at = SIZE / 2; at < SIZE; ++at) {
        buffer[at] = expected(at);
      }
    });
    // If faulting in were done by reading a byte and storing it back, a byte written by the other
    // thread in between would be lost, and the count below would find it. The check is non-fatal
    // because leaving the test before join() would destroy a running thread, which ends the
    // program.
    EXPECT_TRUE(prefault_pages(buffer.subspan(c.offset, c.length)));
    writer.join();
    // Counts the wrong bytes and checks once, as a check for each byte could print millions of
    // failures.
    std::size_t wrong = 0;
    for (std::size_t at = 0; at < SIZE; ++at) {
      wrong += buffer[at] != expected(at) ? 1U : 0U;
    }
    EXPECT_EQ(wrong, 0U);
  }
}
#endif

TEST(ConsolePosixTest, LinesOfManyThreadsStayWhole) {
  // Lines longer than the pipe's buffer are written in several pieces by the kernel: only the
  // console's own serialisation keeps another thread's line out of the middle.
  constexpr int THREADS = 8;
  // 8 threads with 40 lines each make 320 lines.
  constexpr int LINES_PER_THREAD = 40;
  auto line_of = [](int thread, int n) {
    const std::size_t length = 100 + static_cast<std::size_t>((thread * 7919 + n * 104729) % 30000);
    return std::to_string(thread) + ":" + std::to_string(n) + ":" +
           std::string(length, static_cast<char>('a' + thread));
  };

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Has to run before the writers start: together they send far more than a pipe holds, and with
  // nobody reading they would block for good. read() gives 0, and the loop ends, once the last
  // write end is closed.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  // Keeps the real standard output so that it can be put back. After dup2 and close, descriptor 1
  // is the pipe's only write end. Until it is restored, anything printed, a test failure included,
  // would land among the lines being checked.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  {
    // The end of this block joins all the writers, so no line is still under way when standard
    // output is put back.
    std::vector<std::jthread> writers;
    for (int t = 0; t < THREADS; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      writers.emplace_back([&, t] {
        for (int n = 0; n < LINES_PER_THREAD; ++n) {
          write_line(Stream::Out, line_of(t, n));
        }
      });
    }
  }
  ::dup2(saved_stdout, STDOUT_FILENO);  // Also closes the pipe's last write end: the reader ends.
  ::close(saved_stdout);
  // `received` has no lock; the join is what makes it ready to be read here.
  reader.join();
  ::close(fds[0]);

  // Threads may take turns in any order, so the lines are compared without regard to order. A
  // multiset, unlike a set, also notices a line that came twice.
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
  // getline() accepts a last line without its newline, so the final one is checked on its own.
  EXPECT_EQ(received.back(), '\n');
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both sets, megabytes of text, on a
  // failure.
  EXPECT_TRUE(got == expected) << "a line came back torn, merged or missing";
}

TEST(ConsolePosixTest, UnwritableStandardOutput) {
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
    // This branch has to end in _exit. Falling out of it would run the remaining tests a second
    // time in the child, and exit() would run the test program's exit handlers and flush output
    // buffers copied from the parent.
    if (pid == 0) {
      // The child: only async-signal-safe set-up before the code under test.
      ::signal(SIGPIPE, c.setup == Setup::ReaderGoneSigpipeIgnored ? SIG_IGN : SIG_DFL);
      if (c.setup == Setup::StdoutClosed) {
        ::close(STDOUT_FILENO);
      } else {
        ::dup2(fds[1], STDOUT_FILENO);
      }
      ::close(fds[1]);
      // Comes after the descriptors are arranged, as it acts on the state the process starts with.
      // Where standard output is closed, it puts the null device there, so the lines below go
      // nowhere.
      init_process();
      // The status 0 is reached only if both calls return. With the default SIGPIPE action,
      // writing to the pipe without a reader ends the child before that.
      write_line(Stream::Out, "a line nobody reads");
      write_line(Stream::Out, "and another");
      ::_exit(0);
    }
    ::close(fds[1]);
    const int status = wait_bounded(pid, 10s);
    if (c.signal != 0) {
      // Fatal, because WTERMSIG and WCOREDUMP mean something only for a child that a signal ended.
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

TEST(InterruptPosixTest, SigintWakesTheWaitOnce) {
  // The first calls race from several threads; all take it, and all give it back.
  {
    std::vector<std::jthread> callers;
    for (int n = 0; n < 8; ++n) {
      callers.emplace_back([] { EXPECT_TRUE(acquire_interrupt().has_value()); });
    }
  }
  const auto held = acquire_interrupt();
  ASSERT_TRUE(held.has_value()) << held.error().message;
  // Nine calls took the interrupt, eight in the threads and one here, so eight releases leave one
  // hold. That hold matters: with SIGINT at its default action, the raise() calls below would end
  // the test program.
  for (int n = 0; n < 8; ++n) {
    release_interrupt();
  }
  EXPECT_EQ(wait_within(wait_for_interrupt(), 50ms), WaitEnd::TimedOut) << "woken before any Ctrl+C";

  // Two that came before the wait began wake it at once, and merge: the next wait waits.
  ASSERT_EQ(::raise(SIGINT), 0);
  // raise() returns only after the handler has run, so both signals have been noted before the
  // wait starts.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(wait_within(wait_for_interrupt(), 5s), WaitEnd::Completed);
  EXPECT_EQ(wait_within(wait_for_interrupt(), 50ms), WaitEnd::TimedOut) << "a Ctrl+C woke two waits";

  // One during the wait wakes it.
  std::jthread raiser([] {
    // Gives the wait time to begin. On a slow machine the signal may come first, and the wait then
    // completes as well, since an earlier Ctrl+C is remembered. The 5 s below is only a ceiling.
    std::this_thread::sleep_for(50ms);
    ::raise(SIGINT);
  });
  EXPECT_EQ(wait_within(wait_for_interrupt(), 5s), WaitEnd::Completed);
  // Comes after the wait has completed, which shows that the raiser's signal was handled. Let go
  // earlier, SIGINT could meet the default action and end the program.
  release_interrupt();
}

// A function without parameters that returns a pointer to a handler taking an int. sigaction()
// with a null new action only reads the current one. The callers compare the pointer with SIG_DFL
// and SIG_IGN and do not call it.
void (*sigint_action())(int) {
  struct sigaction current {};
  EXPECT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
  return current.sa_handler;
}

TEST(InterruptPosixTest, TakesOnlySigintAndOnlyWhileHeld) {
  // Signal actions belong to the whole process, so this test can only start from a state in which
  // every earlier holder has let go.
  ASSERT_EQ(sigint_action(), SIG_DFL) << "a test before this one kept Ctrl+C";
  const auto first = acquire_interrupt();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Neither the default nor ignored, so a handler is installed.
  EXPECT_NE(sigint_action(), SIG_DFL);
  EXPECT_NE(sigint_action(), SIG_IGN);
  for (const int other : {SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(other);
    struct sigaction current {};
    ASSERT_EQ(::sigaction(other, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
  }
  // The holds go from 1 to 2, then back to 1, where the handler has to stay, and to 0, where the
  // default action returns.
  ASSERT_TRUE(acquire_interrupt().has_value());
  release_interrupt();
  EXPECT_NE(sigint_action(), SIG_DFL) << "given back while still held once";
  release_interrupt();
  EXPECT_EQ(sigint_action(), SIG_DFL) << "not given back when the last holder let go";

  // The next holder gets Ctrl+C as the first did (the pipe behind it stays open).
  ASSERT_TRUE(acquire_interrupt().has_value());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(wait_within(wait_for_interrupt(), 5s), WaitEnd::Completed);
  release_interrupt();
  // The wait takes a hold of its own, as the next test shows, so the count went 1, 2, 1, and this
  // release brought it to 0.
  EXPECT_EQ(sigint_action(), SIG_DFL) << "the wait kept Ctrl+C";
}

TEST(InterruptPosixTest, ADroppedWaitGivesSigintBack) {
  {
    // A context of the test's own, so that it can be destroyed in the middle of the wait. co_spawn
    // only queues the coroutine; run_for carries it to the point where it waits. Nothing here
    // calls acquire_interrupt(), so the wait has to take SIGINT by itself.
    asio::io_context context;
    bool finished = false;
    asio::co_spawn(context, wait_for_interrupt(), [&](std::exception_ptr, std::expected<void, Error>) {
      finished = true;
    });
    (void)context.run_for(20ms);
    // Shows that the coroutine is still waiting. Destroying the context then destroys its frame
    // without resuming it, so only the destructors of its locals can give SIGINT back.
    EXPECT_FALSE(finished);
    EXPECT_NE(sigint_action(), SIG_DFL);
  }  // The context goes with the waiting coroutine.
  EXPECT_EQ(sigint_action(), SIG_DFL) << "a dropped wait kept SIGINT";
}

// ---- Process and libraries -------------------------------------------------------------------

TEST(ProcessPosixTest, ExecutablePathNamesThisProgram) {
  init_process();
  const auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_TRUE(path->is_absolute());
  // Bound to the name of the built test program: renaming that target needs a change here.
  EXPECT_EQ(path->filename(), "platform_tests");
  // equivalent() compares the files and not the spelling of their paths, so a path that goes
  // through a symbolic link passes too.
  EXPECT_TRUE(std::filesystem::equivalent(*path, std::filesystem::canonical("/proc/self/exe")));
}

TEST(ProcessPosixTest, StandardStreamsStartedClosedAreOpenedOnTheNullDevice) {
  // The device number in st_rdev tells the null device from other files, whatever path it was
  // opened by.
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  // Bit n stands for descriptor n: 0b110 closes 1 and 2 and leaves 0 open.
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
      // open() takes the lowest free number, so a standard stream still closed after this call
      // would go to the next file opened.
      init_process();
      // A descriptor the program opens afterwards never takes a standard stream's number.
      const int opened_later = ::open("/dev/null", O_RDONLY);
      // A failed check in the child would not reach the parent's test result, so faults travel as
      // bits of the exit status. Bit 0 is needed besides the others: were descriptor 2 left
      // closed, the open above would take it, and the loop below would then find /dev/null there
      // and see nothing wrong.
      int faults = opened_later > 2 ? 0 : 1;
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

TEST(ProcessPosixTest, TellsRunningProcessesFromEndedOnes) {
  // A child that has ended but was not waited for still exists; once waited for, it is gone.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) {
    ::_exit(0);
  }
  const pid_t reaped = ::fork();
  ASSERT_GE(reaped, 0);
  if (reaped == 0) {
    ::_exit(0);
  }
  wait_bounded(reaped, 10s);
  // WNOWAIT reports that the child has ended but leaves it to be waited for, so it is still a
  // zombie when the table is checked. A plain waitpid() here would remove it.
  siginfo_t info{};
  for (int tries = 0; tries < 2000; ++tries) {  // Until the zombie has ended, at most 10 s.
    // With WNOHANG, a call that finds no ended child also succeeds, so si_pid is cleared first and
    // tells the two apart.
    info.si_pid = 0;
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid == zombie) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(info.si_pid, zombie);

  struct Case {
    const char* name;
    std::uint32_t pid;
    bool running;
  };
  // Ids are unsigned here, while kill() takes a signed pid_t: INT_MAX + 1 turns into the lowest
  // negative value and UINT32_MAX into -1. Passed on as they are, 0 and -1 would address groups of
  // processes and could be answered with success, so they have to be ruled out before the system
  // is asked.
  const Case cases[] = {
      {"this process", process_id(), true},
      {"init, another user's for most", 1, true},
      {"ended, not yet waited for", static_cast<std::uint32_t>(zombie), true},
      {"ended and waited for", static_cast<std::uint32_t>(reaped), false},
      {"zero, which kill() takes for the process group", 0, false},
      {"beyond the largest id", static_cast<std::uint32_t>(INT_MAX), false},
      {"negative as a pid_t, which kill() takes for a group", static_cast<std::uint32_t>(INT_MAX) + 1, false},
      {"minus one as a pid_t, which kill() takes for every process", UINT32_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process_is_running(c.pid), c.running);
  }
  // The zombie is waited for only now; done before the loop, its row would describe a process that
  // is gone.
  wait_bounded(zombie, 10s);
}

TEST(ProcessPosixTest, AnotherUsersProcessIsRunning) {
  // The system answers "not permitted" for it. Root may signal everyone: a child of root's looks
  // as another user at its parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pid_t other = 1;
    // The parent is sure to be alive, as it waits for this child below. An ordinary user asks
    // about process 1 instead.
    if (::geteuid() == 0) {
      other = ::getppid();
      // The group is changed first: once the user id is no longer root's, setgid() would be
      // refused.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(2);
      }
    }
    ::_exit(process_is_running(static_cast<std::uint32_t>(other)) ? 0 : 1);
  }
  const int status = wait_bounded(child, 10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken for ended; 2: could not become another user";
}

TEST(ModulePosixTest, MissingLibraryFailsWithTheLoadersMessage) {
  // The expected text is that of glibc's loader. A name without a slash is looked up in the
  // loader's search path.
  const auto module = Module::load("libkestrova_no_such_library.so.1");
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error().message,
            "libkestrova_no_such_library.so.1: cannot open shared object file: No such file or directory");
}

TEST(ModulePosixTest, LoadsOnceAndFindsSymbols) {
  const auto first = Module::load("libm.so.6");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The loader keeps one copy of a library in a process, so both modules have to find `cos` at the
  // same address.
  const auto second = Module::load("libm.so.6");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->symbol("cos"), nullptr);
  EXPECT_EQ(first->symbol("cos"), second->symbol("cos"));
  // An unknown symbol gives a null pointer, so callers have to check before they call it.
  EXPECT_EQ(first->symbol("kestrova_no_such_symbol"), nullptr);
}

// ---- Files -----------------------------------------------------------------------------------

class FileSystemPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the name it chose over the six X's, so it needs a writable string and not a
    // literal. Each test gets a fresh directory of its own, which keeps tests running side by side
    // apart.
    std::string pattern = (std::filesystem::temp_directory_path() / "platform_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes symbolic links themselves and not what they point to. Files without any permission
  // bits go too, since removal depends on the directory's permissions.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FileSystem& fs_ = real_file_system();
  std::filesystem::path dir_;
};

TEST_F(FileSystemPosixTest, WriteFileGivesTheModeWhateverTheUmask) {
  struct Case {
    std::uint32_t mode;
    mode_t umask;
    bool existed;  // A file with other bits and longer content is at the path already.
  };
  // A mode merely passed to open() would lose the umask's bits: 0755 under 077 becomes 0700, and
  // 0777 under 0777 becomes 0. Linux also clears the set-user-ID bit of 04711 when an unprivileged
  // process writes to the file, so the mode has to be set after the content.
  const Case cases[] = {
      {0755, 022, false}, {0640, 077, false}, {0777, 0777, false},
      {0600, 0, true},    {0755, 077, true},  {04711, 022, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "mode " << c.mode << " umask " << c.umask
                                      << (c.existed ? " over an existing file" : ""));
    const auto path = dir_ / "file";
    if (c.existed) {
      // Longer than what replaces it: without truncation the file would read "new and much longer
      // content".
      ASSERT_TRUE(fs_.write_file(path, as_bytes("old and much longer content"), 0604, Durability::Buffered));
    } else {
      std::filesystem::remove(path);
    }
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test.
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

TEST_F(FileSystemPosixTest, WriteFileRefusesASymbolicLinkAtThePath) {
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
    // Removes the link of the round before, not its target.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.points_to, link);
    const auto written = fs_.write_file(link, as_bytes("evil"), 0644, Durability::Buffered);
    ASSERT_FALSE(written.has_value());
    // ELOOP is what open() with O_NOFOLLOW answers when the last part of the path is a symbolic
    // link.
    EXPECT_EQ(written.error().system_code, ELOOP);
    EXPECT_EQ(written.error().message, system_error(ELOOP).message);
  }
  EXPECT_EQ(read_file(target), "keep");
  // Opening a dangling link with O_CREAT would create the file it points to.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(FileSystemPosixTest, CreateAndCopyGiveTheModeWhateverTheUmask) {
  const auto source = dir_ / "source";
  // The source's mode, 0600, is in none of the cases, so a copy that took over its mode would be
  // noticed.
  ASSERT_TRUE(fs_.write_file(source, as_bytes("content"), 0600, Durability::Buffered));
  struct Case {
    std::uint32_t mode;
    mode_t umask;
  };
  // The last case makes sure that a mode of 0 is taken as it stands and not as "none given".
  const Case cases[] = {{0755, 022}, {0640, 077}, {0777, 0777}, {04711, 022}, {0, 0}};
  for (const Case& c : cases) {
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (copy ? "copy_file" : "create_file") << std::oct << " mode " << c.mode
                                        << " umask " << c.umask);
      const auto path = dir_ / "file";
      std::filesystem::remove(path);
      const mode_t previous = ::umask(c.umask);
      const auto made = copy ? fs_.copy_file(source, path, c.mode, Durability::FlushedToDisk)
                             : fs_.create_file(path, as_bytes("content"), c.mode, Durability::FlushedToDisk);
      ::umask(previous);
      ASSERT_TRUE(made.has_value()) << made.error().message;
      // A failed call yields 01, which no case uses; a fallback of 0 would pass for the case with
      // mode 0.
      EXPECT_EQ(fs_.permissions(path).value_or(01), c.mode);
      // Modes such as 0 keep even the owner from reading, so the file is made readable once its
      // mode has been checked.
      std::filesystem::permissions(path, std::filesystem::perms::owner_read);
      EXPECT_EQ(read_file(path), "content");
    }
  }
}

TEST_F(FileSystemPosixTest, CreateCopyAndPublishNeverReuseOrFollowAnEntryAtThePath) {
  // The victim lies outside the folder, as a file that someone wants overwritten would.
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const auto victim = elsewhere / "victim";
  // Content and mode both differ from what the makers use, "evil" and 0755, so a write or a chmod
  // that reached the victim would show.
  ASSERT_TRUE(fs_.write_file(victim, as_bytes("precious"), 0600, Durability::Buffered));
  const auto source = dir_ / "source";
  ASSERT_TRUE(fs_.write_file(source, as_bytes("evil"), 0755, Durability::Buffered));
  const auto path = dir_ / "made";
  struct Case {
    const char* name;
    // Called once for each maker, after the path has been cleared, so every maker meets a fresh
    // entry.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a file", [&] { ASSERT_TRUE(fs_.write_file(path, as_bytes("x"), 0600, Durability::Buffered)); }},
      {"a hard link of a file elsewhere", [&] { std::filesystem::create_hard_link(victim, path); }},
      {"a symbolic link to a file", [&] { std::filesystem::create_symlink(victim, path); }},
      {"a dangling symbolic link", [&] { std::filesystem::create_symlink(elsewhere / "nowhere", path); }},
      {"a directory", [&] { std::filesystem::create_directory(path); }},
  };
  struct Maker {
    const char* name;
    // A function and not a result, because the call has to run after the entry is planted.
    std::function<std::expected<void, Error>()> make;
    bool unnamed = false;  // Needs a file system with unnamed files.
  };
  const Maker makers[] = {
      {"create_file", [&] { return fs_.create_file(path, as_bytes("evil"), 0755, Durability::FlushedToDisk); }},
      {"copy_file", [&] { return fs_.copy_file(source, path, 0755, Durability::FlushedToDisk); }},
      {"publish of an unnamed file",
       [&]() -> std::expected<void, Error> {
         auto file = fs_.create_unnamed_file(dir_);
         if (!file) {
           return std::unexpected(file.error());
         }
         if (auto appended = (*file)->append(as_bytes("evil")); !appended) {
           return appended;
         }
         return (*file)->publish(path, 0755);
       },
       true},
  };
  // The probe's file is dropped at the end of this statement and leaves no entry behind.
  const bool unnamed_files = fs_.create_unnamed_file(dir_).has_value();
  for (const Case& c : cases) {
    for (const Maker& maker : makers) {
      if (maker.unnamed && !unnamed_files) {
        continue;
      }
      SCOPED_TRACE(::testing::Message() << maker.name << " over " << c.name);
      // Of a link, hard or symbolic, only the name goes, so the victim outlives every round.
      std::filesystem::remove_all(path);
      c.plant();
      const auto made = maker.make();
      ASSERT_FALSE(made.has_value());
      // The refusal has to come from the name being taken, whatever it stands for. That holds for
      // the dangling link too, which a check that follows links would take for a free path.
      EXPECT_EQ(made.error().system_code, EEXIST);
      EXPECT_EQ(read_file(victim), "precious");
      EXPECT_EQ(fs_.permissions(victim).value_or(0), 0600U);
      EXPECT_FALSE(std::filesystem::exists(elsewhere / "nowhere"));
    }
  }
}

TEST_F(FileSystemPosixTest, AnUnnamedFileAppearsOnlyWhenPublishedWithItsMode) {
  std::string big(5 * 1024 * 1024 + 3, '\0');  // Past more than one write-behind piece.
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 % 253);
  }
  for (const std::uint32_t mode : {0755U, 0640U}) {
    SCOPED_TRACE(::testing::Message() << std::oct << "mode " << mode);
    // The file published for the previous mode has to go, as the directory is expected to be empty
    // until publish().
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    auto file = fs_.create_unnamed_file(dir_);
    if (!file && file.error().system_code == EOPNOTSUPP) {
      GTEST_SKIP() << "this file system has no unnamed files";
    }
    ASSERT_TRUE(file.has_value()) << file.error().message;
    // The second part has 5241883 bytes and starts at offset 1000, so the pieces do not line up
    // with pages.
    const std::string_view parts[] = {std::string_view(big).substr(0, 1000), std::string_view(big).substr(1000)};
    for (const std::string_view part : parts) {
      ASSERT_TRUE((*file)->append(as_bytes(part)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    // Would cut 0755 down to 0700 if the mode were left to the umask.
    const mode_t previous = ::umask(077);
    const auto published = (*file)->publish(dir_ / "named", mode);
    ::umask(previous);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_TRUE(read_file(dir_ / "named") == big);
    EXPECT_EQ(fs_.permissions(dir_ / "named").value_or(0), mode);
    EXPECT_FALSE((*file)->append(as_bytes("more")));  // Done with once named.
    // Closes the file; its name and content have to remain.
    file->reset();
    EXPECT_TRUE(read_file(dir_ / "named") == big);
  }
}

TEST_F(FileSystemPosixTest, AnUnnamedFileDroppedUnpublishedLeavesNothing) {
  {
    auto dropped = fs_.create_unnamed_file(dir_);
    if (!dropped && dropped.error().system_code == EOPNOTSUPP) {
      GTEST_SKIP() << "this file system has no unnamed files";
    }
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    ASSERT_TRUE((*dropped)->append(as_bytes("never named")));
  }
  // The block above has ended, so the file object is gone, and its content with it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(FileSystemPosixTest, ListDirectoryNamesEveryEntry) {
  ASSERT_TRUE(fs_.write_file(dir_ / "file", as_bytes("x"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(dir_ / ".hidden", as_bytes("x"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(dir_ / "not utf-8 \xff", as_bytes("x"), 0644, Durability::Buffered));
  // Its target does not exist, so a listing that looked up what entries point to could fail on it
  // or leave it out.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  std::filesystem::create_directory(dir_ / "folder");
  const auto names = fs_.list_directory(dir_);
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(std::set<std::filesystem::path>(names->begin(), names->end()),
            (std::set<std::filesystem::path>{"file", ".hidden", "not utf-8 \xff", "dangling", "folder"}));
  // The set above would hide a name listed twice.
  EXPECT_EQ(names->size(), 5U);
  // The fallback holds one name, so a failed call cannot pass for an empty directory.
  EXPECT_EQ(fs_.list_directory(dir_ / "folder").value_or(std::vector<std::filesystem::path>{"x"}),
            std::vector<std::filesystem::path>{});
}

TEST_F(FileSystemPosixTest, DirectoryLockKeepsOutEveryOtherHolder) {
  auto held = fs_.lock_directory(dir_, 0ms);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_TRUE(held->held());
  EXPECT_TRUE(std::filesystem::is_empty(dir_));  // No lock file.

  // Another call of this thread is another holder, and waits only as long as it is told.
  const auto started = std::chrono::steady_clock::now();
  const auto second = fs_.lock_directory(dir_, 50ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().system_code, EWOULDBLOCK);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 50ms);
  // A generous ceiling for a busy machine; the lower bound is the exact promise.
  EXPECT_LT(waited, 2s);

  // Moved, it is still held; so another process cannot have it either.
  DirectoryLock moved = std::move(*held);
  EXPECT_FALSE(held->held());
  EXPECT_TRUE(moved.held());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child asks for a lock of its own. _exit runs no destructors, so its inherited copy of
  // `moved` does not try to let go of the parent's lock.
  if (child == 0) {
    const auto taken = real_file_system().lock_directory(dir_, 0ms);
    ::_exit(taken ? 1 : 0);
  }
  const int status = wait_bounded(child, 10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process took a held lock";

  // Assigning an empty lock lets go of the one held, so the next attempt succeeds without waiting.
  moved = DirectoryLock();
  EXPECT_TRUE(fs_.lock_directory(dir_, 0ms).has_value());
}

TEST_F(FileSystemPosixTest, DirectoryLockComesFreeWhenItsHolderLetsGoOrDies) {
  // A holder that lets go within the patience: the waiter gets the lock then.
  auto held = fs_.lock_directory(dir_, 0ms);
  ASSERT_TRUE(held.has_value());
  // Until the join, `held` belongs to this thread; the main one must not touch it.
  std::thread letting_go([&] {
    std::this_thread::sleep_for(100ms);
    *held = DirectoryLock();
  });
  auto waited = fs_.lock_directory(dir_, 10s);
  letting_go.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().message;
  *waited = DirectoryLock();

  // A holder killed while it holds the lock: the system lets go for it.
  int ready[2];
  // The pipe tells the parent when the child has the lock, so no guessed delay is needed.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto taken = real_file_system().lock_directory(dir_, 10s);
    const char byte = taken ? 1 : 0;
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so if the child died early, poll() would return at
  // once and read() would give 0 instead of 1.
  pollfd waiting{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 1);
  // Shows that the lock is really held before the kill; otherwise the success at the end would
  // prove nothing.
  EXPECT_FALSE(fs_.lock_directory(dir_, 0ms).has_value());
  ::kill(child, SIGKILL);
  wait_bounded(child, 10s);
  EXPECT_TRUE(fs_.lock_directory(dir_, 10s).has_value());
}

TEST_F(FileSystemPosixTest, RenameReplacesAndLinksShareTheFile) {
  const auto a = dir_ / "a";
  const auto b = dir_ / "b";
  ASSERT_TRUE(fs_.write_file(a, as_bytes("from a"), 0700, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(b, as_bytes("from b"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.rename(a, b));
  EXPECT_FALSE(fs_.exists(a));
  EXPECT_EQ(read_file(b), "from a");
  // The mode came along with the file: b had 0644 before.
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

TEST_F(FileSystemPosixTest, FailuresCarryTheSystemsError) {
  const auto file = dir_ / "file";
  const auto missing = dir_ / "missing";
  ASSERT_TRUE(fs_.write_file(file, as_bytes("x"), 0644, Durability::Buffered));
  struct Case {
    const char* name;
    std::expected<void, Error> result;
    int code;
  };
  // The calls run while the table is built, in the order written. As each is expected to fail,
  // none may leave "other" behind for a later one to find. EISDIR for removing a directory is
  // Linux's answer.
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
      {"create in a missing directory", fs_.create_file(missing / "f", as_bytes("x"), 0644, Durability::Buffered),
       ENOENT},
      {"create over a file", fs_.create_file(file, as_bytes("x"), 0644, Durability::Buffered), EEXIST},
      {"copy a missing file", fs_.copy_file(missing, dir_ / "other", 0644, Durability::Buffered), ENOENT},
      {"copy into a missing directory", fs_.copy_file(file, missing / "f", 0644, Durability::Buffered), ENOENT},
      {"copy a directory", fs_.copy_file(dir_, dir_ / "copy", 0644, Durability::Buffered), EISDIR},
      {"read a missing file", fs_.read_file(missing, [](std::span<const std::byte>) {}), ENOENT},
      {"read a directory", fs_.read_file(dir_, [](std::span<const std::byte>) {}), EISDIR},
      {"list a missing directory", outcome(fs_.list_directory(missing)), ENOENT},
      {"list a file", outcome(fs_.list_directory(file)), ENOTDIR},
      {"lock a missing directory", outcome(fs_.lock_directory(missing, 0ms)), ENOENT},
      {"lock a file", outcome(fs_.lock_directory(file, 0ms)), ENOTDIR},
      {"permissions of a missing file", outcome(fs_.permissions(missing)), ENOENT},
      {"size of a missing file", outcome(fs_.file_size(missing)), ENOENT},
      {"size below a file", outcome(fs_.file_size(file / "below")), ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().system_code, c.code);
    EXPECT_EQ(c.result.error().message, system_error(c.code).message);
    EXPECT_FALSE(c.result.error().message.empty());
    // Only ENOENT counts as not found. ENOTDIR, as for the size below a file, does not.
    EXPECT_EQ(is_not_found(c.result.error()), c.code == ENOENT);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
}

TEST_F(FileSystemPosixTest, ExistsSeesEveryKindOfEntry) {
  const auto file = dir_ / "file";
  ASSERT_TRUE(fs_.write_file(file, as_bytes("x"), 0644, Durability::Buffered));
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(fs_.exists(file));
  EXPECT_TRUE(fs_.exists(dir_));
  // The entry itself counts, not its target; std::filesystem::exists() would follow the link and
  // say no.
  EXPECT_TRUE(fs_.exists(dir_ / "dangling"));
  EXPECT_FALSE(fs_.exists(dir_ / "nowhere"));
}

}  // namespace
}  // namespace kestrova::platform
