// The second phase of an update: put the verified bytes in place of the running executable.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "error.hpp"
#include "ota_updater.hpp"

namespace kestrova::self_update {

// Checks the bytes' digest against `expected_sha256` once more, writes them in full to the staging
// file ".update_new_<pid>.tmp" beside the executable (its permission bits, flushed to disk), keeps
// the executable as "<name>.old" by a second hard link (or, where links are impossible, by renaming
// it), then renames the staging file over the executable in one step and flushes the directory.
// At no moment is there no file at the executable's path unless links are impossible. A failed
// last step is rolled back. Never waits; the file operations are blocking calls.
std::expected<std::filesystem::path, Error> apply_binary_swap(OtaUpdater& updater, std::span<const std::byte> bytes,
                                                              std::string_view expected_sha256);

}  // namespace kestrova::self_update
