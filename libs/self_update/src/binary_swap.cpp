#include "binary_swap.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/release_format/embedded_version.hpp"
#include "kestrova/release_format/executable_format.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/version.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FALLBACK_NAME = "app";
constexpr std::string_view STALE_SUFFIX = ".stale";
constexpr int MOST_STALE_NAMES = 100;  // Tried for a free one; more would only fill the folder.

// The temporary files of a swap, each named for the process that makes it: the new executable
// before it takes the executable's name, the copy of the old one before it becomes the backup, and
// the probe that shows, before a download, that files can be made in the folder.
struct TemporaryName {
  std::string_view prefix, suffix;
};
constexpr TemporaryName STAGING = {".update_new_", ".tmp"};
constexpr TemporaryName BACKUP_COPY = {".update_old_", ".tmp"};
constexpr TemporaryName PROBE = {".update_probe_", ".tmp"};
constexpr TemporaryName TEMPORARY_NAMES[] = {STAGING, BACKUP_COPY, PROBE};

std::string temporary_name(const TemporaryName& form, std::uint32_t process_id) {
  return fmt::format("{}{}{}", form.prefix, process_id, form.suffix);
}

// The process id in `name` when it is a temporary name exactly as a swap writes it (decimal, no
// sign, no leading zero). Any other name is not a swap's, and is none of its business.
std::optional<std::uint32_t> temporary_name_owner(std::string_view name) {
  for (const TemporaryName& form : TEMPORARY_NAMES) {
    if (name.size() <= form.prefix.size() + form.suffix.size() || !name.starts_with(form.prefix) ||
        !name.ends_with(form.suffix)) {
      continue;
    }
    const std::string_view digits =
        name.substr(form.prefix.size(), name.size() - form.prefix.size() - form.suffix.size());
    std::uint32_t process_id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), process_id);
    if (ec == std::errc{} && end == digits.data() + digits.size() && temporary_name(form, process_id) == name) {
      return process_id;
    }
  }
  return std::nullopt;
}

std::string backup_file_name(const fs::path& executable) {
  const std::string name = text::path_text(executable.filename());
  if (name.empty() || !text::is_valid_utf8(name)) {
    return std::string(FALLBACK_NAME) + ".old";
  }
  return name + ".old";
}

// The names a swap uses, all in the executable's folder.
struct SwapPaths {
  fs::path directory;
  fs::path executable;
  fs::path staging;
  fs::path backup;
  fs::path backup_copy;
  // An earlier backup that could not be replaced is renamed away to this text, a number and
  // ".stale": "<name>.old.<pid>.".
  std::string stale_prefix;
};


// Whether `name` is one that an earlier backup of `backup_name` was renamed away to: the backup's
// name, a dot, anything, ".stale".
bool is_stale_backup(std::string_view name, std::string_view backup_name) {
  return name.size() > backup_name.size() + 1 + STALE_SUFFIX.size() && name.starts_with(backup_name) &&
         name[backup_name.size()] == '.' && name.ends_with(STALE_SUFFIX);
}

// Removes the temporary files that swaps of processes no longer running left behind (killed in the
// middle, say). Runs under the folder's lock, so no swap that takes it is writing one; the file of
// a running process is left all the same, since that process may be of a version that takes no
// lock. Also every earlier backup renamed away as stale: one that a process still runs from cannot
// be removed (on Windows) and stays for a later swap. Failures are ignored: a leftover costs only
// space.
void remove_leftovers(const SwapContext& context, const SwapPaths& paths) {
  const auto names = context.files.list_directory(paths.directory);
  if (!names) {
    return;
  }
  const std::string backup_name = text::path_text(paths.backup.filename());
  for (const fs::path& name : *names) {
    const std::string entry = text::path_text(name);
    const auto owner = temporary_name_owner(entry);
    if ((owner && *owner != context.process_id && !context.process_is_running(*owner)) ||
        is_stale_backup(entry, backup_name)) {
      (void)context.files.remove(paths.directory / name);
    }
  }
}

