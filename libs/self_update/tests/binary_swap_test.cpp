#include "binary_swap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "text.hpp"

namespace kestrova::self_update {
namespace {

namespace fs = std::filesystem;
using testing::CapturedConsole;
using testing::ConsoleLine;
using testing::out;
using testing::reference_sha256;
using testing::TempDir;

enum class Op { Permissions, WriteFile, Exists, HardLink, Rename, Remove, SyncDirectory };

// The system's file operations, except that chosen calls fail; records every call, and whether the
// executable was in place after each one.
class FaultyFileSystem final : public platform::FileSystem {
 public:
  explicit FaultyFileSystem(fs::path executable) : executable_(std::move(executable)) {}

  // The `nth` call (from 1) of `op` fails with `code` and does nothing.
  void fail(Op op, int nth, int code) { faults_[{op, nth}] = code; }

  std::vector<std::string> calls;
  bool executable_always_present = true;
  std::optional<platform::Durability> durability;
  std::optional<std::uint32_t> written_mode;
  std::atomic<int> swaps_in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::mutex* swap_lock = nullptr;  // Set: every call checks that someone holds it.
  std::atomic<int> calls_without_lock{0};

  std::expected<void, Error> write_file(const fs::path& path, std::span<const std::byte> bytes,
                                                        std::uint32_t mode, platform::Durability how) override {
    const int now = ++swaps_in_flight;
    most_in_flight = std::max(most_in_flight.load(), now);
    durability = how;
    written_mode = mode;
    auto result = call(Op::WriteFile, "write_file " + name(path),
                       [&] { return real().write_file(path, bytes, mode, how); });
    --swaps_in_flight;
    return result;
  }
  std::expected<void, Error> rename(const fs::path& from, const fs::path& to) override {
    return call(Op::Rename, "rename " + name(from) + " " + name(to), [&] { return real().rename(from, to); });
  }
  std::expected<void, Error> hard_link(const fs::path& target, const fs::path& link) override {
    return call(Op::HardLink, "hard_link " + name(target) + " " + name(link),
                [&] { return real().hard_link(target, link); });
  }
  std::expected<void, Error> remove(const fs::path& path) override {
    return call(Op::Remove, "remove " + name(path), [&] { return real().remove(path); });
  }
  bool exists(const fs::path& path) override {
    check_lock();
    calls.push_back("exists " + name(path));
    return real().exists(path);
  }
  std::expected<std::uint32_t, Error> permissions(const fs::path& path) override {
    std::expected<std::uint32_t, Error> mode = real().permissions(path);
    (void)call(Op::Permissions, "permissions " + name(path), [&]() -> std::expected<void, Error> {
      if (!mode) return std::unexpected(mode.error());
      return {};
    });
    if (last_failed_) {
      return std::unexpected(platform::system_error(last_code_));
    }
    return mode;
  }
  std::expected<void, Error> sync_directory(const fs::path& directory) override {
    return call(Op::SyncDirectory, "sync_directory", [&] { return real().sync_directory(directory); });
  }

 private:
  static platform::FileSystem& real() { return platform::real_file_system(); }
  static std::string name(const fs::path& path) { return path.filename().string(); }

  // Asks from another thread, since a thread may not try a lock it holds itself.
  void check_lock() {
    if (swap_lock == nullptr) {
      return;
    }
    const bool free = std::async(std::launch::async, [lock = swap_lock] {
                        if (!lock->try_lock()) {
                          return false;
                        }
                        lock->unlock();
                        return true;
                      }).get();
    if (free) {
      ++calls_without_lock;
    }
  }

  template <class Run>
  std::expected<void, Error> call(Op op, std::string description, Run run) {
    check_lock();
    const int nth = ++counts_[op];
    calls.push_back(description);
    last_failed_ = false;
    std::expected<void, Error> result;
    if (const auto fault = faults_.find({op, nth}); fault != faults_.end()) {
      last_failed_ = true;
      last_code_ = fault->second;
      calls.back() += " FAILS";
      result = std::unexpected(platform::system_error(fault->second));
    } else {
      result = run();
    }
    if (!real().exists(executable_)) {
      executable_always_present = false;
    }
    return result;
  }

