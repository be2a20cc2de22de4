// The swap's tests that need POSIX: processes forked and killed, permission bits, symbolic links,
// file names that are not UTF-8, another user's files. Both sequences run here all the same.
#include "binary_swap.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binary_swap_fixture.hpp"
#include "test_support.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id of a process that has ended and been waited for.
std::uint32_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// Waits for `child` for at most `limit`, killing it then; returns its status.
int wait_bounded(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "child " << child << " did not end in time";
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  return status;
}

// The status a swap killed in a child process ends with.
constexpr int KILLED = 42;

class BinarySwapPosixTest : public BinarySwapTest {
 protected:
  // Swaps the release in a child process (its backup copied where `copied`, the link refused),
  // which ends with status KILLED just before the first call that `kill_before` picks from the
  // fake file system's description of it; returns the child's id and status (at most 20 s
  // waited for).
  struct Ended {
    pid_t child;
    int status;
  };
  Ended swap_killed_in_child(bool copied, const std::function<bool(const std::string&)>& kill_before) {
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return {child, -1};
    }
    if (child == 0) {
      files_->before_call = [&](const std::string& call) {
        if (kill_before(call)) {
          ::_exit(KILLED);
        }
      };
      if (copied) {
        files_->fail(Op::HardLink, Role::Executable, EPERM);
      }
      SwapContext own = context();
      own.process_id = platform::process_id();
      ::_exit(swap(release_, own).has_value() ? 0 : 1);
    }
    return {child, wait_bounded(child, 20s)};
  }
};

// The three ways a swap keeps the old executable.
struct BackupKind {
  std::string name;
  RunningImage rule;
  bool copied;  // The backup is a copy, the link refused.
};
const BackupKind BACKUP_KINDS[] = {
    {"linked backup", RunningImage::ReplaceableInPlace, false},
    {"copied backup", RunningImage::ReplaceableInPlace, true},
    {"moved away", RunningImage::MustBeMovedAway, false},
};

TEST_F(BinarySwapPosixTest, GivesTheNewFileAndTheBackupTheExecutablesPermissionBits) {
  for (const BackupKind& c : BACKUP_KINDS) {
    SCOPED_TRACE(c.name);
    start(c.rule);
    if (c.copied) {
      files_->fail(Op::HardLink, Role::Executable, EPERM);
    }
    ASSERT_TRUE(swap(release_).has_value());
    EXPECT_EQ(folder_contents(), swapped_);
    EXPECT_EQ(fs::status(executable_).permissions(), EXECUTABLE_MODE);
    EXPECT_EQ(fs::status(folder_.path() / "gateway.exe.old").permissions(), EXECUTABLE_MODE);
    for (const FaultyFileSystem::Created& made : files_->created) {
      EXPECT_EQ(made.mode, static_cast<std::uint32_t>(EXECUTABLE_MODE));
    }
  }
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::ranges::count(calls, call));
}

TEST_F(BinarySwapPosixTest, NamesTheReleaseTheDownloadWroteAheadWhichNoNameShowedBefore) {
  for (const RunningImage rule : BOTH) {
    SCOPED_TRACE(rule_name(rule));
    start(rule);
    const VerifiedRelease ahead = verified(RELEASE, files_.get(), folder_.path());
    if (ahead.written_ahead() == nullptr) {
      GTEST_SKIP() << "this file system has no unnamed files";
    }
    EXPECT_EQ(folder_contents(), untouched_);  // Written, yet nowhere to be seen.
    const int outside_lock = files_->calls_outside_install_lock;
    files_->calls.clear();

    ASSERT_TRUE(swap(ahead).has_value());

    EXPECT_EQ(folder_contents(), swapped_);
    EXPECT_EQ(fs::status(executable_).permissions(), EXECUTABLE_MODE);
    EXPECT_EQ(count_of(files_->calls, "publish .update_new_4242.tmp"), 1U);
    EXPECT_EQ(count_of(files_->calls, "create_file .update_new_4242.tmp"), 0U);
    EXPECT_EQ(files_->calls_outside_install_lock, outside_lock);
    EXPECT_TRUE(executable_kept());
  }
}

