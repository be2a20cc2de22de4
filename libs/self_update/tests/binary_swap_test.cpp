#include "binary_swap.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download.hpp"
#include "http_client.hpp"
#include "runtime.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace kestrova::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedConsole;
using testing::ConsoleLine;
using testing::out;
using testing::reference_sha256;
using testing::TempDir;

// A release as only the download makes one: played by a scripted transfer, digested as it
// arrives, its digest and signature checked.
VerifiedRelease verified(std::string_view bytes) {
  static const testing::SigningKey key = testing::generate_signing_key();
  testing::FakeNetCrypto crypto;
  crypto.serve({.body = {std::string(bytes)}});
  const HttpClient client(ClientSettings{.net_crypto = crypto.provider()});
  const DownloadContext context{.client = client,
                                .signing_public_key = key.public_hex(),
                                .console = [](platform::Stream, std::string_view) {}};
  const std::string digest = reference_sha256(bytes);
  runtime::Runtime runtime(1);
  const UpdateMetadata record{"0.2.0", "http://127.0.0.1/app", digest, key.sign_hex(digest), false};
  // Through an optional: the runtime hands a result over in a default-made value.
  auto release = runtime.block_on([&]() -> asio::awaitable<std::optional<std::expected<VerifiedRelease, Error>>> {
    co_return co_await download_and_verify(context, record);
  }());
  runtime.shutdown();
  return std::move(release->value());
}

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

enum class Op {
  Lock, List, FileSize, ReadFile, Permissions, Remove, CreateFile, HardLink, CopyFile, Rename, SyncDirectory,
  WriteFile, Exists,
};

// The system's file operations, except that chosen calls fail; records every call, and checks after
// each one that the executable is in place whole, and before each one that the install's lock is held.
class FaultyFileSystem final : public platform::FileSystem {
 public:
  // `executable` must always hold one of `versions`, with its execute bit.
  FaultyFileSystem(fs::path executable, std::vector<std::string> versions)
      : executable_(std::move(executable)), versions_(std::move(versions)) {}

  // The `nth` call (from 1) of `op` fails with `code` and does nothing.
  void fail(Op op, int nth, int code) { faults_[{op, nth}] = code; }

  std::vector<std::string> calls;
  std::function<void(const std::string& call)> before_call;  // Runs first in every call.
  bool executable_always_whole = true;
  int calls_outside_install_lock = 0;
  std::atomic<int> swaps_in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::mutex* swap_lock = nullptr;  // Set: every call checks that someone holds it.
  std::atomic<int> calls_without_lock{0};

  std::expected<void, Error> write_file(const fs::path& path, std::span<const std::byte> bytes, std::uint32_t mode,
                                        platform::Durability how) override {
    return call(Op::WriteFile, "write_file " + name(path), [&] { return real().write_file(path, bytes, mode, how); });
  }
  std::expected<void, Error> create_file(const fs::path& path, std::span<const std::byte> bytes, std::uint32_t mode,
                                         platform::Durability how) override {
    const int now = ++swaps_in_flight;
    most_in_flight = std::max(most_in_flight.load(), now);
    auto result = call(Op::CreateFile, "create_file " + name(path), [&] {
      created.push_back({mode, how});
      return real().create_file(path, bytes, mode, how);
    });
    --swaps_in_flight;
    return result;
  }
  std::expected<void, Error> copy_file(const fs::path& from, const fs::path& to, std::uint32_t mode,
                                       platform::Durability how) override {
    return call(Op::CopyFile, "copy_file " + name(from) + " " + name(to), [&] {
      created.push_back({mode, how});
      return real().copy_file(from, to, mode, how);
    });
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
    bool found = false;
    (void)call(Op::Exists, "exists " + name(path), [&]() -> std::expected<void, Error> {
      found = real().exists(path);
      return {};
    });
    return found;
  }
  std::expected<std::uint32_t, Error> permissions(const fs::path& path) override {
    return call_for_value(Op::Permissions, "permissions " + name(path), [&] { return real().permissions(path); });
  }
  std::expected<std::uint64_t, Error> file_size(const fs::path& path) override {
    return call_for_value(Op::FileSize, "file_size " + name(path), [&] { return real().file_size(path); });
  }
  std::expected<void, Error> read_file(const fs::path& path,
                                       const std::function<void(std::span<const std::byte>)>& on_chunk) override {
    return call(Op::ReadFile, "read_file " + name(path), [&] { return real().read_file(path, on_chunk); });
  }
  std::expected<std::vector<fs::path>, Error> list_directory(const fs::path& directory) override {
    return call_for_value(Op::List, "list_directory", [&] { return real().list_directory(directory); });
  }
  std::expected<void, Error> sync_directory(const fs::path& directory) override {
    return call(Op::SyncDirectory, "sync_directory", [&] { return real().sync_directory(directory); });
  }
  std::expected<platform::DirectoryLock, Error> lock_directory(const fs::path& directory,
                                                               std::chrono::milliseconds patience) override {
    return call_for_value(Op::Lock, "lock_directory", [&] { return real().lock_directory(directory, patience); });
  }