  fs::path executable_;
  std::map<std::pair<Op, int>, int> faults_;
  std::map<Op, int> counts_;
  bool last_failed_ = false;
  int last_code_ = 0;
};

constexpr std::uint32_t PID = 4242;
constexpr fs::perms EXECUTABLE_MODE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

class BinarySwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : testing::file_names(folder_.path())) {
      fs::remove(folder_.path() / name);
    }
    executable_ = folder_.path() / "gateway.exe";
    testing::write_file(executable_, "old executable", EXECUTABLE_MODE);
    testing::write_file(folder_.path() / "gateway.exe.old", "earlier backup", EXECUTABLE_MODE);
    files_ = std::make_unique<FaultyFileSystem>(executable_);
  }

  SwapContext context(std::optional<std::expected<fs::path, Error>> executable = std::nullopt) {
    return SwapContext{.files = *files_,
                       .executable = executable.value_or(executable_),
                       .process_id = PID,
                       .lock = lock_,
                       .console = console_.sink(),
                       .net_crypto = &loaded_net_crypto};
  }

  std::expected<fs::path, Error> swap(std::string_view bytes, std::optional<std::string> expected = std::nullopt,
                                      std::optional<SwapContext> with = std::nullopt) {
    const SwapContext chosen = with ? std::move(*with) : context();
    return apply_binary_swap(chosen, std::as_bytes(std::span(bytes)), expected.value_or(reference_sha256(bytes)));
  }

  // Every file in the folder with its contents.
  std::map<std::string, std::string> folder_contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& name : testing::file_names(folder_.path())) {
      contents[name] = text::read_file(folder_.path() / name).value();
    }
    return contents;
  }

  TempDir folder_;
  fs::path executable_;
  std::unique_ptr<FaultyFileSystem> files_;
  CapturedConsole console_;
  std::mutex lock_;
};

TEST_F(BinarySwapTest, ReplacesTheExecutableAndKeepsOneBackup) {
  const auto swapped = swap("new executable");

  ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
  EXPECT_EQ(*swapped, executable_);
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway.exe", "new executable"},
                                                                   {"gateway.exe.old", "old executable"}}));
  EXPECT_EQ(fs::status(executable_).permissions(), EXECUTABLE_MODE);
  EXPECT_EQ(files_->written_mode, static_cast<std::uint32_t>(EXECUTABLE_MODE));
  EXPECT_EQ(files_->durability, platform::Durability::FlushedToDisk);
  EXPECT_EQ(files_->calls, (std::vector<std::string>{
                               "permissions gateway.exe",
                               "write_file .update_new_4242.tmp",
                               "exists gateway.exe.old",
                               "remove gateway.exe.old",
                               "hard_link gateway.exe gateway.exe.old",
                               "rename .update_new_4242.tmp gateway.exe",
                               "sync_directory",
                           }));
  EXPECT_TRUE(files_->executable_always_present);
  EXPECT_EQ(console_.lines(), (std::vector<ConsoleLine>{out(
                                  "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                                  executable_.string())}));

  // The next update replaces the backup: still one.
  ASSERT_TRUE(swap("newer executable").has_value());
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway.exe", "newer executable"},
                                                                   {"gateway.exe.old", "new executable"}}));
}

TEST_F(BinarySwapTest, LeavesTheFilesAsEachFailureSays) {
  const std::string bytes = "new executable";
  const std::map<std::string, std::string> untouched = {{"gateway.exe", "old executable"},
                                                        {"gateway.exe.old", "earlier backup"}};
  struct Fault {
    Op op;
    int nth;
    int code;
  };
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string message;
    std::map<std::string, std::string> files;
    bool executable_always_present;
  };
  const Case cases[] = {
      {"staging write", {{Op::WriteFile, 1, ENOSPC}}, "Failed to write new binary to staging path", untouched, true},
      {"permissions of the executable", {{Op::Permissions, 1, EACCES}}, "Failed to write new binary to staging path",
       untouched, true},
      {"backup link", {{Op::HardLink, 1, EACCES}}, "Failed to rename currently running executable to .old",
       {{"gateway.exe", "old executable"}, {".update_new_4242.tmp", bytes}}, true},
      {"backup rename where links are impossible", {{Op::HardLink, 1, EXDEV}, {Op::Rename, 1, EACCES}},
       "Failed to rename currently running executable to .old",
       {{"gateway.exe", "old executable"}, {".update_new_4242.tmp", bytes}}, true},
      {"final rename", {{Op::Rename, 1, EIO}}, "Failed to swap new binary into place, rolled back: Input/output error",
       {{"gateway.exe", "old executable"}}, true},
      {"final rename where links are impossible", {{Op::HardLink, 1, EPERM}, {Op::Rename, 2, EBUSY}},
       "Failed to swap new binary into place, rolled back: Device or resource busy",
       {{"gateway.exe", "old executable"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // Fresh files for every row.
    for (const Fault& fault : c.faults) {
      files_->fail(fault.op, fault.nth, fault.code);
    }
    const auto before = console_.lines().size();

    const auto swapped = swap(bytes);

    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().message, c.message);
    EXPECT_EQ(folder_contents(), c.files);
    EXPECT_EQ(files_->executable_always_present, c.executable_always_present);
    EXPECT_EQ(console_.lines().size(), before);
    ASSERT_TRUE(swapped.error().cause || c.name.starts_with("final rename"));
  }
}

TEST_F(BinarySwapTest, TouchesNoFileWhenItCannotStart) {
  const std::string bytes = "new executable";
  const std::string digest = reference_sha256(bytes);
  const std::map<std::string, std::string> untouched = folder_contents();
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
      {"no executable path", digest, std::unexpected(platform::system_error(ENOENT)),
       "Failed to resolve current running executable path"},
      {"no executable path and a digest mismatch", std::string(64, 'a'),
       std::unexpected(platform::system_error(ENOENT)),
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + std::string(64, 'a') + ", Got: " + digest},
      {"no parent folder", digest, fs::path("gateway.exe"), "Cannot determine parent directory of current executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto swapped = swap(bytes, c.expected_sha256, context(c.executable));
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().message, c.message);
    EXPECT_EQ(folder_contents(), untouched);
    EXPECT_TRUE(files_->calls.empty());
  }
  // Upper case is still the same digest.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(swap(bytes, upper).has_value());
}