// Whether the file at `path` already is the release: another swap of this install was first.
// Only a file of the release's size is read.
bool already_in_place(const SwapContext& context, const fs::path& path, const VerifiedRelease& release) {
  const auto size = context.files.file_size(path);
  if (!size || *size != release.size()) {
    return false;
  }
  auto digest = Sha256Hex::start(context.net_crypto);
  if (!digest) {
    return false;
  }
  if (!context.files.read_file(path, [&](std::span<const std::byte> chunk) { digest->update(chunk); })) {
    return false;
  }
  return digest->finish() == release.sha256();
}

// The version embedded in the file at `path`, when it has one that can be read. A file that cannot
// be read, or carries none (a build from before versions were embedded, another program), has none.
std::optional<std::string> installed_version(const SwapContext& context, const fs::path& path) {
  const auto info = read_executable_info([&](std::uint64_t offset, std::span<std::byte> into) {
    return context.files.read_at(path, offset, into);
  });
  return info ? info->version : std::nullopt;
}

// Removes whatever entry has the name `path`, so that a file can be made there anew; that there is
// none is fine.
std::expected<void, Error> clear_name(platform::FileSystem& files, const fs::path& path) {
  auto removed = files.remove(path);
  if (!removed && !platform::is_not_found(removed.error())) {
    return removed;
  }
  return {};
}

// The swap's file system, whose renames and removes wait out a file that another process holds
// for a moment (on Windows a scanner or indexer reading a file just written, which refuses them
// with a sharing violation): tried again after 10 ms, doubling up to 500 ms, for at most the
// context's `hold_patience` in all and never once the process is asked to stop. Every other call
// goes straight through.
class PatientFiles final : public platform::FileSystem {
 public:
  explicit PatientFiles(const SwapContext& context) : context_(context), files_(context.files) {}

  std::expected<void, Error> rename(const fs::path& from, const fs::path& to) override {
    return patiently([&] { return files_.rename(from, to); });
  }
  std::expected<void, Error> remove(const fs::path& path) override {
    return patiently([&] { return files_.remove(path); });
  }
  // Tried once: for a rename whose failure has a remedy of its own.
  std::expected<void, Error> rename_once(const fs::path& from, const fs::path& to) { return files_.rename(from, to); }

  std::expected<void, Error> write_file(const fs::path& path, std::span<const std::byte> bytes, std::uint32_t mode,
                                        platform::Durability durability) override {
    return files_.write_file(path, bytes, mode, durability);
  }
  std::expected<void, Error> create_file(const fs::path& path, std::span<const std::byte> bytes, std::uint32_t mode,
                                         platform::Durability durability) override {
    return files_.create_file(path, bytes, mode, durability);
  }
  std::expected<void, Error> copy_file(const fs::path& from, const fs::path& to, std::uint32_t mode,
                                       platform::Durability durability) override {
    return files_.copy_file(from, to, mode, durability);
  }
  std::expected<std::unique_ptr<platform::UnnamedFile>, Error> create_unnamed_file(const fs::path& directory) override {
    return files_.create_unnamed_file(directory);
  }
  std::expected<void, Error> hard_link(const fs::path& target, const fs::path& link) override {
    return files_.hard_link(target, link);
  }
  std::expected<void, Error> check_renamable(const fs::path& path) override { return files_.check_renamable(path); }
  bool exists(const fs::path& path) override { return files_.exists(path); }
  std::expected<std::uint32_t, Error> permissions(const fs::path& path) override { return files_.permissions(path); }
  std::expected<std::uint64_t, Error> file_size(const fs::path& path) override { return files_.file_size(path); }
  std::expected<void, Error> read_file(const fs::path& path,
                                       const std::function<void(std::span<const std::byte>)>& on_chunk) override {
    return files_.read_file(path, on_chunk);
  }
  std::expected<std::size_t, Error> read_at(const fs::path& path, std::uint64_t offset,
                                            std::span<std::byte> into) override {
    return files_.read_at(path, offset, into);
  }
  std::expected<std::vector<fs::path>, Error> list_directory(const fs::path& directory) override {
    return files_.list_directory(directory);
  }
  std::expected<void, Error> sync_directory(const fs::path& directory) override {
    return files_.sync_directory(directory);
  }
  std::expected<platform::DirectoryLock, Error> lock_directory(const fs::path& directory,
                                                               std::chrono::milliseconds patience,
                                                               std::stop_token stop) override {
    return files_.lock_directory(directory, patience, std::move(stop));
  }

