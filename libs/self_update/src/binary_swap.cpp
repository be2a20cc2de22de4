#include "binary_swap.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <span>
#include <string>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/release_format/embedded_version.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/version.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FALLBACK_NAME = "app";

// The temporary files of a swap, each named for the process that makes it: the new executable
// before it takes the executable's name, and the copy of the old one before it becomes the backup.
struct TemporaryName {
  std::string_view prefix, suffix;
};
constexpr TemporaryName STAGING = {".update_new_", ".tmp"};
constexpr TemporaryName BACKUP_COPY = {".update_old_", ".tmp"};
constexpr TemporaryName TEMPORARY_NAMES[] = {STAGING, BACKUP_COPY};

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

// Removes the temporary files that swaps of processes no longer running left behind (killed in the
// middle, say). Runs under the folder's lock, so no swap that takes it is writing one; the file of
// a running process is left all the same, since that process may be of a version that takes no
// lock. Failures are ignored: a leftover costs only space.
void remove_leftovers(const SwapContext& context, const fs::path& directory) {
  const auto names = context.files.list_directory(directory);
  if (!names) {
    return;
  }
  for (const fs::path& name : *names) {
    const auto owner = temporary_name_owner(text::path_text(name));
    if (owner && *owner != context.process_id && !context.process_is_running(*owner)) {
      (void)context.files.remove(directory / name);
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

// Makes `backup` a second name of `executable` or, where the system refuses that link for whatever
// reason (a file of another user under protected hard links, a file system without links), a
// flushed copy of it made under `copy` and renamed into place, so that the backup is whole or
// absent. The executable stays where it is in both cases.
std::expected<void, Error> keep_backup(platform::FileSystem& files, const fs::path& executable, const fs::path& backup,
                                       const fs::path& copy, std::uint32_t mode) {
  // An earlier update's backup. A failure to remove it shows in the link, then in the rename.
  (void)files.remove(backup);
  if (files.hard_link(executable, backup)) {
    return {};
  }
  if (auto cleared = clear_name(files, copy); !cleared) {
    return cleared;
  }
  if (auto copied = files.copy_file(executable, copy, mode, platform::Durability::FlushedToDisk); !copied) {
    (void)files.remove(copy);
    return copied;
  }
  if (auto renamed = files.rename(copy, backup); !renamed) {
    (void)files.remove(copy);
    return renamed;
  }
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

// The names a swap uses, all in the executable's folder.
struct SwapPaths {
  fs::path directory;
  fs::path executable;
  fs::path staging;
  fs::path backup;
  fs::path backup_copy;
};

// The last steps where a rename over the running executable replaces it: the executable keeps its
// place until the staging file takes it in one step, so its path never goes empty.
std::expected<void, Error> replace_in_place(platform::FileSystem& files, const SwapPaths& paths, std::uint32_t mode) {
  if (auto kept = keep_backup(files, paths.executable, paths.backup, paths.backup_copy, mode); !kept) {
    return fail("Failed to rename currently running executable to .old", kept.error());
  }
  // The backup's name is on disk before the executable's name can pass to the new file.
  if (auto synced = files.sync_directory(paths.directory); !synced) {
    return fail("Failed to rename currently running executable to .old", synced.error());
  }

  if (auto swapped = files.rename(paths.staging, paths.executable); !swapped) {
    // The executable never left its place: only the new names go.
    (void)files.remove(paths.backup);
    (void)files.remove(paths.staging);
    (void)files.sync_directory(paths.directory);
    return fail(fmt::format("Failed to swap new binary into place, rolled back: {}", swapped.error().message));
  }
  // The rename is durable only once the directory is; the swap itself has happened either way.
  (void)files.sync_directory(paths.directory);
  return {};
}

// Gives the executable's name back to the old executable, moved away to the backup's name, and
// removes the staging file. Each step is tried whatever the one before did.
void move_back(platform::FileSystem& files, const SwapPaths& paths) {
  (void)files.rename(paths.backup, paths.executable);
  (void)files.remove(paths.staging);
  (void)files.sync_directory(paths.directory);
}

// The last steps where a running executable can be neither replaced nor deleted, only renamed:
// it is moved away to the backup's name, and the staging file takes the name it freed.
std::expected<void, Error> move_away_then_replace(platform::FileSystem& files, const SwapPaths& paths) {
  // An earlier update's backup. One that still runs (a process of that version has not ended)
  // stays: the rename onto it then fails, and so does this swap.
  (void)files.remove(paths.backup);
  if (auto moved = files.rename(paths.executable, paths.backup); !moved) {
    // The executable never left its place. The staging file goes too: nothing would take it, and
    // as a running process's file no other swap removes it while this process lives.
    (void)files.remove(paths.staging);
    return fail("Failed to rename currently running executable to .old", moved.error());
  }
  // The executable's path is empty until the next rename: the backup's name must be on disk
  // before the new file takes the executable's, or the old executable would have neither.
  if (auto synced = files.sync_directory(paths.directory); !synced) {
    move_back(files, paths);
    return fail("Failed to rename currently running executable to .old", synced.error());
  }

  if (auto swapped = files.rename(paths.staging, paths.executable); !swapped) {
    move_back(files, paths);
    return fail(fmt::format("Failed to swap new binary into place, rolled back: {}", swapped.error().message));
  }
  (void)files.sync_directory(paths.directory);
  return {};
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

  platform::FileSystem& files = context.files;
  const std::lock_guard lock(context.lock);

  const auto& executable = context.executable;
  if (!executable) {
    return fail("Failed to resolve current running executable path", executable.error());
  }
  const fs::path directory = executable->parent_path();
  if (directory.empty()) {
    return fail("Cannot determine parent directory of current executable");
  }
  const SwapPaths paths{.directory = directory,
                        .executable = *executable,
                        .staging = directory / temporary_name(STAGING, context.process_id),
                        .backup = directory / backup_file_name(*executable),
                        .backup_copy = directory / temporary_name(BACKUP_COPY, context.process_id)};

  // Another process of this install may be swapping: wait for it to end, and keep the others off
  // until this swap's last rename is on disk.
  const auto install_lock = files.lock_directory(directory, context.lock_patience);
  if (!install_lock) {
    return fail("Failed to write new binary to staging path", install_lock.error());
  }
  remove_leftovers(context, directory);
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
                      : move_away_then_replace(files, paths);
  if (!replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  report_success(context, *executable);
  return *executable;
}

}  // namespace kestrova::self_update
