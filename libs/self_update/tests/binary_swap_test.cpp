#include "binary_swap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binary_swap_fixture.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#include "test_support.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update::testing {
namespace {

// The reads of the executable's version before a swap, for this system's executables: one for an
// ELF file's headers and notes, two for PE (its headers, then its resource section).
#ifdef _WIN32
constexpr std::size_t VERSION_READS = 2;
#else
constexpr std::size_t VERSION_READS = 1;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system's own text for the error `code`, as a failed rename reports it.
std::string text_of(int code) { return platform::system_error(code).message; }

// The lines printed from the `first` on.
std::vector<ConsoleLine> lines_from(const CapturedConsole& console, std::size_t first) {
  const std::vector<ConsoleLine> lines = console.lines();
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
}

// How many of the calls a fault failed.
std::size_t faults_met(const FaultyFileSystem& files) {
  return static_cast<std::size_t>(
      std::ranges::count_if(files.calls, [](const std::string& call) { return call.ends_with(" FAILS"); }));
}

// The code this system gives a name that is not there.
int not_found_code() {
  const TempDir empty;
  return platform::real_file_system().remove(empty.path() / "nothing").error().system_code;
}

TEST_F(BinarySwapTest, ReplacesTheExecutableAndKeepsOneBackup) {
  struct Case {
    RunningImage rule;
    std::vector<std::string> last_calls;  // After the staging file is written.
  };
  const Case cases[] = {
      {RunningImage::ReplaceableInPlace,
       {"remove .update_old_4242.tmp", "hard_link gateway.exe .update_old_4242.tmp",
        "rename .update_old_4242.tmp gateway.exe.old", "remove .update_old_4242.tmp", "sync_directory",
        "rename .update_new_4242.tmp gateway.exe", "sync_directory"}},
      {RunningImage::MustBeMovedAway,
       {"rename gateway.exe gateway.exe.old", "sync_directory", "rename .update_new_4242.tmp gateway.exe",
        "sync_directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rule_name(c.rule));
    start(c.rule);
    const auto before = console_.lines().size();

    const auto swapped = swap(release_);

    ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    EXPECT_EQ(*swapped, executable_);
    EXPECT_EQ(folder_contents(), swapped_);
    EXPECT_EQ(mode_of("gateway.exe"), executable_mode_);
    EXPECT_EQ(mode_of("gateway.exe.old"), executable_mode_);
    ASSERT_EQ(files_->created.size(), 1U);
    EXPECT_EQ(files_->created[0].mode, executable_mode_);
    EXPECT_EQ(files_->created[0].durability, platform::Durability::FlushedToDisk);
    std::vector<std::string> calls = {
        "lock_directory",
        "list_directory",
        "file_size gateway.exe",
        "read_file gateway.exe",  // Of the release's size: is it the release already?
    };
    // Its version: is it newer than the release?
    calls.insert(calls.end(), VERSION_READS, "read_at gateway.exe");
    calls.insert(calls.end(), {"permissions gateway.exe", "remove .update_new_4242.tmp", "create_file .update_new_4242.tmp"});
    calls.insert(calls.end(), c.last_calls.begin(), c.last_calls.end());
    EXPECT_EQ(files_->calls, calls);
    EXPECT_TRUE(executable_kept());
    EXPECT_EQ(files_->calls_outside_install_lock, 0);
    EXPECT_EQ(lines_from(console_, before), (std::vector<ConsoleLine>{out(SUCCESS_LINE + executable_.string())}));

    // The next update replaces the backup: still one.
    const std::string newer = executable_image("newer executable");
    ASSERT_TRUE(swap(verified(newer)).has_value());
    EXPECT_EQ(folder_contents(), (Files{{"gateway.exe", newer}, {"gateway.exe.old", std::string(RELEASE)}}));
  }
}

TEST_F(BinarySwapTest, CopiesTheBackupWhereTheLinkIsRefused) {
  files_->fail(Op::HardLink, Role::Executable, EPERM);  // As for another user's executable under protected hard links.

  const auto swapped = swap(release_);

  ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
  EXPECT_EQ(folder_contents(), swapped_);
  EXPECT_EQ(mode_of("gateway.exe.old"), executable_mode_);
  EXPECT_FALSE(fs::equivalent(executable_, folder_.path() / "gateway.exe.old"));
  ASSERT_EQ(files_->created.size(), 2U);
  EXPECT_EQ(files_->created[1].mode, executable_mode_);
  EXPECT_EQ(files_->created[1].durability, platform::Durability::FlushedToDisk);
  const std::vector<std::string> backup_calls(files_->calls.begin() + 7 + VERSION_READS, files_->calls.end());
  EXPECT_EQ(backup_calls, (std::vector<std::string>{
                              "remove .update_old_4242.tmp",
                              "hard_link gateway.exe .update_old_4242.tmp FAILS",
                              "copy_file gateway.exe .update_old_4242.tmp",
                              "rename .update_old_4242.tmp gateway.exe.old",
                              "remove .update_old_4242.tmp",
                              "sync_directory",
                              "rename .update_new_4242.tmp gateway.exe",
                              "sync_directory",
                          }));
  EXPECT_TRUE(files_->executable_always_whole);
  EXPECT_EQ(files_->calls_outside_install_lock, 0);
}

// Rows shared by both sequences where they fail alike, and rows of one sequence where its steps
// are its own. A fault names the call's operation and the role of the file it acts on; the
// ordinal only where one sequence makes that call twice: the folder is flushed once the backup is
// kept and again after the swap, and the staging name is cleared before the write and removed
// again when the swap fails. An earlier backup stays until the new one replaces it; a rename onto it
// that fails is tried once more after it was moved aside as stale (the second try's ordinal 2),
// and it gets its name back when that fails too.
TEST_F(BinarySwapTest, LeavesTheFilesAsEachFailureSays) {
  const std::string release(RELEASE);
  const std::string original(ORIGINAL);
  const Files staged = {
      {"gateway.exe", original}, {"gateway.exe.old", "earlier backup"}, {".update_new_4242.tmp", release}};
  const std::string in_place = "Failed to swap new binary into place, rolled back: ";
  const std::string staging_failed = "Failed to write new binary to staging path";
  const std::string backup_failed = "Failed to rename currently running executable to .old";
  struct Case {
    std::string name;
    std::vector<RunningImage> rules;
    std::vector<Fault> faults;
    std::string message;
    Files files;
    bool rolled_back = false;  // The last rename was undone, and that flushed too.
  };
  const Case cases[] = {
      {"install lock", BOTH, {{Op::Lock, Role::Folder, EWOULDBLOCK}}, staging_failed, untouched_},
      {"permissions of the executable", BOTH, {{Op::Permissions, Role::Executable, EACCES}}, staging_failed, untouched_},
      {"clearing the staging name", BOTH, {{Op::Remove, Role::Staging, EACCES}}, staging_failed, untouched_},
      {"staging write", BOTH, {{Op::CreateFile, Role::Staging, ENOSPC}}, staging_failed, untouched_},
      {"staging name taken in between", BOTH, {{Op::CreateFile, Role::Staging, EEXIST}}, staging_failed, untouched_},

      {"backup copy", IN_PLACE, {{Op::HardLink, Role::Executable, EPERM}, {Op::CopyFile, Role::Executable, EIO}},
       backup_failed, untouched_},
      {"backup copy's rename where links are impossible", IN_PLACE,
       {{Op::HardLink, Role::Executable, EXDEV},
        {Op::Rename, Role::BackupCopy, EACCES},
        {Op::Rename, Role::BackupCopy, EACCES, 2}},
       backup_failed, untouched_},
      {"backup copy's rename, and moving the earlier backup aside", IN_PLACE,
       {{Op::Rename, Role::BackupCopy, EACCES}, {Op::Rename, Role::Backup, EACCES}}, backup_failed, untouched_},
      {"backup copy, and removing the staging file", IN_PLACE,
       {{Op::HardLink, Role::Executable, EPERM},
        {Op::CopyFile, Role::Executable, EIO},
        {Op::Remove, Role::Staging, EACCES, 2}},
       backup_failed, staged},
      {"clearing the backup copy's name", IN_PLACE, {{Op::Remove, Role::BackupCopy, EACCES}},
       backup_failed, untouched_},
      {"flush of the backup", IN_PLACE, {{Op::SyncDirectory, Role::Folder, EIO}}, backup_failed,
       {{"gateway.exe", original}, {"gateway.exe.old", original}}},
      {"final rename", IN_PLACE, {{Op::Rename, Role::Staging, EIO}}, in_place + text_of(EIO),
       {{"gateway.exe", original}, {"gateway.exe.old", original}}, true},
      {"final rename after a copied backup", IN_PLACE,
       {{Op::HardLink, Role::Executable, EPERM}, {Op::Rename, Role::Staging, EBUSY}},
       in_place + text_of(EBUSY), {{"gateway.exe", original}, {"gateway.exe.old", original}}, true},
      {"final rename, and every step of its rollback", IN_PLACE,
       {{Op::Rename, Role::Staging, EIO},
        {Op::Remove, Role::Staging, EACCES, 2},
        {Op::SyncDirectory, Role::Folder, EIO, 2}},
       in_place + text_of(EIO),
       {{"gateway.exe", original}, {"gateway.exe.old", original}, {".update_new_4242.tmp", release}}, true},

      // The executable's move replaces the earlier backup, which stays when the move fails; the
      // staging file goes whenever the swap fails after it was written. A rollback gives the
      // executable its name back from the backup's, and keeps a backup of it again.
      {"moving the executable away", MOVED_AWAY,
       {{Op::Rename, Role::Executable, EACCES}, {Op::Rename, Role::Executable, EACCES, 2}}, backup_failed,
       untouched_},
      {"moving the executable away, and moving the earlier backup aside", MOVED_AWAY,
       {{Op::Rename, Role::Executable, EACCES}, {Op::Rename, Role::Backup, EACCES}}, backup_failed, untouched_},
      {"moving the executable away, and removing the staging file", MOVED_AWAY,
       {{Op::Rename, Role::Executable, EACCES},
        {Op::Rename, Role::Executable, EACCES, 2},
        {Op::Remove, Role::Staging, EACCES, 2}},
       backup_failed, staged},
      {"flush of the move", MOVED_AWAY, {{Op::SyncDirectory, Role::Folder, EIO}}, backup_failed,
       {{"gateway.exe", original}, {"gateway.exe.old", original}}, true},
      {"final rename", MOVED_AWAY, {{Op::Rename, Role::Staging, EIO}}, in_place + text_of(EIO),
       {{"gateway.exe", original}, {"gateway.exe.old", original}}, true},
      {"final rename, and the backup after the rename back", MOVED_AWAY,
       {{Op::Rename, Role::Staging, EIO}, {Op::HardLink, Role::Executable, EPERM}, {Op::CopyFile, Role::Executable, EIO}},
       in_place + text_of(EIO), {{"gateway.exe", original}}, true},
      {"final rename, and the rename back", MOVED_AWAY,
       {{Op::Rename, Role::Staging, EIO}, {Op::Rename, Role::Backup, EACCES}},
       in_place + text_of(EIO), {{"gateway.exe.old", original}}, true},
      {"final rename, and every step of its rollback", MOVED_AWAY,
       {{Op::Rename, Role::Staging, EBUSY},
        {Op::Rename, Role::Backup, EACCES},
        {Op::Remove, Role::Staging, EACCES, 2},
        {Op::SyncDirectory, Role::Folder, EIO, 2}},
       in_place + text_of(EBUSY), {{"gateway.exe.old", original}, {".update_new_4242.tmp", release}}, true},
  };
  for (const Case& c : cases) {
    for (const RunningImage rule : c.rules) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);  // Fresh files for every row.
      for (const Fault& fault : c.faults) {
        files_->fail(fault.op, fault.role, fault.code, fault.nth);
      }
      const auto before = console_.lines().size();

      const auto swapped = swap(release_);

      ASSERT_FALSE(swapped.has_value());
      EXPECT_EQ(swapped.error().message, c.message);
      EXPECT_EQ(folder_contents(), c.files) << ::testing::PrintToString(files_->calls);
      EXPECT_TRUE(executable_kept());
      EXPECT_EQ(files_->calls_outside_install_lock, 0);
      EXPECT_EQ(console_.lines().size(), before);
      EXPECT_TRUE(swapped.error().cause || c.message.starts_with(in_place));
      EXPECT_EQ(faults_met(*files_), c.faults.size());  // No row's fault misses its step.
      if (c.rolled_back) {
        EXPECT_TRUE(files_->calls.back().starts_with("sync_directory"));
      }
    }
  }
}

TEST_F(BinarySwapTest, RidesOverFaultsItCanDoWithout) {
  struct Case {
    std::string name;
    std::vector<RunningImage> rules;
    std::vector<Fault> faults;
  };
  const Case cases[] = {
      {"listing the folder for leftovers", BOTH, {{Op::List, Role::Folder, EIO}}},
      {"size of the executable", BOTH, {{Op::FileSize, Role::Executable, EIO}}},
      {"reading the executable for its digest", BOTH, {{Op::ReadFile, Role::Executable, EIO}}},
      {"reading the executable for its version", BOTH, {{Op::ReadAt, Role::Executable, EIO}}},  // Unread: older.
      {"no staging file to clear", BOTH, {{Op::Remove, Role::Staging, not_found_code()}}},
      {"flush after the swap", BOTH, {{Op::SyncDirectory, Role::Folder, EIO, 2}}},
      {"link refused", IN_PLACE, {{Op::HardLink, Role::Executable, EACCES}}},
      {"links impossible", IN_PLACE, {{Op::HardLink, Role::Executable, EXDEV}}},
  };
  for (const Case& c : cases) {
    for (const RunningImage rule : c.rules) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);
      for (const Fault& fault : c.faults) {
        files_->fail(fault.op, fault.role, fault.code, fault.nth);
      }
      const auto before = console_.lines().size();

      const auto swapped = swap(release_);

      ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
      EXPECT_EQ(faults_met(*files_), c.faults.size());
      EXPECT_EQ(folder_contents(), swapped_);
      EXPECT_EQ(mode_of("gateway.exe.old"), executable_mode_);
      EXPECT_TRUE(executable_kept());
      EXPECT_EQ(files_->calls_outside_install_lock, 0);
      ASSERT_EQ(console_.lines().size(), before + 1);
      EXPECT_EQ(console_.lines().back(), out(SUCCESS_LINE + executable_.string()));
    }
  }
}

