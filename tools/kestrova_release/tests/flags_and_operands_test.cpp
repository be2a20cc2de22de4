/*
 * Checks the step that rewrites flags and operands into plain options before the subcommand parser
 * sees them. One small tool, built by tree, serves all tests: spelled shows the rewritten words
 * alone, and parse_words passes them on to the parser. The tests look at the rewriting first, then
 * at the values that reach the struct, and then at errors, help and usage_error, whose texts must
 * keep the parser's form.
 */
#include "flags_and_operands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/cli/converters.hpp"
#include "kestrova/cli/subcommand_tree.hpp"

namespace kestrova::cli {
namespace {

// A tool whose "copy" takes a flag and two operands, and whose "show" takes neither.
struct Copy {
  std::string mode;
  bool force = false;
  // Optional, so that an operand left out differs from one given as an empty text.
  std::optional<std::string> from;
  std::optional<std::string> to;
  // Lets a test compare all fields at once, so a value that lands in the wrong field fails.
  bool operator==(const Copy&) const = default;
};
struct Show {
  std::string what;
  bool operator==(const Show&) const = default;
};
using Parsed = std::variant<Copy, Show>;

// Built once, on first use, and kept until the program ends, so the returned reference stays valid
// for every caller.
const SubcommandTree<Parsed>& tree() {
  static const SubcommandTree<Parsed> tree(
      "tool", "Copies things",
      subcommand<Copy>("copy", "Copy a thing",
                       option(&Copy::mode, parse_text,
                              {.short_name = 'm', .long_name = "mode", .value_name = "MODE", .default_text = "plain"}),
                       option(&Copy::force, parse_flag, {.short_name = 'f', .long_name = "force"}),
                       option(&Copy::from, parse_text, {.long_name = "from", .value_name = "FROM"}),
                       option(&Copy::to, parse_text, {.long_name = "to", .value_name = "TO"})),
      subcommand<Show>(
          "show", "Show a thing",
          option(&Show::what, parse_text, {.long_name = "what", .value_name = "WHAT", .default_text = "all"})));
  return tree;
}

// The order decides where operands go: the first fills --from, the second --to. The show command
// has no entry, so its words must pass through unchanged.
const std::vector<Operands> OPERANDS = {{"copy", {"from", "to"}}};

std::vector<std::string> spelled(const std::vector<std::string_view>& words) {
  return spell_flags_and_operands(tree().tree(), words, OPERANDS);
}

std::expected<std::optional<Parsed>, Exit> parse_words(const std::vector<std::string_view>& words) {
  const std::vector<std::string> rewritten = spelled(words);
  // The views point into rewritten, which must therefore live until parse returns.
  const std::vector<std::string_view> views(rewritten.begin(), rewritten.end());
  return tree().parse("tool", views);
}

TEST(FlagsAndOperandsTest, SpellsFlagsAndOperandsAsOptions) {
  struct Case {
    std::vector<std::string_view> words;
    std::vector<std::string> spelled;
  };
  // An operand becomes one word joined by '=', so a leading dash or a second '=' cannot be
  // misread: "-x" turns into "--from=-x". A flag gets an empty value for the same reason: without
  // the '=', the parser would take "a" in "--force a" as its value. Unknown commands and help
  // requests are left alone for the parser to handle.
  const Case cases[] = {
      {{"copy", "a", "b"}, {"copy", "--from=a", "--to=b"}},
      {{"copy", "--force", "a"}, {"copy", "--force=", "--from=a"}},  // A flag takes no value from the next word.
      {{"copy", "-f", "a"}, {"copy", "-f=", "--from=a"}},
      {{"copy", "--mode", "a", "b"}, {"copy", "--mode", "a", "--from=b"}},  // An option's value is no operand.
      {{"copy", "-m", "a", "b"}, {"copy", "-m", "a", "--from=b"}},
      {{"copy", "--mode=a", "b"}, {"copy", "--mode=a", "--from=b"}},
      {{"copy", "-ma", "b"}, {"copy", "-ma", "--from=b"}},
      {{"copy", "-", "b=c"}, {"copy", "--from=-", "--to=b=c"}},                  // "-" is an operand; '=' stays in it.
      {{"copy", "--", "-x", "--force"}, {"copy", "--from=-x", "--to=--force"}},  // After "--", only operands.
      {{"copy", "a", "b", "c"}, {"copy", "--from=a", "--to=b", "c"}},            // One too many: left for the parser.
      {{"copy", "--mode", "--force"}, {"copy", "--mode", "--force="}},
      {{"copy", "--mode", "--"}, {"copy", "--mode", "--"}},  // The parser reports the missing value.
      {{"copy", "--force=yes"}, {"copy", "--force=yes"}},    // Its converter refuses the value.
      {{"show", "--", "x"}, {"show", "--", "x"}},            // No operands: the parser's "--".
      {{"show", "x"}, {"show", "x"}},
      {{"help", "copy"}, {"help", "copy"}},
      {{"cpy", "a"}, {"cpy", "a"}},
      {{"--help"}, {"--help"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(spelled(c.words), c.spelled);
  }
}

TEST(FlagsAndOperandsTest, ValuesLandInTheSubcommandsStruct) {
  struct Case {
    std::vector<std::string_view> words;
    Copy copy;
  };
  // In the second row the flag stands between the operands and must not shift them: "b" still goes
  // to --to.
  const Case cases[] = {
      {{"copy"}, {"plain", false, std::nullopt, std::nullopt}},
      {{"copy", "a", "--force", "b"}, {"plain", true, "a", "b"}},
      {{"copy", "--to", "b", "-m", "deep", "--from=a"}, {"deep", false, "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse_words(c.words);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    ASSERT_TRUE(parsed->has_value());
    // The first dereference opens the expected and the second the optional inside it; both were
    // asserted above.
    EXPECT_EQ(std::get<Copy>(**parsed), c.copy);
  }
}

// Errors arise after the rewriting, yet must still make sense to the user. A third operand is
// passed on as typed, so the message quotes 'c'. An operand and --from in one line collide,
// because "a" has already become "--from=a".
TEST(FlagsAndOperandsTest, TheParserStillReportsWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> words;
    std::string report;
  };
  const std::string hint = "\nFor more information, try '--help'.\n";
  const std::string usage = "\nUsage: tool copy [OPTIONS]\n";
  const Case cases[] = {
      {{"copy", "a", "b", "c"}, "error: unexpected argument 'c' found\n" + usage + hint},
      {{"copy", "--force=yes"}, "error: invalid value 'yes' for '--force <>': the flag takes no value\n" + hint},
      {{"copy", "a", "--from", "b"},
       "error: the argument '--from <FROM>' cannot be used multiple times\n" + usage + hint},
      {{"show", "x"}, "error: unexpected argument 'x' found\n\nUsage: tool show [OPTIONS]\n" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse_words(c.words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, USAGE_ERROR_STATUS);
    EXPECT_EQ(parsed.error().text, c.report);
  }
}

TEST(FlagsAndOperandsTest, HelpShowsAFlagWithoutAValue) {
  // Help comes back as an Exit, so it is read from error().
  const auto help = parse_words({"copy", "--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().text,
            "Copy a thing\n\n"
            "Usage: tool copy [OPTIONS]\n\n"
            "Options:\n"
            "  -m, --mode <MODE>  [default: plain]\n"
            "  -f, --force\n"
            "      --from <FROM>\n"
            "      --to <TO>\n"
            "  -h, --help         Print help\n");
}

TEST(FlagsAndOperandsTest, UsageErrorHasTheParsersForm) {
  const std::vector<std::string_view> path = {"tool", "copy"};
  // The tree lists subcommands in the order they were added, so index 0 is copy and must match the
  // path given.
  const Exit exit = usage_error(path, tree().tree().subcommands[0], "'--from' needs '--to'");
  EXPECT_EQ(exit.status, USAGE_ERROR_STATUS);
  EXPECT_EQ(exit.stream, Stream::Err);
  EXPECT_EQ(exit.text,
            "error: '--from' needs '--to'\n\nUsage: tool copy [OPTIONS]\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace kestrova::cli
