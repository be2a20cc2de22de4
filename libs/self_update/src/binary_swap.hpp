// The second phase of an update: put the verified release in place of the running executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "console_sink.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/transport/net_crypto.hpp"
#include "kestrova/platform/platform.hpp"
#include "verified_release.hpp"

namespace kestrova::self_update {

// How long a swap waits for another process's swap of the same install to end.
inline constexpr std::chrono::milliseconds SWAP_LOCK_PATIENCE = std::chrono::seconds(30);

// How long, in all, a rename or remove of the swap is tried again while another process holds its
// file for a moment (a virus scanner reading the file just written, on Windows).
inline constexpr std::chrono::milliseconds SWAP_HOLD_PATIENCE = std::chrono::seconds(5);

// What a swap touches.
struct SwapContext {
  platform::FileSystem& files;
  std::expected<std::filesystem::path, Error> executable;  // The running executable, or why it is unknown.
  std::uint32_t process_id = 0;                            // Names the staging file.
  std::mutex& lock;  // Held for the whole file phase, so that two swaps of this process never overlap.
  ConsoleSink console{};
  NetCryptoProvider net_crypto{};  // For the digest of a file already at the executable's path.
  // Whether the process that named a leftover staging file still runs.
  std::function<bool(std::uint32_t)> process_is_running = &platform::process_is_running;
  std::chrono::milliseconds lock_patience = SWAP_LOCK_PATIENCE;
  // Asked to stop when the process ends: the wait for the folder's lock gives up then, and so does
  // the waiting out of a held file.
  std::stop_token stop{};
  // Whether a failed rename or remove is worth trying again (the file held for a moment by another
  // process), and for how long in all.
  std::function<bool(const Error&)> is_held_briefly = &platform::is_sharing_violation;
  std::chrono::milliseconds hold_patience = SWAP_HOLD_PATIENCE;
  // How this system lets the running executable be replaced: decides the last steps below.
  platform::RunningImage running_image = platform::running_image_rule();
};

// Compares the release's digest with `expected_sha256` exactly as given (no white space removed,
// ASCII case ignored), and refuses a release that is not an executable for this system (from its
// header: is_executable_for), touching no file either way; then, holding the lock of the executable's folder (one swap per install
// across processes; a lock not had within `lock_patience` fails as the staging write does),
// replaces the executable:
// - the temporary files that swaps of processes no longer running left behind are removed, and so
//   is every earlier backup renamed away as stale (failures ignored: one still running stays);
// - when the executable is already the release (another process of this install was first), the
//   files are left alone and the swap succeeds;
// - when the executable carries a version (embedded_version.hpp) that is not older than the
//   release's, the files are left alone, "Update not applied" is printed and the swap succeeds; a
//   file without a readable version counts as older;
// - the staging file ".update_new_<pid>.tmp" is made anew, exclusively (whatever had its name is
//   removed first, never written through), with the executable's permission bits, flushed: the
//   unnamed file the download wrote ahead gets the name, or else the release is written there.
// Where a running executable can be replaced in place (ReplaceableInPlace):
// - ".update_old_<pid>.tmp" becomes a hard link of the executable or, where that fails, a flushed
//   copy of it, and is renamed over "<name>.old"; the folder is flushed;
// - the staging file is renamed over the executable in one step and the folder flushed again.
//   The executable's path always holds an executable: the old one until that rename, then the new
//   one. A failed last step is rolled back by removing the staging file; the new backup stays.
// Where it can only be renamed away (MustBeMovedAway):
// - the executable is renamed over "<name>.old" and the folder flushed;
// - the staging file is renamed to the executable's name and the folder flushed again. The path is
//   empty between the two renames only, the old executable whole under the backup's name; a failed
//   flush or last rename is rolled back by renaming the backup to the executable's name again and
//   removing the staging file.
// In both, an earlier backup that cannot be replaced (on Windows, one still running) is first
// renamed away beside it to "<name>.old.<pid>.<n>.stale"; a later swap removes it.
// Renames and removes of the swap are tried again, with a back-off, for at most `hold_patience`
// while they fail on a file held for a moment (`is_held_briefly`); the staging file is removed
// (as far as the system lets it) on every failure after it was written.
// Prints one line on success. Never suspends: it waits only for another swap of the install (at
// most `lock_patience`, and no longer once `stop` is asked to stop: the error's cause then says
// so, see platform::is_cancelled) and for held files, and its file operations are blocking calls.
std::expected<std::filesystem::path, Error> apply_binary_swap(const SwapContext& context,
                                                              const VerifiedRelease& release,
                                                              std::string_view expected_sha256);

// Whether a swap could go ahead, asked before the release is downloaded, so that a swap bound to
// fail costs no download: the executable's path is known and has a folder, a file can be made in
// that folder (a probe ".update_probe_<pid>.tmp", made exclusively and removed again) and the
// executable may be renamed (FileSystem::check_renamable; nothing is moved). Fails with the message
// of the swap's step that would fail. Takes no lock: what it finds may change before the swap.
std::expected<void, Error> check_swap_can_start(const SwapContext& context);

}  // namespace kestrova::self_update