// A file system whose running executable can only be renamed, as on Windows: its names can be
// neither removed nor replaced while it runs.
TEST_F(BinarySwapTest, MovesARunningImageAwayWhereItCannotBeReplaced) {
  const std::string original(ORIGINAL);
  struct Case {
    std::string name;
    RunningImage rule;
    std::set<std::string> running;  // Before the swap.
    std::optional<std::string> message;
    Files files;
    std::set<std::string> running_after;
    int refused = 0;  // Calls a running image refused.
  };
  const std::string stale = "gateway.exe.old.4242.0.stale";
  const Case cases[] = {
      {"moved away", RunningImage::MustBeMovedAway, {"gateway.exe"}, {}, swapped_, {"gateway.exe.old"}},
      // The process of the update before is still running from the backup: it is renamed away.
      {"moved away, the earlier backup still running", RunningImage::MustBeMovedAway,
       {"gateway.exe", "gateway.exe.old"},
       {},
       {{"gateway.exe", std::string(RELEASE)}, {"gateway.exe.old", original}, {stale, "earlier backup"}},
       {"gateway.exe.old", stale},
       1},
      // Why that system needs the other sequence: the rename over the executable is refused, and
      // the backup, a second name of the running image, cannot be removed again.
      {"replaced in place", RunningImage::ReplaceableInPlace, {"gateway.exe"},
       "Failed to swap new binary into place, rolled back: " + text_of(EACCES),
       {{"gateway.exe", original}, {"gateway.exe.old", original}},
       {"gateway.exe", "gateway.exe.old"},
       1},
      {"replaced in place, the earlier backup still running", RunningImage::ReplaceableInPlace,
       {"gateway.exe", "gateway.exe.old"},
       "Failed to swap new binary into place, rolled back: " + text_of(EACCES),
       {{"gateway.exe", original}, {"gateway.exe.old", original}, {stale, "earlier backup"}},
       {"gateway.exe", "gateway.exe.old", stale},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.rule);
    files_->running_images = c.running;
    files_->running_image_code = EACCES;

    const auto swapped = swap(release_);

    if (c.message) {
      ASSERT_FALSE(swapped.has_value());
      EXPECT_EQ(swapped.error().message, *c.message);
    } else {
      ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    }
    EXPECT_EQ(std::ranges::count_if(files_->calls, [](const std::string& call) { return call.ends_with(" REFUSED"); }),
              c.refused);
    EXPECT_EQ(folder_contents(), c.files);
    EXPECT_EQ(files_->running_images, c.running_after);
    EXPECT_TRUE(files_->executable_always_kept);
  }
}