TEST_F(BinarySwapPosixTest, WritesTheReleaseItselfWhenWritingAheadFailed) {
  const TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  struct Case {
    std::string name;
    std::optional<Fault> fault;  // Without: a symbolic link to a victim appears at the staging name
                                 // just before the file is named there.
  };
  const Case cases[] = {
      {"the unnamed file cannot be made", Fault{Op::CreateUnnamed, Role::Folder, EOPNOTSUPP}},
      {"a write of it fails", Fault{Op::Append, Role::Other, ENOSPC}},
      {"naming it fails", Fault{Op::Publish, Role::Staging, EIO}},
      {"its name is taken just before", std::nullopt},
  };
  for (const Case& c : cases) {
    for (const RunningImage rule : BOTH) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);
      fs::remove(victim);
      write_file(victim, "precious", fs::perms::owner_read | fs::perms::owner_write);
      if (c.fault) {
        files_->fail(c.fault->op, c.fault->role, c.fault->code, c.fault->nth);
      } else {
        files_->before_call = [&](const std::string& call) {
          if (call == "publish .update_new_4242.tmp") {
            fs::create_symlink(victim, folder_.path() / ".update_new_4242.tmp");
          }
        };
      }
      const VerifiedRelease ahead = verified(RELEASE, files_.get(), folder_.path());

      const auto swapped = swap(ahead);

      ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
      EXPECT_EQ(folder_contents(), swapped_);
      EXPECT_EQ(fs::status(executable_).permissions(), EXECUTABLE_MODE);
      EXPECT_EQ(count_of(files_->calls, "create_file .update_new_4242.tmp"), 1U);
      EXPECT_EQ(text::read_file(victim).value(), "precious");
      EXPECT_TRUE(executable_kept());
    }
  }
}

TEST_F(BinarySwapPosixTest, NeverWritesThroughAnEntryPlantedAtItsTemporaryNames) {
  // The victim lies outside the folder, where a link at a temporary name could lead a write.
  const TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  constexpr fs::perms VICTIM_MODE = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    std::string name;
    std::vector<RunningImage> rules;
    std::string at;       // The temporary name planted.
    bool hard;            // A hard link, else a symbolic one.
    bool while_swapping;  // Planted again after the swap cleared the name, just before it creates the file.
    std::optional<std::string> message;  // Empty: the swap succeeds.
  };
  const Case cases[] = {
      {"symbolic link at the staging name", BOTH, ".update_new_4242.tmp", false, false, {}},
      {"hard link at the staging name", BOTH, ".update_new_4242.tmp", true, false, {}},
      {"symbolic link at the backup copy's name", IN_PLACE, ".update_old_4242.tmp", false, false, {}},
      {"hard link at the backup copy's name", IN_PLACE, ".update_old_4242.tmp", true, false, {}},
      {"symbolic link planted again at the staging name", BOTH, ".update_new_4242.tmp", false, true,
       "Failed to write new binary to staging path"},
      {"hard link planted again at the backup copy's name", IN_PLACE, ".update_old_4242.tmp", true, true,
       "Failed to rename currently running executable to .old"},
  };
  for (const Case& c : cases) {
    for (const RunningImage rule : c.rules) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);
      fs::remove(victim);
      write_file(victim, "precious", VICTIM_MODE);
      const fs::path planted = folder_.path() / c.at;
      const auto plant = [&] {
        if (c.hard) {
          fs::create_hard_link(victim, planted);
        } else {
          fs::create_symlink(victim, planted);
        }
      };
      plant();
      if (c.while_swapping) {
        files_->before_call = [&](const std::string& call) {
          if (call == "create_file " + c.at || call == "copy_file gateway.exe " + c.at) {
            plant();
          }
        };
      }
      files_->fail(Op::HardLink, Role::Executable, EPERM);  // So that the backup is copied through its temporary name.

      const auto swapped = swap(release_);

      EXPECT_EQ(text::read_file(victim).value(), "precious");
      EXPECT_EQ(fs::status(victim).permissions(), VICTIM_MODE);
      EXPECT_EQ(fs::hard_link_count(victim), 1U);
      if (c.message) {
        ASSERT_FALSE(swapped.has_value());
        EXPECT_EQ(swapped.error().message, *c.message);
        EXPECT_EQ(text::read_file(executable_).value(), ORIGINAL);
      } else {
        ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
        EXPECT_EQ(folder_contents(), swapped_);
      }
    }
  }
}

