// The version a build of this program carries in its own file, read without running it: an ELF
// note on Linux, the VERSIONINFO resource on Windows. The updater reads it from the file at the
// executable's path before a swap, the release tool from the file it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/error/error.hpp"

namespace kestrova::self_update {

// The ELF note a Linux build carries (readelf -n shows it): owner "Kestrova", this type, and the
// version as its descriptor, without a terminating NUL.
inline constexpr std::string_view VERSION_NOTE_OWNER = "Kestrova";
inline constexpr std::uint32_t VERSION_NOTE_TYPE = 1;
// The longest version text that is read; a longer one counts as none.
inline constexpr std::size_t MAX_EMBEDDED_VERSION_BYTES = 64;

// What kind of executable a file is, by its headers alone.
enum class ExecutableSystem {
  NotAnExecutable,  // Neither ELF nor PE, or too short to say.
  LinuxX86_64,      // 64-bit little-endian ELF for x86-64, an executable or a position-independent one.
  WindowsX64,       // PE32+ for x64.
  Other,            // ELF or PE for another machine or of another kind.
};
std::string_view system_name(ExecutableSystem system);  // "linux-x86_64", "windows-x64", ...

struct ExecutableInfo {
  ExecutableSystem system = ExecutableSystem::NotAnExecutable;
  // The embedded version; absent when the file carries none that can be read (no note or resource,
  // a malformed one, or one that is not UTF-8 of at most MAX_EMBEDDED_VERSION_BYTES without blanks or
  // control characters).
  std::optional<std::string> version{};
};

// Reads up to `into.size()` bytes of the file from `offset` into `into` and returns how many it
// read: fewer only at the end of the file, 0 from there on.
using ReadAt = std::function<std::expected<std::size_t, Error>(std::uint64_t offset, std::span<std::byte> into)>;

// Reads the headers of the file behind `read_at` and, for ELF, the note sections (or, without
// section headers, the note segments) for the note above; for PE, the resource directory's
// RT_VERSION entry, its VS_VERSIONINFO block and the StringFileInfo's "ProductVersion" value, else
// its "FileVersion" value, from UTF-16 to UTF-8. Every read is bounded (at most 64 KiB at a time,
// and a few of them), whatever the headers claim, so that a hostile file costs little. Fails only
// when `read_at` fails; a file that is malformed has no version.
std::expected<ExecutableInfo, Error> read_executable_info(const ReadAt& read_at);

// The same over a file held in memory.
ExecutableInfo read_executable_info(std::span<const std::byte> file);

}  // namespace kestrova::self_update