// A file held for a moment by another process (EBUSY plays the sharing violation here): the
// swap's renames wait it out for a while, with the staging file removed when they give up.
TEST_F(BinarySwapTest, WaitsOutAFileHeldForAMoment) {
  const std::string original(ORIGINAL);
  const std::string in_place = "Failed to swap new binary into place, rolled back: ";
  struct Case {
    std::string name;
    int code;
    int failures;                         // Of the staging file's rename, one after the other.
    std::optional<std::string> message;   // Empty: swapped.
    int renames;                          // Of the staging file, the failed ones included.
  };
  const Case cases[] = {
      {"held for two tries", EBUSY, 2, {}, 3},
      {"held for longer than the patience", EBUSY, 1'000, in_place + text_of(EBUSY), -1},
      {"another failure, not waited out", EIO, 1, in_place + text_of(EIO), 1},
  };
  for (const RunningImage rule : RULES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);
      for (int nth = 1; nth <= c.failures; ++nth) {
        files_->fail(Op::Rename, Role::Staging, c.code, nth);
      }
      SwapContext patient = context();
      patient.is_held_briefly = [](const Error& error) { return error.system_code == EBUSY; };
      patient.hold_patience = 200ms;
      const auto started = std::chrono::steady_clock::now();

      const auto swapped = swap(release_, patient);

      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // A hang guard.
      const auto renames = std::ranges::count_if(files_->calls, [](const std::string& call) {
        return call.starts_with("rename .update_new_4242.tmp gateway.exe");
      });
      if (c.renames >= 0) {
        EXPECT_EQ(renames, c.renames);
      } else {
        EXPECT_GT(renames, 2);
        EXPECT_LT(renames, 30);  // Backed off, not spinning.
      }
      if (!c.message) {
        ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
        EXPECT_EQ(folder_contents(), swapped_);
        continue;
      }
      ASSERT_FALSE(swapped.has_value());
      EXPECT_EQ(swapped.error().message, *c.message);
      // Either way the executable is back in place with a backup of it.
      EXPECT_EQ(folder_contents(), (Files{{"gateway.exe", original}, {"gateway.exe.old", original}}));
      EXPECT_TRUE(executable_kept());
    }
  }
}

