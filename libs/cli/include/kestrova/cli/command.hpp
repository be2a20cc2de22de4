// A command tree as data: commands, their subcommands and how their options are written. The parser
// (parser.hpp) walks it; help and usage texts (help.hpp) are rendered from it. Where the values go is
// the caller's business: subcommand_tree.hpp fills each subcommand's own struct.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrova::cli {

// An option that takes exactly one value, given at most once unless it is repeatable. Every field
// has a default, so that a tree can name only what differs.
struct Option {
  char short_name = '\0';                        // '\0' when it has no short form.
  std::string long_name = {};                    // Without the leading "--"; every option has one.
  std::string value_name = {};                   // Shown as "<VALUE_NAME>".
  std::optional<std::string> default_text = {};  // Given as the option's text when it is absent.
  bool required = false;
  std::string help = {};  // May be empty.
  bool repeatable = false;  // May be given again; each value is taken in the order given.
};

// A command: the top-level one or a subcommand. Every command also gets "-h"/"--help", and a
// command with subcommands also gets the "help" subcommand (unless it defines those names itself).
struct Command {
  std::string name = {};
  std::string about = {};
  std::vector<Option> options = {};
  std::vector<Command> subcommands = {};  // In definition order, which is also the order in help.
};

}  // namespace kestrova::cli
