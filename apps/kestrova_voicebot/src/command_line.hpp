// The program's command line: its command tree, and parsing the words into the command to run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova/cli/parser.hpp"

namespace kestrova::app {

struct Serve {
  std::uint16_t port;
};
struct SendOtp {
  std::string phone;  // Exactly as typed: not trimmed, checked or normalised.
};
struct DetectDeepfake {
  float entropy;
};
struct Demo {};
// The subcommands, in the order of help. Each has one row in command_line.cpp (how its options fill
// its struct) and one handler (handlers.hpp), found by its type.
using CliCommand = std::variant<Serve, SendOtp, DetectDeepfake, Demo>;

struct Cli {
  std::optional<CliCommand> command;  // Absent when no subcommand was given.
};

// The name usage lines show when the program's file name cannot be used.
inline constexpr std::string_view COMMAND_NAME = "kestrova-voicebot";

// The program's file name for usage lines: the last path component of `argv0`, or of `executable`
// when there is no argv0; COMMAND_NAME when that component is empty, "..", or not valid UTF-8.
std::string program_name(std::optional<std::string_view> argv0, const std::filesystem::path& executable);

// Parses the words after the program name; `program` names the program in usage lines. Help and
// usage errors come back as the report to print and the status to exit with. Prints nothing.
std::expected<Cli, cli::Exit> parse_command_line(std::string_view program, std::span<const std::string_view> words);

}  // namespace kestrova::app
