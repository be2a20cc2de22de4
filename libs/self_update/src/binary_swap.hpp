// The second phase of an update: put the verified release in place of the running executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "console_sink.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/transport/net_crypto.hpp"
#include "kestrova/platform/platform.hpp"
#include "verified_release.hpp"

namespace kestrova::self_update {

// How long a swap waits for another process's swap of the same install to end.
inline constexpr std::chrono::milliseconds SWAP_LOCK_PATIENCE = std::chrono::seconds(30);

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
  // How this system lets the running executable be replaced: decides the last steps below.
  platform::RunningImage running_image = platform::running_image_rule();
};

// Compares the release's digest with `expected_sha256` exactly as given (no white space removed,
// ASCII case ignored); then, holding the lock of the executable's folder (one swap per install
// across processes; a lock not had within `lock_patience` fails as the staging write does),
// replaces the executable:
// - the temporary files that swaps of processes no longer running left behind are removed;
// - when the executable is already the release (another process of this install was first), the
//   files are left alone and the swap succeeds;
// - when the executable carries a version (embedded_version.hpp) that is not older than the
//   release's, the files are left alone, "Update not applied" is printed and the swap succeeds; a
//   file without a readable version counts as older;
// - the staging file ".update_new_<pid>.tmp" is made anew, exclusively (whatever had its name is
//   removed first, never written through), with the executable's permission bits, flushed: the
//   unnamed file the download wrote ahead gets the name, or else the release is written there.
// Where a running executable can be replaced in place (ReplaceableInPlace):
// - "<name>.old" becomes a hard link of the executable or, where that fails, a flushed copy of it
//   made under ".update_old_<pid>.tmp" and renamed into place; the folder is flushed;
// - the staging file is renamed over the executable in one step and the folder flushed again.
//   The executable's path always holds an executable: the old one until that rename, then the new
//   one. A failed last step is rolled back by removing the new names.
// Where it can only be renamed away (MustBeMovedAway):
// - an earlier "<name>.old" is removed (one still running cannot be: the next step then fails, and
//   the staging file is removed);
// - the executable is renamed to "<name>.old" and the folder flushed;
// - the staging file is renamed to the executable's name and the folder flushed again. The path is
//   empty between the two renames only, the old executable whole under the backup's name; a failed
//   flush or last rename is rolled back by renaming the backup to the executable's name again and
//   removing the staging file.
// Prints one line on success. Never suspends: it waits only for another swap of the install (at
// most `lock_patience`), and its file operations are blocking calls.
std::expected<std::filesystem::path, Error> apply_binary_swap(const SwapContext& context,
                                                              const VerifiedRelease& release,
                                                              std::string_view expected_sha256);

}  // namespace kestrova::self_update
