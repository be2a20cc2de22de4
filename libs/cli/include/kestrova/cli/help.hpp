// Help texts and usage lines rendered from a command tree.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kestrova/cli/command.hpp"

namespace kestrova::cli {

// The words of the built-in help subcommand and flag.
inline constexpr std::string_view HELP_NAME = "help";
inline constexpr char HELP_SHORT = 'h';
inline constexpr std::string_view HELP_SUBCOMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";

// Whether `command` gets the built-in "help" subcommand, "-h" and "--help".
bool has_help_subcommand(const Command& command);
bool has_help_short(const Command& command);
bool has_help_long(const Command& command);

// `path` is the program name followed by the names of the subcommands leading to `command`.
// The usage line, beginning with "Usage: " and without a line break.
std::string usage_line(std::span<const std::string_view> path, const Command& command);

// The full help text of `command`, ending with a line break.
std::string help_text(std::span<const std::string_view> path, const Command& command);

// The help text and usage line of the built-in help subcommand of the command at `parent_path`.
std::string help_subcommand_usage_line(std::span<const std::string_view> parent_path);
std::string help_subcommand_help_text(std::span<const std::string_view> parent_path);

// How an option is named in reports: "--long <VALUE_NAME>".
std::string option_display(const Option& option);

}  // namespace kestrova::cli