// With the system's own answer to whether a process runs.
TEST_F(BinarySwapPosixTest, RemovesTheLeftoversOfProcessesThatHaveEnded) {
  const std::string ended = std::to_string(ended_process_id());
  const std::string running = std::to_string(platform::process_id());
  const std::vector<std::string> gone = {".update_new_" + ended + ".tmp", ".update_old_" + ended + ".tmp"};
  const std::vector<std::string> kept = {
      ".update_new_1.tmp",  // Init's: it runs.
      ".update_new_" + running + ".tmp",
      ".update_old_" + running + ".tmp",
  };
  for (const RunningImage rule : RULES) {
    SCOPED_TRACE(rule_name(rule));
    start(rule);
    plant_leftovers(gone);
    plant_leftovers(kept);

    ASSERT_TRUE(swap(release_).has_value());

    Files expected = swapped_;
    for (const std::string& name : kept) {
      expected[name] = "left";
    }
    EXPECT_EQ(folder_contents(), expected);
  }
}

TEST_F(BinarySwapPosixTest, NamesTheBackupAppWhenTheNameIsNotUtf8) {
  for (const RunningImage rule : RULES) {
    SCOPED_TRACE(rule_name(rule));
    start(rule);
    const fs::path odd = folder_.path() / "gate\xff";
    write_file(odd, "old", EXECUTABLE_MODE);
    const auto swapped = swap(verified(executable_image("new")), context(odd));
    ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    EXPECT_EQ(text::read_file(folder_.path() / "app.old").value(), "old");
    EXPECT_EQ(text::read_file(odd).value(), executable_image("new"));
  }
}

// The process killed before any one of the swap's file operations, or after the last: each time
// in a child that ends at that point. Replaced in place, the path then always holds a whole
// executable, and the next update (another process) ends with the release in place, the original
// as the backup and no leftover. Moved away, the path is empty at two points only, between the
// two renames, with the original whole under the backup's name and the release staged. A backup
// is there after every kill: the earlier one until the new one replaces it.
TEST_F(BinarySwapPosixTest, AKillAtAnyStepLeavesAnExecutableAndNothingTheNextSwapCannotMend) {
  struct Case {
    std::string name;
    RunningImage rule;
    bool copied;
    int least_kills;  // Every step had its turn, the last one included.
    int empty_path_kills;
  };
  const Case cases[] = {
      {"linked backup", RunningImage::ReplaceableInPlace, false, 14, 0},
      {"copied backup", RunningImage::ReplaceableInPlace, true, 15, 0},
      {"moved away", RunningImage::MustBeMovedAway, false, 11, 2},
  };
  for (const Case& c : cases) {
    int kills = 0;
    int empty_path = 0;
    for (int step = 1; step <= 40; ++step) {
      SCOPED_TRACE(::testing::Message() << c.name << ", killed before call " << step);
      start(c.rule);
      int calls = 0;
      const auto [child, status] =
          swap_killed_in_child(c.copied, [&](const std::string&) { return ++calls == step; });
      ASSERT_TRUE(WIFEXITED(status));
      const auto backup = text::read_file(folder_.path() / "gateway.exe.old");
      EXPECT_TRUE(backup && (*backup == "earlier backup" || *backup == ORIGINAL));
      if (!fs::exists(executable_)) {
        ASSERT_EQ(c.rule, RunningImage::MustBeMovedAway);
        ++empty_path;
        EXPECT_EQ(text::read_file(folder_.path() / "gateway.exe.old").value_or(""), ORIGINAL);
        EXPECT_EQ(fs::status(folder_.path() / "gateway.exe.old").permissions(), EXECUTABLE_MODE);
        EXPECT_EQ(text::read_file(folder_.path() / (".update_new_" + std::to_string(child) + ".tmp")).value_or(""),
                  RELEASE);
        ++kills;
        continue;
      }
      const auto at_path = text::read_file(executable_);
      ASSERT_TRUE(at_path.has_value());
      EXPECT_TRUE(*at_path == ORIGINAL || *at_path == RELEASE) << *at_path;
      EXPECT_EQ(fs::status(executable_).permissions(), EXECUTABLE_MODE);

      fresh_file_system();
      ASSERT_TRUE(swap(release_).has_value());
      EXPECT_EQ(folder_contents(), swapped_);
      if (WEXITSTATUS(status) != KILLED) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        break;
      }
      ++kills;
    }
    EXPECT_GE(kills, c.least_kills) << c.name;
    EXPECT_EQ(empty_path, c.empty_path_kills) << c.name;
  }
}