  struct Created {
    std::uint32_t mode;
    platform::Durability durability;
  };
  std::vector<Created> created;  // What create_file and copy_file were asked for.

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

  void check_executable() {
    const auto bytes = text::read_file(executable_);
    const auto mode = real().permissions(executable_);
    if (!bytes || std::ranges::find(versions_, *bytes) == versions_.end() || !mode || (*mode & 0100U) == 0) {
      executable_always_whole = false;
    }
  }

  template <class Run>
  auto call_for_value(Op op, std::string description, Run run) -> decltype(run()) {
    std::optional<decltype(run())> value;
    auto result = call(op, std::move(description), [&]() -> std::expected<void, Error> {
      value.emplace(run());
      if (!*value) {
        return std::unexpected(value->error());
      }
      return {};
    });
    if (!result) {
      return std::unexpected(result.error());
    }
    return std::move(*value);
  }

  template <class Run>
  std::expected<void, Error> call(Op op, std::string description, Run run) {
    if (before_call) {
      before_call(description);
    }
    check_lock();
    // The install's lock is free exactly when another holder could take it at once.
    if (op != Op::Lock && real().lock_directory(executable_.parent_path(), 0ms)) {
      ++calls_outside_install_lock;
    }
    const int nth = ++counts_[op];
    calls.push_back(description);
    std::expected<void, Error> result;
    if (const auto fault = faults_.find({op, nth}); fault != faults_.end()) {
      calls.back() += " FAILS";
      result = std::unexpected(platform::system_error(fault->second));
    } else {
      result = run();
    }
    check_executable();
    return result;
  }

  fs::path executable_;
  std::vector<std::string> versions_;
  std::map<std::pair<Op, int>, int> faults_;
  std::map<Op, int> counts_;
};

constexpr std::uint32_t PID = 4242;
constexpr fs::perms EXECUTABLE_MODE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr std::string_view ORIGINAL = "old executable";
constexpr std::string_view RELEASE = "new executable";  // As long as the original: its digest is read.
const std::string SUCCESS_LINE = "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: ";

using Files = std::map<std::string, std::string>;

class BinarySwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : testing::file_names(folder_.path())) {
      fs::remove_all(folder_.path() / name);
    }
    executable_ = folder_.path() / "gateway.exe";
    testing::write_file(executable_, ORIGINAL, EXECUTABLE_MODE);
    testing::write_file(folder_.path() / "gateway.exe.old", "earlier backup", EXECUTABLE_MODE);
    fresh_file_system();
  }

  // A new fake, with no faults and no calls yet; the files stay as they are.
  void fresh_file_system() {
    files_ = std::make_unique<FaultyFileSystem>(executable_, std::vector<std::string>{std::string(ORIGINAL),
                                                                                       std::string(RELEASE)});
  }

  SwapContext context(std::optional<std::expected<fs::path, Error>> executable = std::nullopt) {
    return SwapContext{.files = *files_,
                       .executable = executable.value_or(executable_),
                       .process_id = PID,
                       .lock = lock_,
                       .console = console_.sink(),
                       .net_crypto = &loaded_net_crypto};
  }

  // Swaps in `release`, expecting its own digest, with the fixture's context or `with`.
  std::expected<fs::path, Error> swap(const VerifiedRelease& release) { return swap(release, context()); }
  static std::expected<fs::path, Error> swap(const VerifiedRelease& release, const SwapContext& with) {
    return apply_binary_swap(with, release, release.sha256());
  }

  // Every file in the folder with its contents.
  Files folder_contents() const {
    Files contents;
    for (const auto& name : testing::file_names(folder_.path())) {
      contents[name] = text::read_file(folder_.path() / name).value();
    }
    return contents;
  }

  const VerifiedRelease release_ = verified(RELEASE);
  const Files untouched_ = {{"gateway.exe", std::string(ORIGINAL)}, {"gateway.exe.old", "earlier backup"}};
  const Files swapped_ = {{"gateway.exe", std::string(RELEASE)}, {"gateway.exe.old", std::string(ORIGINAL)}};
  TempDir folder_;
  fs::path executable_;
  std::unique_ptr<FaultyFileSystem> files_;
  CapturedConsole console_;
  std::mutex lock_;
};

TEST_F(BinarySwapTest, ReplacesTheExecutableAndKeepsOneBackup) {
  const auto swapped = swap(release_);

  ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
  EXPECT_EQ(*swapped, executable_);
  EXPECT_EQ(folder_contents(), swapped_);
  EXPECT_EQ(fs::status(executable_).permissions(), EXECUTABLE_MODE);
  ASSERT_EQ(files_->created.size(), 1U);
  EXPECT_EQ(files_->created[0].mode, static_cast<std::uint32_t>(EXECUTABLE_MODE));
  EXPECT_EQ(files_->created[0].durability, platform::Durability::FlushedToDisk);
  EXPECT_EQ(files_->calls, (std::vector<std::string>{
                               "lock_directory",
                               "list_directory",
                               "file_size gateway.exe",
                               "read_file gateway.exe",  // Of the release's size: is it the release already?
                               "permissions gateway.exe",
                               "remove .update_new_4242.tmp",
                               "create_file .update_new_4242.tmp",
                               "remove gateway.exe.old",
                               "hard_link gateway.exe gateway.exe.old",
                               "sync_directory",
                               "rename .update_new_4242.tmp gateway.exe",
                               "sync_directory",
                           }));
  EXPECT_TRUE(files_->executable_always_whole);
  EXPECT_EQ(files_->calls_outside_install_lock, 0);
  EXPECT_EQ(console_.lines(), (std::vector<ConsoleLine>{out(SUCCESS_LINE + executable_.string())}));

  // The next update replaces the backup: still one.
  ASSERT_TRUE(swap(verified("newer executable")).has_value());
  EXPECT_EQ(folder_contents(), (Files{{"gateway.exe", "newer executable"}, {"gateway.exe.old", std::string(RELEASE)}}));
}

TEST_F(BinarySwapTest, CopiesTheBackupWhereTheLinkIsRefused) {
  files_->fail(Op::HardLink, 1, EPERM);  // As for another user's executable under protected hard links.

  const auto swapped = swap(release_);

  ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
  EXPECT_EQ(folder_contents(), swapped_);
  EXPECT_EQ(fs::status(folder_.path() / "gateway.exe.old").permissions(), EXECUTABLE_MODE);
  EXPECT_FALSE(fs::equivalent(executable_, folder_.path() / "gateway.exe.old"));
  ASSERT_EQ(files_->created.size(), 2U);
  EXPECT_EQ(files_->created[1].mode, static_cast<std::uint32_t>(EXECUTABLE_MODE));
  EXPECT_EQ(files_->created[1].durability, platform::Durability::FlushedToDisk);
  const std::vector<std::string> backup_calls(files_->calls.begin() + 7, files_->calls.end());
  EXPECT_EQ(backup_calls, (std::vector<std::string>{
                              "remove gateway.exe.old",
                              "hard_link gateway.exe gateway.exe.old FAILS",
                              "remove .update_old_4242.tmp",
                              "copy_file gateway.exe .update_old_4242.tmp",
                              "rename .update_old_4242.tmp gateway.exe.old",
                              "sync_directory",
                              "rename .update_new_4242.tmp gateway.exe",
                              "sync_directory",
                          }));
  EXPECT_TRUE(files_->executable_always_whole);
  EXPECT_EQ(files_->calls_outside_install_lock, 0);
}