#ifdef _WIN32
// As a virus scanner does right after a file is written: a reader that does not share deletion
// holds the staging file for a second, and the swap's last rename waits for it.
TEST_F(BinarySwapTest, WaitsForAReaderHoldingTheStagingFile) {
  for (const RunningImage rule : RULES) {
    SCOPED_TRACE(rule_name(rule));
    start(rule);
    std::thread letting_go;
    files_->before_call = [&](const std::string& call) {
      if (call != "rename .update_new_4242.tmp gateway.exe" || letting_go.joinable()) {
        return;
      }
      const HANDLE reader = ::CreateFileW((folder_.path() / ".update_new_4242.tmp").c_str(), GENERIC_READ,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(reader, INVALID_HANDLE_VALUE);
      letting_go = std::thread([reader] {
        std::this_thread::sleep_for(1s);
        ::CloseHandle(reader);
      });
    };
    SwapContext real_patience = context();
    real_patience.is_held_briefly = &platform::is_sharing_violation;
    const auto started = std::chrono::steady_clock::now();

    const auto swapped = swap(release_, real_patience);

    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(letting_go.joinable());
    letting_go.join();
    ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    EXPECT_EQ(folder_contents(), swapped_);
    EXPECT_GE(took, 900ms);  // It did wait for the reader.
  }
}
#endif

TEST_F(BinarySwapTest, TouchesNoFileWhenItCannotStart) {
  const std::string digest = reference_sha256(RELEASE);
  const int missing = not_found_code();
  struct Case {
    std::string name;
    std::string expected_sha256;
    std::optional<std::expected<fs::path, Error>> executable;
    std::string message;
  };
  const Case cases[] = {
      {"digest mismatch", std::string(64, 'a'), {},
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + std::string(64, 'a') + ", Got: " + digest},
      {"digest with a blank", digest + " ", {},
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + digest + " , Got: " + digest},
      {"no executable path", digest, std::unexpected(platform::system_error(missing)),
       "Failed to resolve current running executable path"},
      {"no executable path and a digest mismatch", std::string(64, 'a'),
       std::unexpected(platform::system_error(missing)),
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + std::string(64, 'a') + ", Got: " + digest},
      {"no parent folder", digest, fs::path("gateway.exe"), "Cannot determine parent directory of current executable"},
  };
  for (const RunningImage rule : RULES) {
    start(rule);
    const Files untouched = folder_contents();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      const auto swapped = apply_binary_swap(context(c.executable), release_, c.expected_sha256);
      ASSERT_FALSE(swapped.has_value());
      EXPECT_EQ(swapped.error().message, c.message);
      EXPECT_EQ(folder_contents(), untouched);
      EXPECT_TRUE(files_->calls.empty());
    }
    // Upper case is still the same digest.
    const std::string upper = text::ascii_upper(digest);
    EXPECT_TRUE(apply_binary_swap(context(), release_, upper).has_value());
  }
}

