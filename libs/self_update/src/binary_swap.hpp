// The second phase of an update: put the verified bytes in place of the running executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>

#include "console_sink.hpp"
#include "error.hpp"
#include "net_crypto.hpp"
#include "platform.hpp"

namespace kestrova::self_update {

// What a swap touches.
struct SwapContext {
  platform::FileSystem& files;
  std::expected<std::filesystem::path, Error> executable;  // The running executable, or why it is unknown.
  std::uint32_t process_id = 0;                            // Names the staging file.
  std::mutex& lock;  // Held for the whole file phase, so that two swaps never overlap.
  ConsoleSink console{};
  NetCryptoProvider net_crypto{};  // For the digest check.
};

// Checks the bytes' digest against `expected_sha256` once more, writes them in full to the staging
// file ".update_new_<pid>.tmp" beside the executable (its permission bits, flushed to disk), keeps
// the executable as "<name>.old" by a second hard link (or, where links are impossible, by renaming
// it), then renames the staging file over the executable in one step and flushes the directory.
// At no moment is there no file at the executable's path unless links are impossible. A failed
// last step is rolled back. Prints one line on success. Never waits; the file operations are
// blocking calls.
std::expected<std::filesystem::path, Error> apply_binary_swap(const SwapContext& context,
                                                              std::span<const std::byte> bytes,
                                                              std::string_view expected_sha256);

}  // namespace kestrova::self_update