TEST_F(BinarySwapTest, NeverWritesThroughALinkAtTheStagingPath) {
  const fs::path victim = folder_.path() / "victim";
  testing::write_file(victim, "precious", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(victim, folder_.path() / ".update_new_4242.tmp");
  const auto swapped = swap("new executable");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message, "Failed to write new binary to staging path");
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway.exe", "old executable"},
                                                                   {"gateway.exe.old", "earlier backup"},
                                                                   {"victim", "precious"}}));
}

TEST_F(BinarySwapTest, NamesTheBackupAppWhenTheNameIsNotUtf8) {
  const fs::path odd = folder_.path() / "gate\xff";
  testing::write_file(odd, "old", EXECUTABLE_MODE);
  const auto swapped = swap("new", std::nullopt, context(odd));
  ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
  EXPECT_EQ(text::read_file(folder_.path() / "app.old").value(), "old");
  EXPECT_EQ(text::read_file(odd).value(), "new");
}

TEST_F(BinarySwapTest, SwapsOfTwoTasksNeverOverlap) {
  files_->swap_lock = &lock_;
  const SwapContext shared = context();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> tasks;
  for (const std::string bytes : {"first", "second", "third"}) {
    tasks.emplace_back([&, bytes] { succeeded += swap(bytes, std::nullopt, shared).has_value() ? 1 : 0; });
  }
  for (std::thread& task : tasks) {
    task.join();
  }
  EXPECT_EQ(succeeded.load(), 3);
  EXPECT_EQ(files_->most_in_flight.load(), 1);
  EXPECT_EQ(files_->calls_without_lock.load(), 0);  // Every file operation ran while the lock was held.
  EXPECT_EQ(files_->calls.size(), 3 * 7U);
  EXPECT_EQ(testing::file_names(folder_.path()), (std::vector<std::string>{"gateway.exe", "gateway.exe.old"}));
}

TEST(BinarySwapOfARealExecutableTest, LeavesARunnableExecutable) {
  const TempDir folder;
  const fs::path executable = folder.path() / "kestrova-copy";
  fs::copy_file("/proc/self/exe", executable);
  const std::string release = text::read_file("/bin/true").value();
  ASSERT_FALSE(release.empty());
  CapturedConsole console;
  std::mutex lock;
  const SwapContext context{.files = platform::real_file_system(),
                            .executable = executable,
                            .process_id = PID,
                            .lock = lock,
                            .console = console.sink(),
                            .net_crypto = &loaded_net_crypto};

  const auto swapped = apply_binary_swap(context, std::as_bytes(std::span(release)), reference_sha256(release));

  ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
  EXPECT_EQ(std::system(executable.c_str()), 0);
  EXPECT_EQ(fs::file_size(folder.path() / "kestrova-copy.old"), fs::file_size("/proc/self/exe"));
  EXPECT_EQ(testing::file_names(folder.path()), (std::vector<std::string>{"kestrova-copy", "kestrova-copy.old"}));
}

}  // namespace
}  // namespace kestrova::self_update
