// What the swap's tests share on every system: releases made as the download makes them, a file
// system that fails chosen calls and plays running images, and a fixture with an install folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "binary_swap.hpp"
#include "test_support.hpp"

namespace kestrova::self_update::testing {

// A release as only the download makes one: played by a scripted transfer, digested as it
// arrives, its digest and signature checked; with `files`, also written ahead through them to an
// unnamed file in `directory`.
VerifiedRelease verified(std::string_view bytes, platform::FileSystem* files = nullptr,
                         const std::filesystem::path& directory = {});

enum class Op {
  Lock, List, FileSize, ReadFile, Permissions, Remove, CreateFile, HardLink, CopyFile, Rename, SyncDirectory,
  WriteFile, Exists, CreateUnnamed, Append, Publish, CheckRenamable, ReadAt,
};

// What the path of a call is to the swap, so that a fault names its step: "the rename of the
// staging file" rather than "the second rename". A call on two paths (rename, hard link, copy) has
// the role of its first, the file it acts on.
enum class Role {
  Staging,     // ".update_new_<pid>.tmp"
  BackupCopy,  // ".update_old_<pid>.tmp"
  Probe,       // ".update_probe_<pid>.tmp"
  Executable,
  Backup,      // "<name>.old"
  Folder,      // The folder itself: its lock, its listing, its flush, its unnamed files.
  Other,       // Anything else, and calls on no path (an unnamed file's appends).
};

class FaultyUnnamedFile;

// The system's file operations, except that chosen calls fail; records every call, and checks after
// each one that the executable is in place whole, and before each one that the install's lock is held.
// Names put in `running_images` behave as a running executable does on Windows: it can be renamed
// (the name it gets runs then), and a hard link made to it names the same image, but none of its
// names can be removed, written, created or renamed onto.
class FaultyFileSystem final : public platform::FileSystem {
 public:
  // `executable` must always hold one of `versions`, with the permission bits it has now.
  FaultyFileSystem(std::filesystem::path executable, std::vector<std::string> versions);

  // The `nth` call (from 1) of `op` on a path of `role` fails with `code` and does nothing.
  void fail(Op op, Role role, int code, int nth = 1) { faults_[{op, role, nth}] = code; }

  std::vector<std::string> calls;
  std::function<void(const std::string& call)> before_call;  // Runs first in every call.
  // After every call the executable's path held a whole executable.
  bool executable_always_whole = true;
  // After every call a whole executable was at the path or, with the path empty, at "<name>.old".
  bool executable_always_kept = true;
  int calls_outside_install_lock = 0;
  std::atomic<int> swaps_in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::mutex* swap_lock = nullptr;  // Set: every call checks that someone holds it.
  std::atomic<int> calls_without_lock{0};
  std::set<std::string> running_images;  // File names in the executable's folder.
  int running_image_code = 0;            // The system code a running image's refusal carries.

  struct Created {
    std::uint32_t mode;
    platform::Durability durability;
  };
  std::vector<Created> created;  // What create_file, copy_file and publish were asked for.

  std::expected<void, Error> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                        std::uint32_t mode, platform::Durability how) override;
  std::expected<void, Error> create_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                         std::uint32_t mode, platform::Durability how) override;
  std::expected<void, Error> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       std::uint32_t mode, platform::Durability how) override;
  // The system's unnamed file, whose appends and publish go through this fake's calls too.
  std::expected<std::unique_ptr<platform::UnnamedFile>, Error> create_unnamed_file(
      const std::filesystem::path& directory) override;
  std::expected<void, Error> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<void, Error> hard_link(const std::filesystem::path& target,
                                       const std::filesystem::path& link) override;
  std::expected<void, Error> remove(const std::filesystem::path& path) override;
  std::expected<void, Error> check_renamable(const std::filesystem::path& path) override;
  bool exists(const std::filesystem::path& path) override;
  std::expected<std::uint32_t, Error> permissions(const std::filesystem::path& path) override;
  std::expected<std::uint64_t, Error> file_size(const std::filesystem::path& path) override;
  std::expected<void, Error> read_file(const std::filesystem::path& path,
                                       const std::function<void(std::span<const std::byte>)>& on_chunk) override;
  std::expected<std::size_t, Error> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                            std::span<std::byte> into) override;
  std::expected<std::vector<std::filesystem::path>, Error> list_directory(
      const std::filesystem::path& directory) override;
  std::expected<void, Error> sync_directory(const std::filesystem::path& directory) override;
  std::expected<platform::DirectoryLock, Error> lock_directory(const std::filesystem::path& directory,
                                                               std::chrono::milliseconds patience,
                                                               std::stop_token stop) override;

 private:
  friend class FaultyUnnamedFile;
  bool runs(const std::filesystem::path& path) const { return running_images.contains(name(path)); }
  static std::string name(const std::filesystem::path& path) { return path.filename().string(); }
  Role role_of(const std::filesystem::path& path) const;
  void check_lock();
  bool holds_executable(const std::filesystem::path& path) const;
  void check_executable();

  template <class Run>
  auto call_for_value(Op op, Role role, std::string description, Run run) -> decltype(run());
  // Runs `run` unless the call is one of the faults, or `refused` (by a running image).
  std::expected<void, Error> call(Op op, Role role, std::string description,
                                  const std::function<std::expected<void, Error>()>& run, bool refused = false);

  std::filesystem::path executable_;
  std::filesystem::path backup_;
  std::vector<std::string> versions_;
  std::uint32_t mode_ = 0;
  std::map<std::tuple<Op, Role, int>, int> faults_;
  std::map<std::pair<Op, Role>, int> counts_;
};