// Signed, yet it would not start: the files stay as they are.
TEST_F(BinarySwapTest, RefusesAReleaseThatIsNotAnExecutableForThisSystem) {
  const ExecutableSystem other = THIS_EXECUTABLE_SYSTEM == ExecutableSystem::LinuxX86_64
                                     ? ExecutableSystem::WindowsX64
                                     : ExecutableSystem::LinuxX86_64;
  const std::string header = executable_header(THIS_EXECUTABLE_SYSTEM);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"shell script", "#!/bin/sh\nrm -rf \"$HOME\"\n" + std::string(100, '#')},
      {"another system's executable", executable_header(other) + "code"},
      {"this system's header cut short", header.substr(0, header.size() - 1)},
  };
  for (const RunningImage rule : RULES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);
      const auto swapped = swap(verified(c.bytes));
      ASSERT_FALSE(swapped.has_value());
      EXPECT_EQ(swapped.error().message, "Binary swap aborted: the release is not an executable for this system");
      EXPECT_EQ(folder_contents(), untouched_);
      EXPECT_TRUE(files_->calls.empty());
    }
  }
}

TEST_F(BinarySwapTest, ChecksBeforeTheDownloadThatTheSwapCouldGoAhead) {
  const int missing = not_found_code();
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::optional<std::string> message;  // Empty: the swap could go ahead.
    std::vector<std::string> calls;
    bool probe_left = false;
  };
  const std::vector<std::string> all_calls = {"remove .update_probe_4242.tmp", "create_file .update_probe_4242.tmp",
                                              "remove .update_probe_4242.tmp", "check_renamable gateway.exe"};
  const Case cases[] = {
      {"all well", {}, {}, all_calls},
      {"an earlier probe that will not go", {{Op::Remove, Role::Probe, EACCES}},
       "Failed to write new binary to staging path", {"remove .update_probe_4242.tmp FAILS"}},
      {"no file can be made", {{Op::CreateFile, Role::Probe, EACCES}}, "Failed to write new binary to staging path",
       {"remove .update_probe_4242.tmp", "create_file .update_probe_4242.tmp FAILS", "remove .update_probe_4242.tmp"}},
      // Left for a later swap to remove, as a leftover of an ended process.
      {"the probe will not go again", {{Op::Remove, Role::Probe, EACCES, 2}}, {},
       {"remove .update_probe_4242.tmp", "create_file .update_probe_4242.tmp", "remove .update_probe_4242.tmp FAILS",
        "check_renamable gateway.exe"},
       true},
      {"the executable may not be renamed", {{Op::CheckRenamable, Role::Executable, EPERM}},
       "Failed to rename currently running executable to .old",
       {"remove .update_probe_4242.tmp", "create_file .update_probe_4242.tmp", "remove .update_probe_4242.tmp",
        "check_renamable gateway.exe FAILS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(RunningImage::ReplaceableInPlace);
    for (const Fault& fault : c.faults) {
      files_->fail(fault.op, fault.role, fault.code, fault.nth);
    }

    const auto checked = check_swap_can_start(context());

    EXPECT_EQ(checked.has_value(), !c.message);
    if (c.message && !checked) {
      EXPECT_EQ(checked.error().message, *c.message);
      EXPECT_TRUE(checked.error().cause);
    }
    EXPECT_EQ(files_->calls, c.calls);
    Files expected = untouched_;
    if (c.probe_left) {
      expected[".update_probe_4242.tmp"] = "";
    }
    EXPECT_EQ(folder_contents(), expected);
  }

  // Without a path or a folder, it touches nothing.
  for (const auto& [executable, message] :
       {std::pair{std::expected<fs::path, Error>(std::unexpected(platform::system_error(missing))),
                  "Failed to resolve current running executable path"},
        std::pair{std::expected<fs::path, Error>(fs::path("gateway.exe")),
                  "Cannot determine parent directory of current executable"}}) {
    SCOPED_TRACE(message);
    fresh_file_system();
    const auto checked = check_swap_can_start(context(executable));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, message);
    EXPECT_TRUE(files_->calls.empty());
  }
}