 private:
  std::expected<void, Error> patiently(const std::function<std::expected<void, Error>()>& step) const {
    const auto deadline = std::chrono::steady_clock::now() + context_.hold_patience;
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
      auto result = step();
      const auto now = std::chrono::steady_clock::now();
      if (result || !context_.is_held_briefly(result.error()) || now >= deadline || context_.stop.stop_requested()) {
        return result;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
  }

  const SwapContext& context_;
  platform::FileSystem& files_;
};

// Renames `from` over the backup in one step. An earlier backup that will not be replaced (on
// Windows, one a process of that version still runs from) is first renamed away, beside it, to the
// first free "<name>.old.<pid>.<n>.stale" (a running image may be renamed), which a later swap
// removes once nothing runs it; should the second rename fail too, it gets its name back. The
// earlier backup is whole on disk at every moment, under one name or the other.
std::expected<void, Error> rename_over_backup(PatientFiles& files, const SwapPaths& paths, const fs::path& from) {
  // Tried once where a backup is there: one still running refuses as a held file does, and is
  // better moved aside at once than waited for.
  auto renamed = files.rename_once(from, paths.backup);
  if (renamed) {
    return renamed;
  }
  if (!files.exists(paths.backup)) {
    return files.rename(from, paths.backup);
  }
  for (int n = 0; n < MOST_STALE_NAMES; ++n) {
    const fs::path stale = paths.directory / fmt::format("{}{}{}", paths.stale_prefix, n, STALE_SUFFIX);
    if (files.exists(stale)) {
      continue;
    }
    if (!files.rename(paths.backup, stale)) {
      return renamed;
    }
    auto again = files.rename(from, paths.backup);
    if (!again) {
      (void)files.rename(stale, paths.backup);
    }
    return again;
  }
  return renamed;
}

// Makes the new backup under the backup copy's name: a second name of the executable or, where the
// system refuses that link for whatever reason (a file of another user under protected hard links,
// a file system without links), a flushed copy of it; then renames it over the backup in one step,
// so that the folder holds a backup throughout: the earlier one until that rename, the new one after
// it. The executable stays where it is in both cases.
std::expected<void, Error> keep_backup(PatientFiles& files, const SwapPaths& paths, std::uint32_t mode) {
  const fs::path& copy = paths.backup_copy;
  if (auto cleared = clear_name(files, copy); !cleared) {
    return cleared;
  }
  if (!files.hard_link(paths.executable, copy)) {
    if (auto copied = files.copy_file(paths.executable, copy, mode, platform::Durability::FlushedToDisk); !copied) {
      (void)files.remove(copy);
      return copied;
    }
  }
  if (auto renamed = rename_over_backup(files, paths, copy); !renamed) {
    (void)files.remove(copy);
    return renamed;
  }
  // Where the backup already was a second name of the executable (an earlier swap's rollback, or
  // one ended after its backup), the rename of one link over the other did nothing, as POSIX has
  // it, and the copy's name is still there; otherwise there is nothing left to remove.
  (void)files.remove(copy);
  return {};
}

// Makes the staging file, as create_file does: the file the download wrote ahead is given its mode,
// flushed and named; where there is none, or naming it fails, the release is written anew.
std::expected<void, Error> stage(platform::FileSystem& files, const VerifiedRelease& release, const fs::path& staging,
                                 std::uint32_t mode) {
  if (platform::UnnamedFile* written = release.written_ahead(); written != nullptr) {
    if (written->publish(staging, mode)) {
      return {};
    }
    // Whatever took the name meanwhile goes, as before create_file.
    if (auto cleared = clear_name(files, staging); !cleared) {
      return cleared;
    }
  }
  return files.create_file(staging, release.bytes(), mode, platform::Durability::FlushedToDisk);
}


// The last steps where a rename over the running executable replaces it: the executable keeps its
// place until the staging file takes it in one step, so its path never goes empty.
std::expected<void, Error> replace_in_place(PatientFiles& files, const SwapPaths& paths, std::uint32_t mode) {
  // On a failure the staging file goes: nothing would take it, and as a running process's file no
  // other swap removes it while this process lives.
  if (auto kept = keep_backup(files, paths, mode); !kept) {
    (void)files.remove(paths.staging);
    return fail("Failed to rename currently running executable to .old", kept.error());
  }
  // The backup's name is on disk before the executable's name can pass to the new file.
  if (auto synced = files.sync_directory(paths.directory); !synced) {
    (void)files.remove(paths.staging);
    return fail("Failed to rename currently running executable to .old", synced.error());
  }

  if (auto swapped = files.rename(paths.staging, paths.executable); !swapped) {
    // The executable never left its place: the staging file goes. The new backup stays, as the
    // earlier one is gone and it is a whole copy of the executable still in place.
    (void)files.remove(paths.staging);
    (void)files.sync_directory(paths.directory);
    return fail(fmt::format("Failed to swap new binary into place, rolled back: {}", swapped.error().message));
  }
  // The rename is durable only once the directory is; the swap itself has happened either way.
  (void)files.sync_directory(paths.directory);
  return {};
}

// Gives the executable's name back to the old executable, moved away to the backup's name, keeps
// a backup of it again (the move had replaced the earlier one), and removes the staging file. Each
// step is tried whatever the one before did, the backup only once the executable is back.
void move_back(PatientFiles& files, const SwapPaths& paths, std::uint32_t mode) {
  if (files.rename(paths.backup, paths.executable)) {
    (void)keep_backup(files, paths, mode);
  }
  (void)files.remove(paths.staging);
  (void)files.sync_directory(paths.directory);
}

// The last steps where a running executable can be neither replaced nor deleted, only renamed:
// it is moved away to the backup's name, and the staging file takes the name it freed.
std::expected<void, Error> move_away_then_replace(PatientFiles& files, const SwapPaths& paths, std::uint32_t mode) {
  // The rename replaces an earlier update's backup in one step, so that a backup is there
  // throughout; one that still runs is renamed away first.
  if (auto moved = rename_over_backup(files, paths, paths.executable); !moved) {
    // The executable never left its place. The staging file goes too: nothing would take it, and
    // as a running process's file no other swap removes it while this process lives.
    (void)files.remove(paths.staging);
    return fail("Failed to rename currently running executable to .old", moved.error());
  }
  // The executable's path is empty until the next rename: the backup's name must be on disk
  // before the new file takes the executable's, or the old executable would have neither.
  if (auto synced = files.sync_directory(paths.directory); !synced) {
    move_back(files, paths, mode);
    return fail("Failed to rename currently running executable to .old", synced.error());
  }

  if (auto swapped = files.rename(paths.staging, paths.executable); !swapped) {
    move_back(files, paths, mode);
    return fail(fmt::format("Failed to swap new binary into place, rolled back: {}", swapped.error().message));
  }
  (void)files.sync_directory(paths.directory);
  return {};
}

// The executable's path and its folder, or the message of the step that cannot find them.
std::expected<fs::path, Error> executable_folder(const SwapContext& context) {
  const auto& executable = context.executable;
  if (!executable) {
    return fail("Failed to resolve current running executable path", executable.error());
  }
  fs::path directory = executable->parent_path();
  if (directory.empty()) {
    return fail("Cannot determine parent directory of current executable");
  }
  return directory;
}

void report_success(const SwapContext& context, const fs::path& executable) {
  context.console(platform::Stream::Out,
                  fmt::format("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: {}",
                              text::path_text(executable)));
}

}  // namespace

