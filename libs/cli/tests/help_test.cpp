/*
 * Compares whole help pages, character by character, with pages written out here. The commands are
 * built by hand through `option` and `leaf`, so no parser is involved. help_text gets the words
 * that lead to a command and the command itself. The usage line is made from those words, which is
 * why a root named "tool" is shown as "boxes".
 */
#include "kestrova/cli/help.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {
namespace {

// Builds an option whose value name is its long name in ASCII capitals, so "level" gives LEVEL. A
// short name of '\0' means there is none, and an empty `default_text` means no default is shown.
Option option(std::string id, char short_name, std::optional<std::string> default_text, bool required,
              std::string help = {}) {
  std::string value_name;
  for (const char c : id) {
    // The arithmetic yields an int, hence the cast back to char: 'l' is 108, and 108 - 97 + 65 =
    // 76, which is 'L'.
    value_name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return Option{.short_name = short_name,
                .long_name = id,
                .value_name = value_name,
                .default_text = std::move(default_text),
                .required = required,
                .help = std::move(help)};
}

Command leaf(std::string name, std::string about, std::vector<Option> options) {
  return Command{.name = std::move(name), .about = std::move(about), .options = std::move(options), .subcommands = {}};
}

// Each section is aligned on its own longest row. "ship-overseas" has 13 characters, so
// descriptions start 15 after the name begins and "pack" is followed by 11 blanks, while the
// options below keep their own narrower column.
TEST(HelpTextTest, ListsSubcommandsThenTheHelpSubcommandAndFlag) {
  const Command root{.name = "tool",
                     .about = "Moves boxes about",
                     .options = {},
                     .subcommands = {leaf("pack", "Pack a box", {}), leaf("ship-overseas", "Ship a box abroad", {})}};
  const std::string_view path[] = {"boxes"};
  EXPECT_EQ(help_text(path, root),
            "Moves boxes about\n"
            "\n"
            "Usage: boxes [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  pack           Pack a box\n"
            "  ship-overseas  Ship a box abroad\n"
            "  help           Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
}

// Usage spells out a required option and folds the others into [OPTIONS]. The built-in -h alone
// does not bring [OPTIONS] in.
TEST(HelpTextTest, AlignsOptionsAndEndsBareRowsWithoutBlanks) {
  struct Case {
    std::string name;
    Command command;
    std::string text;
  };
  // A row with neither help nor default ends at its value name, without padding. An option without
  // a short name gets four blanks where "-b, " would stand, so the long names line up. An empty
  // description drops its paragraph, and the page opens with the usage line.
  const Case cases[] = {
      {"defaulted", leaf("pack", "Pack a box", {option("level", 'l', "6", false)}),
       "Pack a box\n\nUsage: boxes pack [OPTIONS]\n\nOptions:\n"
       "  -l, --level <LEVEL>  [default: 6]\n"
       "  -h, --help           Print help\n"},
      {"required, no default", leaf("send", "Send a box", {option("to", 't', std::nullopt, true)}),
       "Send a box\n\nUsage: boxes send --to <TO>\n\nOptions:\n"
       "  -t, --to <TO>\n"
       "  -h, --help     Print help\n"},
      {"no options", leaf("status", "Show the boxes", {}),
       "Show the boxes\n\nUsage: boxes status\n\nOptions:\n  -h, --help  Print help\n"},
      {"help text, long-only option, both kinds",
       leaf("weigh", "",
            {option("unit", '\0', "kg", false, "Unit of weight"), option("box", 'b', std::nullopt, true, "Which box")}),
       "Usage: boxes weigh [OPTIONS] --box <BOX>\n\nOptions:\n"
       "      --unit <UNIT>  Unit of weight [default: kg]\n"
       "  -b, --box <BOX>    Which box\n"
       "  -h, --help         Print help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view path[] = {"boxes", c.command.name};
    EXPECT_EQ(help_text(path, c.command), c.text);
  }
}

// A command's own "help" replaces the built-in row instead of appearing beside it. The option here
// is an ordinary one, so it is listed with a value and brings [OPTIONS] into the usage line.
TEST(HelpTextTest, LeavesOutTheBuiltInsACommandDefinesItself) {
  Option help_option = option("help", 'h', std::nullopt, false);
  const Command root{
      .name = "tool", .about = {}, .options = {help_option}, .subcommands = {leaf("help", "Our own help", {})}};
  const std::string_view path[] = {"boxes"};
  EXPECT_EQ(help_text(path, root),
            "Usage: boxes [OPTIONS] [COMMAND]\n\nCommands:\n  help  Our own help\n\nOptions:\n"
            "  -h, --help <HELP>\n");
}

// This page takes no Command: it is the same for any tree apart from the path, to which the
// function adds "help" itself.
TEST(HelpTextTest, DescribesTheHelpSubcommand) {
  const std::string_view path[] = {"boxes"};
  EXPECT_EQ(help_subcommand_help_text(path),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: boxes help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

}  // namespace
}  // namespace kestrova::cli