TEST_F(BinarySwapTest, NeverPutsAnOlderReleaseOverTheVersionAtThePath) {
  // The release is offered as 0.2.0 (see verified()).
  struct Case {
    std::string name;
    std::string at_path;
    std::string installed;  // The version that keeps its place; empty: the release is swapped in.
  };
  const Case cases[] = {
      {"a newer build", testing::elf_with_version("0.3.0"), "0.3.0"},
      {"the same version, another file", testing::elf_with_version("v0.2.0", "rebuilt"), "v0.2.0"},
      {"an older build", testing::elf_with_version("0.1.9"), ""},
      {"a build without a version", "no version in here", ""},
      {"a version note cut short", testing::elf_with_version("0.3.0").substr(0, 130), ""},
  };
  for (const RunningImage rule : RULES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);
      write_file(executable_, c.at_path, EXECUTABLE_MODE);
      const Files before = folder_contents();

      const auto swapped = swap(release_);

      ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
      if (c.installed.empty()) {
        EXPECT_EQ(console_.lines().back(), out(SUCCESS_LINE + executable_.string()));
        EXPECT_EQ(folder_contents(), (Files{{"gateway.exe", std::string(RELEASE)}, {"gateway.exe.old", c.at_path}}));
      } else {
        EXPECT_EQ(console_.lines().back(),
                  out("[OTA UPDATER] Update not applied: v" + c.installed + " is already installed (offered v0.2.0)"));
        EXPECT_EQ(folder_contents(), before);
      }
    }
  }
}