struct Fault {
  Op op;
  int nth;
  int code;
};

TEST_F(BinarySwapTest, LeavesTheFilesAsEachFailureSays) {
  const std::string release(RELEASE);
  const std::string original(ORIGINAL);
  const Files staged = {{"gateway.exe", original}, {".update_new_4242.tmp", release}};
  const std::string in_place = "Failed to swap new binary into place, rolled back: ";
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string message;
    Files files;
  };
  const Case cases[] = {
      {"install lock", {{Op::Lock, 1, EWOULDBLOCK}}, "Failed to write new binary to staging path", untouched_},
      {"permissions of the executable", {{Op::Permissions, 1, EACCES}}, "Failed to write new binary to staging path",
       untouched_},
      {"clearing the staging name", {{Op::Remove, 1, EACCES}}, "Failed to write new binary to staging path",
       untouched_},
      {"staging write", {{Op::CreateFile, 1, ENOSPC}}, "Failed to write new binary to staging path", untouched_},
      {"staging name taken in between", {{Op::CreateFile, 1, EEXIST}}, "Failed to write new binary to staging path",
       untouched_},
      {"backup copy", {{Op::HardLink, 1, EPERM}, {Op::CopyFile, 1, EIO}},
       "Failed to rename currently running executable to .old", staged},
      {"backup copy's rename where links are impossible", {{Op::HardLink, 1, EXDEV}, {Op::Rename, 1, EACCES}},
       "Failed to rename currently running executable to .old", staged},
      {"clearing the backup copy's name", {{Op::HardLink, 1, EPERM}, {Op::Remove, 3, EACCES}},
       "Failed to rename currently running executable to .old", staged},
      {"flush of the backup", {{Op::SyncDirectory, 1, EIO}}, "Failed to rename currently running executable to .old",
       {{"gateway.exe", original}, {"gateway.exe.old", original}, {".update_new_4242.tmp", release}}},
      {"final rename", {{Op::Rename, 1, EIO}}, in_place + "Input/output error", {{"gateway.exe", original}}},
      {"final rename after a copied backup", {{Op::HardLink, 1, EPERM}, {Op::Rename, 2, EBUSY}},
       in_place + "Device or resource busy", {{"gateway.exe", original}}},
      {"final rename, and every step of its rollback",
       {{Op::Rename, 1, EIO}, {Op::Remove, 3, EACCES}, {Op::Remove, 4, EACCES}, {Op::SyncDirectory, 2, EIO}},
       in_place + "Input/output error",
       {{"gateway.exe", original}, {"gateway.exe.old", original}, {".update_new_4242.tmp", release}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // Fresh files for every row.
    for (const Fault& fault : c.faults) {
      files_->fail(fault.op, fault.nth, fault.code);
    }
    const auto before = console_.lines().size();

    const auto swapped = swap(release_);

    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().message, c.message);
    EXPECT_EQ(folder_contents(), c.files);
    EXPECT_TRUE(files_->executable_always_whole);
    EXPECT_EQ(files_->calls_outside_install_lock, 0);
    EXPECT_EQ(console_.lines().size(), before);
    EXPECT_TRUE(swapped.error().cause || c.name.starts_with("final rename"));
    if (c.name.starts_with("final rename")) {
      EXPECT_TRUE(files_->calls.back().starts_with("sync_directory"));  // The rollback is flushed too.
    }
  }
}

