#include "binary_swap.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "digest_and_signature.hpp"
#include "text.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::string_view FALLBACK_NAME = "app";

// Errors by which a file system says it cannot make hard links at all (as opposed to a failure of
// this one link); only then is the executable renamed away for the backup.
bool links_impossible(int code) {
  return code == EPERM || code == EXDEV || code == EMLINK || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS;
}

std::string backup_file_name(const std::filesystem::path& executable) {
  const std::string name = executable.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) {
    return std::string(FALLBACK_NAME) + ".old";
  }
  return name + ".old";
}

}  // namespace

std::expected<std::filesystem::path, Error> apply_binary_swap(const SwapContext& context,
                                                              std::span<const std::byte> bytes,
                                                              std::string_view expected_sha256) {
  const auto computed = sha256_hex(context.net_crypto, bytes);
  if (!computed) {
    return std::unexpected(computed.error());
  }
  if (!text::equal_ignoring_ascii_case(*computed, expected_sha256)) {
    return fail(fmt::format("Binary swap aborted: SHA-256 digest mismatch. Expected: {}, Got: {}", expected_sha256,
                            *computed));
  }

  platform::FileSystem& files = context.files;
  const std::lock_guard lock(context.lock);

  const auto& executable = context.executable;
  if (!executable) {
    return fail("Failed to resolve current running executable path", executable.error());
  }
  const std::filesystem::path directory = executable->parent_path();
  if (directory.empty()) {
    return fail("Cannot determine parent directory of current executable");
  }
  const std::filesystem::path staging = directory / fmt::format(".update_new_{}.tmp", context.process_id);

  // The new file gets the running executable's permission bits, and is on disk in full before it
  // can take the executable's name.
  const auto mode = files.permissions(*executable);
  if (!mode) {
    return fail("Failed to write new binary to staging path", mode.error());
  }
  if (auto written = files.write_file(staging, bytes, *mode, platform::Durability::FlushedToDisk); !written) {
    (void)files.remove(staging);
    return fail("Failed to write new binary to staging path", written.error());
  }

  const std::filesystem::path backup = directory / backup_file_name(*executable);
  if (files.exists(backup)) {
    (void)files.remove(backup);
  }
  bool executable_moved = false;
  if (auto linked = files.hard_link(*executable, backup); !linked) {
    if (!links_impossible(linked.error().system_code)) {
      return fail("Failed to rename currently running executable to .old", linked.error());
    }
    if (auto renamed = files.rename(*executable, backup); !renamed) {
      return fail("Failed to rename currently running executable to .old", renamed.error());
    }
    executable_moved = true;
  }

  if (auto swapped = files.rename(staging, *executable); !swapped) {
    // With a link the executable never left its place: only the new names go.
    if (executable_moved) {
      (void)files.rename(backup, *executable);
    } else {
      (void)files.remove(backup);
    }
    (void)files.remove(staging);
    return fail(fmt::format("Failed to swap new binary into place, rolled back: {}", swapped.error().message));
  }
  // The rename is durable only once the directory is; the swap itself has happened either way.
  (void)files.sync_directory(directory);

  context.console(platform::Stream::Out,
                  fmt::format("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: {}",
                              executable->string()));
  return *executable;
}

}  // namespace kestrova::self_update