// The kill between the new backup and its rename over the earlier one, or where the executable is
// moved away, before the move that replaces it: the earlier backup is whole in its place.
TEST_F(BinarySwapPosixTest, AKillJustBeforeTheNewBackupTakesItsNameLeavesTheEarlierOne) {
  struct Case {
    std::string name;
    RunningImage rule;
    bool copied;
    std::string killed_before;  // With "{}" for the child's id.
  };
  const Case cases[] = {
      {"linked backup", RunningImage::ReplaceableInPlace, false, "rename .update_old_{}.tmp gateway.exe.old"},
      {"copied backup", RunningImage::ReplaceableInPlace, true, "rename .update_old_{}.tmp gateway.exe.old"},
      {"moved away", RunningImage::MustBeMovedAway, false, "rename gateway.exe gateway.exe.old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.rule);
    const int status = swap_killed_in_child(c.copied, [&](const std::string& made) {
      // Asked in the child, whose id the temporary names carry.
      std::string call = c.killed_before;
      if (const auto at = call.find("{}"); at != std::string::npos) {
        call.replace(at, 2, std::to_string(platform::process_id()));
      }
      return made == call;
    }).status;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), KILLED);
    EXPECT_EQ(text::read_file(executable_).value_or(""), ORIGINAL);
    EXPECT_EQ(text::read_file(folder_.path() / "gateway.exe.old").value_or(""), "earlier backup");
  }
}

TEST(BinarySwapOfARealExecutablePosixTest, LeavesARunnableExecutableAndARunnableBackup) {
  const std::string release_bytes = text::read_file("/bin/true").value();
  ASSERT_FALSE(release_bytes.empty());
  const VerifiedRelease release = verified(release_bytes);
  for (const BackupKind& c : BACKUP_KINDS) {
    SCOPED_TRACE(c.name);
    const TempDir folder;
    const fs::path executable = folder.path() / "kestrova-copy";
    fs::copy_file("/proc/self/exe", executable);
    FaultyFileSystem files(executable, {text::read_file(executable).value(), release_bytes});
    if (c.copied) {
      files.fail(Op::HardLink, Role::Executable, EPERM);
    }
    CapturedConsole console;
    std::mutex lock;
    const SwapContext context{.files = files,
                              .executable = executable,
                              .process_id = PID,
                              .lock = lock,
                              .console = console.sink(),
                              .net_crypto = &loaded_net_crypto,
                              .running_image = c.rule};

    const auto swapped = apply_binary_swap(context, release, release.sha256());

    ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    EXPECT_EQ(std::system(executable.c_str()), 0);
    const fs::path backup = folder.path() / "kestrova-copy.old";
    EXPECT_EQ(fs::file_size(backup), fs::file_size("/proc/self/exe"));
    EXPECT_EQ(std::system((backup.string() + " --gtest_filter=-* > /dev/null").c_str()), 0);  // Runs, tests nothing.
    EXPECT_EQ(file_names(folder.path()), (std::vector<std::string>{"kestrova-copy", "kestrova-copy.old"}));
  }
}

// The executable of another user, in a folder this user may write to: with protected hard links the
// system refuses the link (EPERM), and the backup is a copy. Needs root, to be that other user.
TEST(BinarySwapOfARealExecutablePosixTest, BacksUpAnotherUsersExecutableThatTheSystemWillNotLink) {
  if (::geteuid() != 0 || text::read_file("/proc/sys/fs/protected_hardlinks").value_or("0") != "1\n") {
    GTEST_SKIP() << "needs root and protected hard links";
  }
  const TempDir folder;
  fs::permissions(folder.path(), fs::perms::all);
  const fs::path executable = folder.path() / "kestrova-copy";
  write_file(executable, "root's executable", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
  const VerifiedRelease release = verified(executable_image("the release"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    // Refused as for the updater of such a user, before any swap.
    const auto linked = platform::real_file_system().hard_link(executable, folder.path() / "probe");
    if (linked || linked.error().system_code != EPERM) {
      ::_exit(3);
    }
    std::mutex lock;
    const SwapContext context{.files = platform::real_file_system(),
                              .executable = executable,
                              .process_id = platform::process_id(),
                              .lock = lock,
                              .console = [](platform::Stream, std::string_view) {},
                              .net_crypto = &loaded_net_crypto,
                              .running_image = RunningImage::ReplaceableInPlace};
    ::_exit(apply_binary_swap(context, release, release.sha256()).has_value() ? 0 : 1);
  }
  const int status = wait_bounded(child, 20s);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the swap failed; 2: could not become another user; 3: the link was made";
  EXPECT_EQ(text::read_file(executable).value(), executable_image("the release"));
  EXPECT_EQ(text::read_file(folder.path() / "kestrova-copy.old").value(), "root's executable");
  EXPECT_EQ(file_names(folder.path()), (std::vector<std::string>{"kestrova-copy", "kestrova-copy.old"}));
}

}  // namespace
}  // namespace kestrova::self_update::testing
