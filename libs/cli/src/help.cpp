/*
 * Builds the help and usage texts as plain strings from a command tree and prints nothing itself.
 * The caller passes the path of names, program first, that led to the command. A full help text
 * stacks the about text, the usage line, a table of subcommands and a table of options, and one
 * helper aligns both tables. The predicates on the built-in help names decide what the tables
 * list, and the parser asks the same predicates before it accepts those names, so what is shown
 * and what works stay in step.
 */
#include "kestrova/cli/help.hpp"

#include <algorithm>
#include <cstddef>
#include <ranges>
#include <vector>

#include "kestrova/cli/concat.hpp"

namespace kestrova::cli {
namespace {

constexpr std::string_view INDENT = "  ";
constexpr std::size_t COLUMN_GAP = 2;
constexpr std::string_view HELP_FLAG_TEXT = "Print help";
constexpr std::string_view HELP_ARGUMENT_TEXT = "Print help for the subcommand(s)";

struct Row {
  std::string left;
  std::string right;
};

std::string join_path(std::span<const std::string_view> path) {
  std::string joined;
  for (const std::string_view word : path) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += word;
  }
  return joined;
}

// Two aligned columns; a row without right-hand text ends at its left-hand text.
void append_rows(std::string& text, const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& row : rows) {
    width = std::max(width, row.left.size());
  }
  for (const Row& row : rows) {
    text += INDENT;
    text += row.left;
    if (!row.right.empty()) {
      // Cannot wrap below zero, because the width is the maximum over these same rows. With left
      // texts "run" and "status" the width is 6, so "run" gets 3 + 2 spaces and "status" gets 2.
      text.append(width - row.left.size() + COLUMN_GAP, ' ');
      text += row.right;
    }
    text += '\n';
  }
}

// Pads an option without a short form by four spaces, the length of "-p, ", so that "--host" lines
// up under the long name in "-p, --port". When no row has a short form the padding is dropped. An
// empty value name leaves out the "<...>" part, as the help flag needs.
std::string option_left(bool any_short, char short_name, std::string_view long_name, std::string_view value_name) {
  std::string left;
  if (short_name != '\0') {
    left += '-';
    left += short_name;
    left += ", ";
  } else if (any_short) {
    left += "    ";
  }
  left += "--";
  left += long_name;
  if (!value_name.empty()) {
    left += " <";
    left += value_name;
    left += '>';
  }
  return left;
}

std::vector<Row> option_rows(const Command& command) {
  const bool help_short = has_help_short(command);
  const bool any_short =
      help_short || std::ranges::any_of(command.options, [](const Option& o) { return o.short_name != '\0'; });
  std::vector<Row> rows;
  for (const Option& option : command.options) {
    std::string right = option.help;
    // The default is shown as its raw text, not converted. Help "Port" with default "80" reads
    // "Port [default: 80]"; without help text there is no leading space.
    if (option.default_text) {
      if (!right.empty()) {
        right += ' ';
      }
      right += concat("[default: ", *option.default_text, "]");
    }
    rows.push_back({option_left(any_short, option.short_name, option.long_name, option.value_name), right});
  }
  if (help_short || has_help_long(command)) {
    std::string left;
    // A command may define one of the help names itself, and the row then lists just the name that
    // is left: both forms, the short one alone, or the long one alone.
    if (help_short && has_help_long(command)) {
      left = option_left(any_short, HELP_SHORT, HELP_NAME, "");
    } else if (help_short) {
      // The std::string matters here: adding a char to a bare literal would be pointer arithmetic.
      left = std::string("-") + HELP_SHORT;
    } else {
      left = option_left(any_short, '\0', HELP_NAME, "");
    }
    rows.push_back({left, std::string(HELP_FLAG_TEXT)});
  }
  return rows;
}

}  // namespace

bool has_help_subcommand(const Command& command) {
  return !command.subcommands.empty() &&
         std::ranges::none_of(command.subcommands, [](const Command& c) { return c.name == HELP_NAME; });
}

bool has_help_short(const Command& command) {
  return std::ranges::none_of(command.options, [](const Option& o) { return o.short_name == HELP_SHORT; });
}

bool has_help_long(const Command& command) {
  return std::ranges::none_of(command.options, [](const Option& o) { return o.long_name == HELP_NAME; });
}

std::string option_display(const Option& option) {
  return concat("--", option.long_name, " <", option.value_name, ">");
}

// Required options are spelled out and the optional ones are summed up as "[OPTIONS]", as in
// "Usage: app serve [OPTIONS] --port <PORT>". The built-in help flag does not count: a command
// with no optional option of its own gets no "[OPTIONS]".
std::string usage_line(std::span<const std::string_view> path, const Command& command) {
  std::string line = concat("Usage: ", join_path(path));
  if (std::ranges::any_of(command.options, [](const Option& o) { return !o.required; })) {
    line += " [OPTIONS]";
  }
  for (const Option& option : command.options) {
    if (option.required) {
      line += ' ' + option_display(option);
    }
  }
  if (!command.subcommands.empty()) {
    line += " [COMMAND]";
  }
  return line;
}

std::string help_text(std::span<const std::string_view> path, const Command& command) {
  std::string text;
  if (!command.about.empty()) {
    text += concat(command.about, "\n\n");
  }
  text += concat(usage_line(path, command), "\n");
  if (!command.subcommands.empty()) {
    std::vector<Row> rows;
    for (const Command& subcommand : command.subcommands) {
      rows.push_back({subcommand.name, subcommand.about});
    }
    if (has_help_subcommand(command)) {
      rows.push_back({std::string(HELP_NAME), std::string(HELP_SUBCOMMAND_ABOUT)});
    }
    text += "\nCommands:\n";
    append_rows(text, rows);
  }
  const std::vector<Row> options = option_rows(command);
  if (!options.empty()) {
    text += "\nOptions:\n";
    append_rows(text, options);
  }
  return text;
}

std::string help_subcommand_usage_line(std::span<const std::string_view> parent_path) {
  return concat("Usage: ", join_path(parent_path), " ", HELP_NAME, " [COMMAND]...");
}

// The path must end at the parent command, since the usage line adds the help name itself.
std::string help_subcommand_help_text(std::span<const std::string_view> parent_path) {
  std::string text = concat(HELP_SUBCOMMAND_ABOUT, "\n\n", help_subcommand_usage_line(parent_path), "\n");
  text += "\nArguments:\n";
  append_rows(text, {{"[COMMAND]...", std::string(HELP_ARGUMENT_TEXT)}});
  return text;
}

}  // namespace kestrova::cli
