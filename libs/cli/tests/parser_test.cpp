#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/converters.hpp"
#include "cli/help.hpp"

namespace kestrova::cli {
namespace {

// A tool of three subcommands: one with optional options, one with a required option, one without.
Command test_tree() {
  return Command{.name = "tool",
                 .about = "Moves boxes about",
                 .options = {},
                 .subcommands = {
                     {.name = "pack",
                      .about = "Pack a box",
                      .options = {{.id = "level",
                                   .short_name = 'l',
                                   .long_name = "level",
                                   .value_name = "LEVEL",
                                   .default_text = "6",
                                   .required = false,
                                   .convert = converter(&parse_u16),
                                   .help = {}},
                                  {.id = "ratio",
                                   .short_name = '\0',
                                   .long_name = "ratio",
                                   .value_name = "RATIO",
                                   .default_text = std::nullopt,
                                   .required = false,
                                   .convert = converter(&parse_f32),
                                   .help = {}}},
                      .subcommands = {}},
                     {.name = "send",
                      .about = "Send a box",
                      .options = {{.id = "to",
                                   .short_name = 't',
                                   .long_name = "to",
                                   .value_name = "TO",
                                   .default_text = std::nullopt,
                                   .required = true,
                                   .convert = converter(&parse_text),
                                   .help = {}}},
                      .subcommands = {}},
                     {.name = "status", .about = "Show the boxes", .options = {}, .subcommands = {}},
                 }};
}

std::expected<Matches, Exit> parse_words(const std::vector<std::string_view>& words) {
  static const Command tree = test_tree();
  return parse(tree, "boxes", words);
}

std::string describe(const std::vector<std::string_view>& words) {
  std::string text;
  for (const std::string_view word : words) {
    text.append("[").append(word).append("]");
  }
  return text;
}

TEST(ParserTest, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string_view> words;
    std::vector<std::string> path;
    std::optional<std::uint16_t> level;
    std::optional<float> ratio;
    std::optional<std::string> to;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, {}},
      {{"pack"}, {"pack"}, 6, {}, {}},
      {{"pack", "--level", "9"}, {"pack"}, 9, {}, {}},
      {{"pack", "--level=9"}, {"pack"}, 9, {}, {}},
      {{"pack", "-l", "9"}, {"pack"}, 9, {}, {}},
      {{"pack", "-l9"}, {"pack"}, 9, {}, {}},
      {{"pack", "-l=9"}, {"pack"}, 9, {}, {}},
      {{"pack", "--ratio=-0.5", "-l", "+1"}, {"pack"}, 1, -0.5F, {}},
      {{"pack", "--ratio", ".5"}, {"pack"}, 6, 0.5F, {}},
      {{"pack", "--"}, {"pack"}, 6, {}, {}},
      {{"send", "-t", ""}, {"send"}, {}, {}, ""},
      {{"send", "-t", "-"}, {"send"}, {}, {}, "-"},  // A lone "-" is a value, not an option.
      {{"send", "--to=a=b"}, {"send"}, {}, {}, "a=b"},
      {{"send", "-t=x"}, {"send"}, {}, {}, "x"},
      {{"send", "-tx y"}, {"send"}, {}, {}, "x y"},
      {{"send", "--to="}, {"send"}, {}, {}, ""},
      {{"status"}, {"status"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const auto got = parse_words(c.words);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->subcommand_path, c.path);
    const auto* level = got->value<std::uint16_t>("level");
    EXPECT_EQ(level ? std::optional(*level) : std::nullopt, c.level);
    const auto* ratio = got->value<float>("ratio");
    EXPECT_EQ(ratio ? std::optional(*ratio) : std::nullopt, c.ratio);
    const auto* to = got->value<std::string>("to");
    EXPECT_EQ(to ? std::optional(*to) : std::nullopt, c.to);
  }
}

TEST(ParserTest, ReportsUsageErrorsOnStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string_view> words;
    std::string text;
  };
  const std::string more = "\nFor more information, try '--help'.\n";
  const std::string top = "\nUsage: boxes [COMMAND]\n" + more;
  const std::string pack = "\nUsage: boxes pack [OPTIONS]\n" + more;
  const std::string send = "\nUsage: boxes send --to <TO>\n" + more;
  const std::string status = "\nUsage: boxes status\n" + more;
  const Case cases[] = {
      {{"pak"}, "error: unrecognized subcommand 'pak'\n\n  tip: a similar subcommand exists: 'pack'\n" + top},
      {{"hlep"}, "error: unrecognized subcommand 'hlep'\n\n  tip: a similar subcommand exists: 'help'\n" + top},
      {{"crate"}, "error: unrecognized subcommand 'crate'\n" + top},
      {{"-"}, "error: unrecognized subcommand '-'\n" + top},
      // Options follow their subcommand; before it they belong to the top level, which lacks them.
      {{"-l", "9", "pack"}, "error: unexpected argument '-l' found\n" + top},
      {{"--level=9", "pack"}, "error: unexpected argument '--level' found\n" + top},
      {{"--version"}, "error: unexpected argument '--version' found\n" + top},
      {{"-V"}, "error: unexpected argument '-V' found\n" + top},
      {{"--", "pack"}, "error: unexpected argument 'pack' found\n" + top},
      {{"pack", "--levle", "3"},
       "error: unexpected argument '--levle' found\n\n  tip: a similar argument exists: '--level'\n" + pack},
      {{"pack", "--hepl"},
       "error: unexpected argument '--hepl' found\n\n  tip: a similar argument exists: '--help'\n" + pack},
      {{"pack", "-x"}, "error: unexpected argument '-x' found\n" + pack},
      {{"pack", "-\xC3\xA9"}, "error: unexpected argument '-\xC3\xA9' found\n" + pack},
      {{"pack", "-l", "-3"}, "error: unexpected argument '-3' found\n" + pack},
      {{"pack", "--ratio", "-0.5"}, "error: unexpected argument '-0' found\n" + pack},
      {{"pack", "--", "5"}, "error: unexpected argument '5' found\n" + pack},
      {{"pack", "--", "--"}, "error: unexpected argument '--' found\n" + pack},
      {{"pack", "-l", "1", "-l", "2"}, "error: the argument '--level <LEVEL>' cannot be used multiple times\n" + pack},
      {{"pack", "--level=1", "-l2"}, "error: the argument '--level <LEVEL>' cannot be used multiple times\n" + pack},
      {{"pack", "--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected\n" + pack},
      {{"pack", "--level"}, "error: a value is required for '--level <LEVEL>' but none was supplied\n" + more},
      {{"pack", "-l", "--ratio", "1"},
       "error: a value is required for '--level <LEVEL>' but none was supplied\n" + more},
      {{"pack", "-l", "--help"}, "error: a value is required for '--level <LEVEL>' but none was supplied\n" + more},
      {{"pack", "-l", "--"}, "error: a value is required for '--level <LEVEL>' but none was supplied\n" + more},
      {{"pack", "-l", "x"}, "error: invalid value 'x' for '--level <LEVEL>': invalid digit found in string\n" + more},
      {{"pack", "-l="},
       "error: invalid value '' for '--level <LEVEL>': cannot parse integer from empty string\n" + more},
      {{"pack", "--ratio", "1e"}, "error: invalid value '1e' for '--ratio <RATIO>': invalid float literal\n" + more},
      {{"send"}, "error: the following required arguments were not provided:\n  --to <TO>\n" + send},
      {{"send", "-t"}, "error: a value is required for '--to <TO>' but none was supplied\n" + more},
      {{"send", "-t", "\xFF"}, "error: invalid UTF-8 was detected in one or more arguments\n" + send},
      {{"\xC0\xAF"}, "error: invalid UTF-8 was detected in one or more arguments\n" + top},
      {{"status", "extra"}, "error: unexpected argument 'extra' found\n" + status},
      {{"status", "help"}, "error: unexpected argument 'help' found\n" + status},
      {{"status", "--level", "3"}, "error: unexpected argument '--level' found\n" + status},
      {{"help", "pakc"}, "error: unrecognized subcommand 'pakc'\n\n  tip: a similar subcommand exists: 'pack'\n" + top},
      {{"help", "pack", "more"}, "error: unrecognized subcommand 'more'\n" + pack},
      {{"help", "--all"}, "error: unexpected argument '--all' found\n\nUsage: boxes help [COMMAND]...\n" + more},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const auto got = parse_words(c.words);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 2);
    EXPECT_EQ(got.error().stream, Stream::Err);
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(ParserTest, PrintsTheHelpOfTheCommandAskedAbout) {
  const Command tree = test_tree();
  const std::string_view top_path[] = {"boxes"};
  const std::string_view pack_path[] = {"boxes", "pack"};
  const std::string_view send_path[] = {"boxes", "send"};
  const std::string top = help_text(top_path, tree);
  const std::string pack = help_text(pack_path, tree.subcommands[0]);
  const std::string send = help_text(send_path, tree.subcommands[1]);
  const std::string help = help_subcommand_help_text(top_path);
  struct Case {
    std::vector<std::string_view> words;
    const std::string& text;
  };
  const Case cases[] = {
      {{"--help"}, top},
      {{"-h"}, top},
      {{"help"}, top},
      {{"--help", "pack"}, top},  // The first request wins.
      {{"pack", "--help"}, pack},
      {{"pack", "-h"}, pack},
      {{"pack", "-hx"}, pack},
      {{"pack", "-l", "3", "--help", "--bogus"}, pack},
      {{"help", "pack"}, pack},
      {{"send", "--help"}, send},  // Help comes before the check for required options.
      {{"help", "help"}, help},
      {{"help", "-h"}, help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const auto got = parse(tree, "boxes", c.words);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 0);
    EXPECT_EQ(got.error().stream, Stream::Out);
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(ParserTest, ReportsADefaultThatDoesNotConvert) {
  Command tree = test_tree();
  tree.subcommands[0].options[0].default_text = "six";
  const std::vector<std::string_view> words = {"pack"};
  const auto got = parse(tree, "boxes", words);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "error: invalid value 'six' for '--level <LEVEL>': invalid digit found in string\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace kestrova::cli