TEST_F(BinarySwapTest, ReadsTheFileAtThePathOnlyWhenItMayBeTheReleaseAlready) {
  struct Case {
    std::string name;
    std::string at_path;  // What the executable's path holds before the swap.
    bool read;            // Its digest is computed (the release's own never is: it came with it).
    bool swapped;
  };
  const Case cases[] = {
      {"another size", "a much longer old executable", false, true},
      {"the release's size", std::string(ORIGINAL), true, true},
      {"the release itself", std::string(RELEASE), true, false},
  };
  for (const RunningImage rule : RULES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + rule_name(rule));
      start(rule);
      write_file(executable_, c.at_path, EXECUTABLE_MODE);
      FakeNetCrypto crypto;
      SwapContext counted = context();
      counted.net_crypto = crypto.provider();
      const Files before = folder_contents();

      const auto swapped = swap(release_, counted);

      ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
      EXPECT_EQ(console_.lines().back(), out(SUCCESS_LINE + executable_.string()));
      const std::uint64_t digested = c.read ? RELEASE.size() : 0;
      EXPECT_EQ(crypto.wait_until_digested(digested, 0ms), true);
      EXPECT_EQ(crypto.wait_until_digested(digested + 1, 0ms), false);
      if (c.swapped) {
        EXPECT_EQ(folder_contents(), (Files{{"gateway.exe", std::string(RELEASE)}, {"gateway.exe.old", c.at_path}}));
      } else {
        // Another process of the install was first: swapping again would lose the backup it kept.
        EXPECT_EQ(folder_contents(), before);
        EXPECT_EQ(files_->calls, (std::vector<std::string>{"lock_directory", "list_directory", "file_size gateway.exe",
                                                           "read_file gateway.exe"}));
      }
    }
  }
}

TEST_F(BinarySwapTest, RemovesTheLeftoversOfEndedProcessesOnly) {
  constexpr std::uint32_t ENDED = 31337;
  const std::string ended = std::to_string(ENDED);
  const std::vector<std::string> gone = {
      ".update_new_" + ended + ".tmp", ".update_old_" + ended + ".tmp", ".update_probe_" + ended + ".tmp",
      // Earlier backups renamed away, whatever process did it, once nothing runs them.
      "gateway.exe.old." + ended + ".0.stale", "gateway.exe.old.1.7.stale"};
  const std::vector<std::string> kept = {
      ".update_new_1.tmp",  // Of processes that run.
      ".update_old_7.tmp",
      // Not as a swap writes them: none of its business.
      ".update_new_0" + ended + ".tmp",
      ".update_new_+" + ended + ".tmp",
      ".update_new_" + ended + ".tmp.bak",
      ".update_new_" + ended + "x.tmp",
      ".update_new_.tmp",
      ".update_new_99999999999.tmp",
      ".update_new_tmp",
      "other_" + ended + ".tmp",
      "gateway.exe.old.stale",  // Not as a swap names them.
      "other.exe.old.1.0.stale",
      "gateway.exe.old.2.0.stale",  // Still running (below).
  };
  for (const RunningImage rule : RULES) {
    SCOPED_TRACE(rule_name(rule));
    start(rule);
    plant_leftovers(gone);
    plant_leftovers(kept);
    files_->running_images = {"gateway.exe.old.2.0.stale"};
    files_->running_image_code = EACCES;
    SwapContext only_one_ended = context();
    only_one_ended.process_is_running = [](std::uint32_t pid) { return pid != ENDED; };

    ASSERT_TRUE(swap(release_, only_one_ended).has_value());

    Files expected = swapped_;
    for (const std::string& name : kept) {
      expected[name] = "left";
    }
    EXPECT_EQ(folder_contents(), expected);

    // Its own names are never taken for another's leftovers, whatever the system says of its id
    // (the probe's: the swap itself makes the others anew).
    start(rule);
    write_file(folder_.path() / ".update_probe_4242.tmp", "mine", fs::perms::owner_read | fs::perms::owner_write);
    SwapContext all_ended = context();
    all_ended.process_is_running = [](std::uint32_t) { return false; };
    ASSERT_TRUE(swap(release_, all_ended).has_value());
    EXPECT_EQ(text::read_file(folder_.path() / ".update_probe_4242.tmp").value_or(""), "mine");
  }
}

TEST_F(BinarySwapTest, SwapsOfTwoTasksNeverOverlap) {
  for (const RunningImage rule : RULES) {
    SCOPED_TRACE(rule_name(rule));
    start(rule);
    files_->swap_lock = &lock_;
    const SwapContext shared = context();
    std::atomic<int> succeeded{0};
    std::vector<std::thread> tasks;
    const VerifiedRelease releases[] = {verified(executable_image("first")), verified(executable_image("second")),
                                         verified(executable_image("third"))};
    for (const VerifiedRelease& release : releases) {
      tasks.emplace_back([&] { succeeded += swap(release, shared).has_value() ? 1 : 0; });
    }
    for (std::thread& task : tasks) {
      task.join();
    }
    EXPECT_EQ(succeeded.load(), 3);
    EXPECT_EQ(files_->most_in_flight.load(), 1);
    EXPECT_EQ(files_->calls_without_lock.load(), 0);  // Every file operation ran while the lock was held.
    EXPECT_EQ(std::ranges::count(files_->calls, "create_file .update_new_4242.tmp"), 3);
    EXPECT_EQ(file_names(folder_.path()), (std::vector<std::string>{"gateway.exe", "gateway.exe.old"}));
  }
}