TEST_F(BinarySwapTest, RidesOverFaultsItCanDoWithout) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
  };
  const Case cases[] = {
      {"listing the folder for leftovers", {{Op::List, 1, EIO}}},
      {"size of the executable", {{Op::FileSize, 1, EIO}}},
      {"reading the executable for its digest", {{Op::ReadFile, 1, EIO}}},
      {"no staging file to clear", {{Op::Remove, 1, ENOENT}}},
      {"an earlier backup that will not go", {{Op::Remove, 2, EACCES}}},  // The link then meets it: a copy.
      {"link refused", {{Op::HardLink, 1, EACCES}}},
      {"links impossible", {{Op::HardLink, 1, EXDEV}}},
      {"flush after the swap", {{Op::SyncDirectory, 2, EIO}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Fault& fault : c.faults) {
      files_->fail(fault.op, fault.nth, fault.code);
    }
    const auto before = console_.lines().size();

    const auto swapped = swap(release_);

    ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    EXPECT_EQ(folder_contents(), swapped_);
    EXPECT_EQ(fs::status(folder_.path() / "gateway.exe.old").permissions(), EXECUTABLE_MODE);
    EXPECT_TRUE(files_->executable_always_whole);
    EXPECT_EQ(files_->calls_outside_install_lock, 0);
    ASSERT_EQ(console_.lines().size(), before + 1);
    EXPECT_EQ(console_.lines().back(), out(SUCCESS_LINE + executable_.string()));
  }
}

TEST_F(BinarySwapTest, TouchesNoFileWhenItCannotStart) {
  const std::string digest = reference_sha256(RELEASE);
  const Files untouched = folder_contents();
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
    const auto swapped = apply_binary_swap(context(c.executable), release_, c.expected_sha256);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().message, c.message);
    EXPECT_EQ(folder_contents(), untouched);
    EXPECT_TRUE(files_->calls.empty());
  }
  // Upper case is still the same digest.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(apply_binary_swap(context(), release_, upper).has_value());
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testing::write_file(executable_, c.at_path, EXECUTABLE_MODE);
    testing::FakeNetCrypto crypto;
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