inline constexpr std::uint32_t PID = 4242;
// Both executables of this system by their headers, so that the swap takes them.
inline const std::string ORIGINAL = executable_image("old executable");
inline const std::string RELEASE = executable_image("new executable");  // As long as the original: its digest is read.
inline const std::string SUCCESS_LINE = "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: ";
inline constexpr std::filesystem::perms EXECUTABLE_MODE =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec;

using Files = std::map<std::string, std::string>;
using platform::RunningImage;

// Both ways a system lets its running executable be replaced; the swap's tests run them all on
// this system's files, and the rows that hold for one only name it.
inline constexpr RunningImage RULES[] = {RunningImage::ReplaceableInPlace, RunningImage::MustBeMovedAway};
inline const std::vector<RunningImage> BOTH(std::begin(RULES), std::end(RULES));
inline const std::vector<RunningImage> IN_PLACE = {RunningImage::ReplaceableInPlace};
inline const std::vector<RunningImage> MOVED_AWAY = {RunningImage::MustBeMovedAway};
std::string rule_name(RunningImage rule);

// A row's fault: the `nth` call of `op` on a path of `role` fails with `code`. Rows name an ordinal
// only where the swap makes one call twice on the same role (it flushes the folder twice, say).
struct Fault {
  Op op;
  Role role;
  int code;
  int nth = 1;
};

// An install folder with the executable "gateway.exe" (the original) and an earlier backup.
class BinarySwapTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Fresh files and a fresh file system, swapped by the sequence of `rule`.
  void start(RunningImage rule);

  // A new fake, with no faults and no calls yet; the files stay as they are.
  void fresh_file_system();

  SwapContext context(std::optional<std::expected<std::filesystem::path, Error>> executable = std::nullopt);

  // Swaps in `release`, expecting its own digest, with the fixture's context or `with`.
  std::expected<std::filesystem::path, Error> swap(const VerifiedRelease& release) { return swap(release, context()); }
  static std::expected<std::filesystem::path, Error> swap(const VerifiedRelease& release, const SwapContext& with) {
    return apply_binary_swap(with, release, release.sha256());
  }

  // Every file in the folder with its contents.
  Files folder_contents() const;
  // Puts a small file, as a swap's leftover, under each of `names` in the folder.
  void plant_leftovers(const std::vector<std::string>& names) const;
  // The fake's account of the executable as the sequence of rule_ promises it: never away from its
  // path when replaced in place; at the path or under the backup's name when moved away.
  bool executable_kept(const FaultyFileSystem& files) const;
  bool executable_kept() const { return executable_kept(*files_); }
  // The permission bits at `name` in the folder, as the system reports them.
  std::uint32_t mode_of(const std::string& name) const;

  const VerifiedRelease release_ = verified(RELEASE);
  const Files untouched_ = {{"gateway.exe", std::string(ORIGINAL)}, {"gateway.exe.old", "earlier backup"}};
  const Files swapped_ = {{"gateway.exe", std::string(RELEASE)}, {"gateway.exe.old", std::string(ORIGINAL)}};
  RunningImage rule_ = RunningImage::ReplaceableInPlace;
  TempDir folder_;
  std::filesystem::path executable_;
  std::uint32_t executable_mode_ = 0;  // The original's permission bits, as the system reports them.
  std::unique_ptr<FaultyFileSystem> files_;
  CapturedConsole console_;
  std::mutex lock_;
};

}  // namespace kestrova::self_update::testing
