// The release tool's command line: its commands, their options, and parsing the words into the
// command to run (or the help or usage report to print instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/cli/parser.hpp"

namespace kestrova::release_tool {

inline constexpr std::string_view PROGRAM = "kestrova-release";
// The file name that `feed` reads as standard input.
inline constexpr std::string_view STANDARD_INPUT = "-";

struct Keygen {
  std::string out;
  friend bool operator==(const Keygen&, const Keygen&) = default;
};
struct Record {
  std::string key;
  std::string version;  // A release version (check_release_version).
  std::string url;      // An address the transport rule allows (check_release_url).
  bool mandatory = false;
  std::string release_file;
  std::optional<double> rollout_days{};                    // Set: a staged rollout over this many days...
  std::optional<std::chrono::sys_seconds> rollout_start{};  // ...from this time (default: now).
  std::vector<std::string> patches = {};  // Files holding an entry that `patch` printed.
  bool no_version_check = false;  // The file is of another program: its embedded version is not ours.
  std::optional<std::string> out{};  // Set: the record goes there (publish_file), not to standard output.
  friend bool operator==(const Record&, const Record&) = default;
};
struct Patch {
  std::string from;  // The earlier release the patch starts from.
  std::string url;   // An address the transport rule allows (check_release_url).
  std::string out;
  std::string release_file;  // The new release.
  friend bool operator==(const Patch&, const Patch&) = default;
};
// Exactly one of `none` and `record_file` is set.
struct Feed {
  std::string key{};
  std::chrono::days expires_in{};
  std::optional<std::uint64_t> sequence{};  // None: the signing time.
  bool none = false;
  std::optional<std::string> record_file{};  // STANDARD_INPUT: read from standard input.
  std::optional<std::string> out{};          // Set: the feed goes there (publish_file).
  friend bool operator==(const Feed&, const Feed&) = default;
};
// Either `record` and `release_file`, or `feed` alone.
struct Verify {
  std::string public_key;  // A valid Ed25519 public key (check_public_key).
  std::optional<std::string> record;
  std::optional<std::string> feed;
  std::optional<std::string> release_file;
  std::optional<std::string> patch = {};  // With `from` and `record`: the release is what the patch makes.
  std::optional<std::string> from = {};
  friend bool operator==(const Verify&, const Verify&) = default;
};
struct Pubkey {
  std::string key;
  friend bool operator==(const Pubkey&, const Pubkey&) = default;
};
struct Inspect {
  std::string file{};
  friend bool operator==(const Inspect&, const Inspect&) = default;
};
// The commands, in the order of help.
using ToolCommand = std::variant<Keygen, Record, Patch, Feed, Verify, Pubkey, Inspect>;

// Parses the words after the program name. Help and usage errors (also a missing command, and
// options that exclude or need each other) come back as the report to print and the status to
// exit with. Prints nothing.
std::expected<ToolCommand, cli::Exit> parse_command_line(std::span<const std::string_view> words);

}  // namespace kestrova::release_tool