TEST_F(BinarySwapTest, NeverWritesThroughAnEntryPlantedAtItsTemporaryNames) {
  // The victim lies outside the folder, where a link at a temporary name could lead a write.
  const TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  constexpr fs::perms VICTIM_MODE = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    std::string name;
    std::string at;       // The temporary name planted.
    bool hard;            // A hard link, else a symbolic one.
    bool while_swapping;  // Planted again after the swap cleared the name, just before it creates the file.
    std::optional<std::string> message;  // Empty: the swap succeeds.
  };
  const Case cases[] = {
      {"symbolic link at the staging name", ".update_new_4242.tmp", false, false, {}},
      {"hard link at the staging name", ".update_new_4242.tmp", true, false, {}},
      {"symbolic link at the backup copy's name", ".update_old_4242.tmp", false, false, {}},
      {"hard link at the backup copy's name", ".update_old_4242.tmp", true, false, {}},
      {"symbolic link planted again at the staging name", ".update_new_4242.tmp", false, true,
       "Failed to write new binary to staging path"},
      {"hard link planted again at the backup copy's name", ".update_old_4242.tmp", true, true,
       "Failed to rename currently running executable to .old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove(victim);
    testing::write_file(victim, "precious", VICTIM_MODE);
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
    files_->fail(Op::HardLink, 1, EPERM);  // So that the backup is copied through its temporary name.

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

TEST_F(BinarySwapTest, RemovesTheLeftoversOfEndedProcessesOnly) {
  const std::string ended = std::to_string(ended_process_id());
  const std::string running = std::to_string(platform::process_id());
  const std::vector<std::string> gone = {".update_new_" + ended + ".tmp", ".update_old_" + ended + ".tmp"};
  const std::vector<std::string> kept = {
      ".update_new_1.tmp",  // Init's: it runs.
      ".update_new_" + running + ".tmp",
      ".update_old_" + running + ".tmp",
      // Not as a swap writes them: none of its business.
      ".update_new_0" + ended + ".tmp",
      ".update_new_+" + ended + ".tmp",
      ".update_new_" + ended + ".tmp.bak",
      ".update_new_" + ended + "x.tmp",
      ".update_new_.tmp",
      ".update_new_99999999999.tmp",
      ".update_new_tmp",
      "other_" + ended + ".tmp",
  };
  for (const auto& names : {gone, kept}) {
    for (const std::string& name : names) {
      testing::write_file(folder_.path() / name, "left", fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  ASSERT_TRUE(swap(release_).has_value());

  Files expected = swapped_;
  for (const std::string& name : kept) {
    expected[name] = "left";
  }
  EXPECT_EQ(folder_contents(), expected);

  // Its own names are never taken for another's leftovers, whatever the system says of its id.
  SetUp();
  testing::write_file(folder_.path() / ".update_old_4242.tmp", "mine", fs::perms::owner_read | fs::perms::owner_write);
  SwapContext all_ended = context();
  all_ended.process_is_running = [](std::uint32_t) { return false; };
  ASSERT_TRUE(swap(release_, all_ended).has_value());
  EXPECT_EQ(text::read_file(folder_.path() / ".update_old_4242.tmp").value_or(""), "mine");
}

TEST_F(BinarySwapTest, NamesTheBackupAppWhenTheNameIsNotUtf8) {
  const fs::path odd = folder_.path() / "gate\xff";
  testing::write_file(odd, "old", EXECUTABLE_MODE);
  const auto swapped = swap(verified("new"), context(odd));
  ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
  EXPECT_EQ(text::read_file(folder_.path() / "app.old").value(), "old");
  EXPECT_EQ(text::read_file(odd).value(), "new");
}

TEST_F(BinarySwapTest, SwapsOfTwoTasksNeverOverlap) {
  files_->swap_lock = &lock_;
  const SwapContext shared = context();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> tasks;
  const VerifiedRelease releases[] = {verified("first"), verified("second"), verified("third")};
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
  EXPECT_EQ(testing::file_names(folder_.path()), (std::vector<std::string>{"gateway.exe", "gateway.exe.old"}));
}

// Two processes of one install swapping the same release at once: two swaps that share no mutex,
// only the folder's lock, which the system gives to one open of the folder at a time. The second
// starts first; the first starts once the second is about to write its staging file, and the
// second goes on only once the first has swapped (or, held off by the lock, after a while).
// Without the lock the second would then link the release as the backup.
TEST_F(BinarySwapTest, TwoProcessesOfAnInstallKeepTheOriginalAsTheBackup) {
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
                       .net_crypto = &loaded_net_crypto};
  };
  const SwapContext first = context_of(first_files, first_mutex, 4242);
  const SwapContext second = context_of(second_files, second_mutex, 4243);
  const VerifiedRelease first_release = verified(RELEASE);

  auto other = std::async(std::launch::async, [&] { return apply_binary_swap(second, release_, release_.sha256()); });
  const auto mine = apply_binary_swap(first, first_release, first_release.sha256());
  const auto theirs = other.get();

  ASSERT_TRUE(mine.has_value()) << mine.error().message;
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message;
  EXPECT_EQ(folder_contents(), swapped_);
  EXPECT_EQ(console_.lines(), (std::vector<ConsoleLine>(2, out(SUCCESS_LINE + executable_.string()))));
  // The first found the release in place and made nothing.
  EXPECT_EQ(std::ranges::count_if(first_files.calls, [](const std::string& call) {
              return call.starts_with("create_file") || call.starts_with("hard_link");
            }),
            0);
  EXPECT_TRUE(first_files.executable_always_whole);
  EXPECT_TRUE(second_files.executable_always_whole);
}

TEST_F(BinarySwapTest, WaitsForAnotherSwapOfTheInstallOnlySoLong) {
  auto held = platform::real_file_system().lock_directory(folder_.path(), 0ms);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  SwapContext impatient = context();
  impatient.lock_patience = 50ms;

  const auto refused = swap(release_, impatient);

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Failed to write new binary to staging path");
  ASSERT_TRUE(refused.error().cause);
  EXPECT_EQ(refused.error().cause->system_code, EWOULDBLOCK);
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

// The process killed before any one of the swap's file operations, or after the last: each time
// in a child that ends at that point. The path then always holds a whole executable, and the next
// update (another process) ends with the release in place, the original as the backup and no
// leftover.
TEST_F(BinarySwapTest, AKillAtAnyStepLeavesAnExecutableAndNothingTheNextSwapCannotMend) {
  constexpr int KILLED = 42;
  for (const bool copied : {false, true}) {
    int kills = 0;
    for (int step = 1; step <= 40; ++step) {
      SCOPED_TRACE(::testing::Message() << (copied ? "copied backup" : "linked backup") << ", killed before call "
                                        << step);
      SetUp();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int calls = 0;
        files_->before_call = [&](const std::string&) {
          if (++calls == step) {
            ::_exit(KILLED);
          }
        };
        if (copied) {
          files_->fail(Op::HardLink, 1, EPERM);
        }
        SwapContext own = context();
        own.process_id = platform::process_id();
        ::_exit(swap(release_, own).has_value() ? 0 : 1);
      }
      const int status = wait_bounded(child, 20s);
      ASSERT_TRUE(WIFEXITED(status));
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
    EXPECT_GE(kills, copied ? 15 : 12);  // Every step had its turn, the last one included.
  }
}

TEST(BinarySwapOfARealExecutableTest, LeavesARunnableExecutableAndARunnableBackup) {
  const std::string release_bytes = text::read_file("/bin/true").value();
  ASSERT_FALSE(release_bytes.empty());
  const VerifiedRelease release = verified(release_bytes);
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied backup" : "linked backup");
    const TempDir folder;
    const fs::path executable = folder.path() / "kestrova-copy";
    fs::copy_file("/proc/self/exe", executable);
    FaultyFileSystem files(executable, {text::read_file(executable).value(), release_bytes});
    if (copied) {
      files.fail(Op::HardLink, 1, EPERM);
    }
    CapturedConsole console;
    std::mutex lock;
    const SwapContext context{.files = files,
                              .executable = executable,
                              .process_id = PID,
                              .lock = lock,
                              .console = console.sink(),
                              .net_crypto = &loaded_net_crypto};

    const auto swapped = apply_binary_swap(context, release, release.sha256());

    ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    EXPECT_EQ(std::system(executable.c_str()), 0);
    const fs::path backup = folder.path() / "kestrova-copy.old";
    EXPECT_EQ(fs::file_size(backup), fs::file_size("/proc/self/exe"));
    EXPECT_EQ(std::system((backup.string() + " --gtest_filter=-* > /dev/null").c_str()), 0);  // Runs, tests nothing.
    EXPECT_EQ(testing::file_names(folder.path()), (std::vector<std::string>{"kestrova-copy", "kestrova-copy.old"}));
  }
}

// The executable of another user, in a folder this user may write to: with protected hard links the
// system refuses the link (EPERM), and the backup is a copy. Needs root, to be that other user.
TEST(BinarySwapOfARealExecutableTest, BacksUpAnotherUsersExecutableThatTheSystemWillNotLink) {
  if (::geteuid() != 0 || text::read_file("/proc/sys/fs/protected_hardlinks").value_or("0") != "1\n") {
    GTEST_SKIP() << "needs root and protected hard links";
  }
  const TempDir folder;
  fs::permissions(folder.path(), fs::perms::all);
  const fs::path executable = folder.path() / "kestrova-copy";
  testing::write_file(executable, "root's executable", fs::perms::owner_all | fs::perms::group_read |
                                                            fs::perms::group_exec | fs::perms::others_read |
                                                            fs::perms::others_exec);
  const VerifiedRelease release = verified("the release");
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
                              .net_crypto = &loaded_net_crypto};
    ::_exit(apply_binary_swap(context, release, release.sha256()).has_value() ? 0 : 1);
  }
  const int status = wait_bounded(child, 20s);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the swap failed; 2: could not become another user; 3: the link was made";
  EXPECT_EQ(text::read_file(executable).value(), "the release");
  EXPECT_EQ(text::read_file(folder.path() / "kestrova-copy.old").value(), "root's executable");
  EXPECT_EQ(testing::file_names(folder.path()), (std::vector<std::string>{"kestrova-copy", "kestrova-copy.old"}));
}

}  // namespace
}  // namespace kestrova::self_update