std::expected<fs::path, Error> apply_binary_swap(const SwapContext& context, const VerifiedRelease& release,
                                                 std::string_view expected_sha256) {
  if (auto digest = check_swap_digest(release.sha256(), expected_sha256); !digest) {
    return std::unexpected(std::move(digest.error()));
  }
  // Signed yet unfit (an empty file, a script, another system's program): in place, it would not start.
  if (!is_executable_for(release.bytes(), THIS_EXECUTABLE_SYSTEM)) {
    return fail("Binary swap aborted: the release is not an executable for this system");
  }

  PatientFiles files(context);
  const std::lock_guard lock(context.lock);

  const auto folder = executable_folder(context);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  const fs::path& directory = *folder;
  const auto& executable = context.executable;
  const SwapPaths paths{.directory = directory,
                        .executable = *executable,
                        .staging = directory / temporary_name(STAGING, context.process_id),
                        .backup = directory / backup_file_name(*executable),
                        .backup_copy = directory / temporary_name(BACKUP_COPY, context.process_id),
                        .stale_prefix = fmt::format("{}.{}.", backup_file_name(*executable), context.process_id)};

  // Another process of this install may be swapping: wait for it to end, and keep the others off
  // until this swap's last rename is on disk.
  const auto install_lock = files.lock_directory(directory, context.lock_patience, context.stop);
  if (!install_lock) {
    return fail("Failed to write new binary to staging path", install_lock.error());
  }
  remove_leftovers(context, paths);
  if (already_in_place(context, *executable, release)) {
    // Swapping once more would make the backup a second copy of the release, losing the one
    // executable it now holds.
    report_success(context, *executable);
    return *executable;
  }
  // Another process of the install, or an earlier task of this one, may have put a release there
  // that is as new as this one or newer: an older release never goes over it.
  if (const auto installed = installed_version(context, *executable);
      installed && !is_newer_version(*installed, release.version())) {
    context.console(platform::Stream::Out,
                    fmt::format("[OTA UPDATER] Update not applied: v{} is already installed (offered v{})", *installed,
                                release.version()));
    return *executable;
  }

  // The new file gets the running executable's permission bits, and is on disk in full before it
  // can take the executable's name.
  const auto mode = files.permissions(*executable);
  if (!mode) {
    return fail("Failed to write new binary to staging path", mode.error());
  }
  if (auto cleared = clear_name(files, paths.staging); !cleared) {
    return fail("Failed to write new binary to staging path", cleared.error());
  }
  if (auto written = stage(files, release, paths.staging, *mode); !written) {
    (void)files.remove(paths.staging);
    return fail("Failed to write new binary to staging path", written.error());
  }

  auto replaced = context.running_image == platform::RunningImage::ReplaceableInPlace
                      ? replace_in_place(files, paths, *mode)
                      : move_away_then_replace(files, paths, *mode);
  if (!replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  report_success(context, *executable);
  return *executable;
}

std::expected<void, Error> check_swap_can_start(const SwapContext& context) {
  const auto folder = executable_folder(context);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  platform::FileSystem& files = context.files;
  // Two tasks of this process share the probe's name, as they share the staging file's.
  const std::lock_guard lock(context.lock);
  const fs::path probe = *folder / temporary_name(PROBE, context.process_id);
  // A probe of an earlier process with this id would make the exclusive create fail.
  if (auto cleared = clear_name(files, probe); !cleared) {
    return fail("Failed to write new binary to staging path", cleared.error());
  }
  if (auto made = files.create_file(probe, {}, 0600, platform::Durability::Buffered); !made) {
    (void)files.remove(probe);
    return fail("Failed to write new binary to staging path", made.error());
  }
  // One that stays (the remove failed) is a leftover that a later swap removes.
  (void)files.remove(probe);
  if (auto renamable = files.check_renamable(*context.executable); !renamable) {
    return fail("Failed to rename currently running executable to .old", renamable.error());
  }
  return {};
}

}  // namespace kestrova::self_update