// Two processes of one install swapping the same release at once: two swaps that share no mutex,
// only the folder's lock, which the system gives to one open of the folder at a time. The second
// starts first; the first starts once the second is about to write its staging file, and the
// second goes on only once the first has swapped (or, held off by the lock, after a while).
// Without the lock the second would then make the release the backup.
TEST_F(BinarySwapTest, TwoProcessesOfAnInstallKeepTheOriginalAsTheBackup) {
  for (const RunningImage rule : RULES) {
    SCOPED_TRACE(rule_name(rule));
    start(rule);
    struct Meeting {
      std::mutex mutex;
      std::condition_variable changed;
      bool second_writing = false;
      bool first_swapped = false;
      void set(bool& flag) {
        const std::lock_guard guard(mutex);
        flag = true;
        changed.notify_all();
      }
      void wait(const bool& flag) {
        std::unique_lock guard(mutex);
        changed.wait_for(guard, 300ms, [&] { return flag; });
      }
    } meeting;
    const std::vector<std::string> versions = {std::string(ORIGINAL), std::string(RELEASE)};
    FaultyFileSystem first_files(executable_, versions);
    FaultyFileSystem second_files(executable_, versions);
    int first_flushes = 0;
    first_files.before_call = [&](const std::string& call) {
      if (call == "lock_directory") {
        meeting.wait(meeting.second_writing);
      }
      if (call == "sync_directory" && ++first_flushes == 2) {  // The one after its swap.
        meeting.set(meeting.first_swapped);
      }
    };
    second_files.before_call = [&](const std::string& call) {
      if (call.starts_with("create_file")) {
        meeting.set(meeting.second_writing);
        meeting.wait(meeting.first_swapped);
      }
    };
    std::mutex first_mutex;
    std::mutex second_mutex;
    const auto context_of = [&](FaultyFileSystem& files, std::mutex& mutex, std::uint32_t pid) {
      return SwapContext{.files = files,
                         .executable = executable_,
                         .process_id = pid,
                         .lock = mutex,
                         .console = console_.sink(),
                         .net_crypto = &loaded_net_crypto,
                         .running_image = rule};
    };
    const SwapContext first = context_of(first_files, first_mutex, 4242);
    const SwapContext second = context_of(second_files, second_mutex, 4243);
    const VerifiedRelease first_release = verified(RELEASE);
    const auto before = console_.lines().size();

    auto other = std::async(std::launch::async, [&] { return apply_binary_swap(second, release_, release_.sha256()); });
    const auto mine = apply_binary_swap(first, first_release, first_release.sha256());
    const auto theirs = other.get();

    ASSERT_TRUE(mine.has_value()) << mine.error().message;
    ASSERT_TRUE(theirs.has_value()) << theirs.error().message;
    EXPECT_EQ(folder_contents(), swapped_);
    EXPECT_EQ(lines_from(console_, before), (std::vector<ConsoleLine>(2, out(SUCCESS_LINE + executable_.string()))));
    // The first found the release in place and made nothing.
    EXPECT_EQ(std::ranges::count_if(first_files.calls,
                                    [](const std::string& call) {
                                      return call.starts_with("create_file") || call.starts_with("hard_link") ||
                                             call.starts_with("rename");
                                    }),
              0);
    EXPECT_TRUE(executable_kept(first_files));
    EXPECT_TRUE(executable_kept(second_files));
  }
}

TEST_F(BinarySwapTest, WaitsForAnotherSwapOfTheInstallOnlySoLong) {
  auto held = platform::real_file_system().lock_directory(folder_.path(), 0ms);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  const auto busy = platform::real_file_system().lock_directory(folder_.path(), 0ms);
  ASSERT_FALSE(busy.has_value());
  SwapContext impatient = context();
  impatient.lock_patience = 50ms;

  const auto refused = swap(release_, impatient);

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Failed to write new binary to staging path");
  ASSERT_TRUE(refused.error().cause);
  EXPECT_EQ(refused.error().cause->system_code, busy.error().system_code);  // The system's "would block".
  EXPECT_EQ(folder_contents(), untouched_);

  // A holder that lets go in time: the swap goes ahead then.
  std::thread letting_go([&] {
    std::this_thread::sleep_for(100ms);
    *held = platform::DirectoryLock();
  });
  impatient.lock_patience = 10s;
  const auto waited = swap(release_, impatient);
  letting_go.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().message;
  EXPECT_EQ(folder_contents(), swapped_);
}

}  // namespace
}  // namespace kestrova::self_update::testing
