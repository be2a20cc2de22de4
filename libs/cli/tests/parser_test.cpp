/*
 * Drives the typed parser from words to result. A tree ties struct members to converters, and
 * parsing gives one of three outcomes: a filled struct in a variant, an empty optional when no
 * words are given, or an Exit that carries text, stream and status. Requests for help take the
 * Exit route too, with status 0. Most tests share the tree made by test_tree, and expected help
 * pages come from the help functions instead of being written out again.
 */
#include "kestrova/cli/parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/cli/converters.hpp"
#include "kestrova/cli/help.hpp"
#include "kestrova/cli/subcommand_tree.hpp"

namespace kestrova::cli {
namespace {

// A tool of three subcommands: one with optional options, one with a required option, one without.
struct Pack {
  // Differs from the option's default text "6", so a parsed 6 shows that the default was converted
  // and stored rather than left over from this initializer.
  std::uint16_t level = 0;
  std::optional<float> ratio;  // No default: absent unless given.
  bool operator==(const Pack&) const = default;
};
struct Send {
  std::string to;
  bool operator==(const Send&) const = default;
};
struct Status {
  // All Status values are equal, but the operator is still needed: a variant can be compared only
  // if each of its alternatives can.
  bool operator==(const Status&) const = default;
};
using Parsed = std::variant<Pack, Send, Status>;

// Builds the tree that most tests use. The default for --level is a parameter so that a test can
// plant one that does not convert. The order of the subcommands matters, since the help test picks
// them by index.
SubcommandTree<Parsed> test_tree(std::string level_default = "6") {
  return {"tool", "Moves boxes about",
          subcommand<Pack>(
              "pack", "Pack a box",
              option(&Pack::level, parse_u16,
                     {.short_name = 'l', .long_name = "level", .value_name = "LEVEL",
                      .default_text = std::move(level_default)}),
              option(&Pack::ratio, parse_f32, {.long_name = "ratio", .value_name = "RATIO"})),
          subcommand<Send>("send", "Send a box",
                           option(&Send::to, parse_text,
                                  {.short_name = 't', .long_name = "to", .value_name = "TO", .required = true})),
          subcommand<Status>("status", "Show the boxes")};
}

// A member takes only its converter's type, or an optional of it.
template <auto Member, auto Convert>
concept Binds = requires { option(Member, Convert, Option{}); };
// These checks run at compile time. A negative one holds only while `option` refuses a mismatch in
// its declaration; if the mismatch surfaced inside the function body, `Binds` would be true and
// the assertion would stop the build.
static_assert(Binds<&Pack::level, &parse_u16>);
static_assert(Binds<&Pack::ratio, &parse_f32>);
static_assert(!Binds<&Pack::level, &parse_f32>);
// An integer converter of another width is refused too, so a value cannot be narrowed silently on
// its way into the member.
static_assert(!Binds<&Pack::level, &parse_i64>);
static_assert(!Binds<&Send::to, &parse_u16>);

// An empty optional means that no subcommand was named, which is a success and not an error.
std::expected<std::optional<Parsed>, Exit> parse_words(const std::vector<std::string_view>& words) {
  // Built on the first call and shared by every later one. It is const, so one parse leaves no
  // option values in it for the next.
  static const SubcommandTree<Parsed> tree = test_tree();
  // Usage lines show the name passed here, "boxes", not the tree's own name "tool".
  return tree.parse("boxes", words);
}

// Brackets keep empty words and blanks visible: the words send, -t and an empty one read
// "[send][-t][]".
std::string describe(const std::vector<std::string_view>& words) {
  std::string text;
  for (const std::string_view word : words) {
    text.append("[").append(word).append("]");
  }
  return text;
}

// One text per alternative, without a default, so that a new alternative must be described here.
struct Describe {
  // The ratio is added only when present, so a level of 6 reads "pack 6", and with a ratio of 0.5
  // it reads "pack 6 0.500000".
  std::string operator()(const Pack& pack) const {
    std::string text = "pack " + std::to_string(pack.level);
    if (pack.ratio) {
      text.append(" ").append(std::to_string(*pack.ratio));
    }
    return text;
  }
  std::string operator()(const Send& send) const { return "send [" + send.to + "]"; }
  std::string operator()(const Status&) const { return "status"; }
};

std::string describe(const std::optional<Parsed>& parsed) { return parsed ? std::visit(Describe{}, *parsed) : "none"; }

// A value may be the next word or be attached to the option, and each form must end in the same
// struct.
TEST(ParserTest, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string_view> words;
    std::optional<Parsed> parsed;
  };
  // Only the first "=" separates, so "--to=a=b" gives "a=b". After a short option one "=" is
  // dropped, which makes "-l=9" the same as "-l9". A negative number has to be attached, as in
  // "--ratio=-0.5", because a separate word that starts with "-" and goes on is read as an option.
  // A "+1" has no such problem.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"pack"}, Pack{6, {}}},
      {{"pack", "--level", "9"}, Pack{9, {}}},
      {{"pack", "--level=9"}, Pack{9, {}}},
      {{"pack", "-l", "9"}, Pack{9, {}}},
      {{"pack", "-l9"}, Pack{9, {}}},
      {{"pack", "-l=9"}, Pack{9, {}}},
      {{"pack", "--ratio=-0.5", "-l", "+1"}, Pack{1, -0.5F}},
      {{"pack", "--ratio", ".5"}, Pack{6, 0.5F}},
      {{"pack", "--"}, Pack{6, {}}},
      {{"send", "-t", ""}, Send{""}},
      {{"send", "-t", "-"}, Send{"-"}},  // A lone "-" is a value, not an option.
      {{"send", "--to=a=b"}, Send{"a=b"}},
      {{"send", "-t=x"}, Send{"x"}},
      {{"send", "-tx y"}, Send{"x y"}},
      {{"send", "--to="}, Send{""}},
      {{"status"}, Status{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const auto got = parse_words(c.words);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Compares optionals, so the empty result for no words goes through the same line as the
    // structs. Two variants are equal only if they hold the same alternative with equal fields.
    EXPECT_EQ(*got, c.parsed) << describe(*got) << " instead of " << describe(c.parsed);
  }
}

// Compares the whole message, so the tip, the usage line and the closing hint are checked along
// with the error itself.
TEST(ParserTest, ReportsUsageErrorsOnStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string_view> words;
    std::string text;
  };
  // Ends each message. The strings below put the usage line of one command in front of it; errors
  // about a missing or unconvertible value use this ending alone, without usage.
  const std::string more = "\nFor more information, try '--help'.\n";
  const std::string top = "\nUsage: boxes [COMMAND]\n" + more;
  const std::string pack = "\nUsage: boxes pack [OPTIONS]\n" + more;
  const std::string send = "\nUsage: boxes send --to <TO>\n" + more;
  const std::string status = "\nUsage: boxes status\n" + more;
  // A word after an option that needs a value is judged as an option first. In "-l --ratio" the
  // second word is known, so the value of -l is missing; in "-l -3" it is unknown, so "-3" itself
  // is reported. "-0.5" is read as a run of short options and fails at its first one, hence '-0'.
  // Such a report holds a whole character, not a byte, as the two-byte row shows. After "--" every
  // word is a plain argument, even a second "--".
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
      // A value converts as soon as it is read, before the words after it are looked at.
      {{"pack", "-l", "x", "--bogus"},
       "error: invalid value 'x' for '--level <LEVEL>': invalid digit found in string\n" + more},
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
    // Status and stream are the same for all rows, whatever the mistake, so they are not part of
    // the table.
    EXPECT_EQ(got.error().status, 2);
    EXPECT_EQ(got.error().stream, Stream::Err);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// Help is delivered as an Exit, like an error, but with status 0 and on standard output. The
// parser stops at the request, so whatever follows it is not examined.
TEST(ParserTest, PrintsTheHelpOfTheCommandAskedAbout) {
  const SubcommandTree<Parsed> typed = test_tree();
  // Refers into `typed`, which therefore has to outlive it.
  const Command& tree = typed.tree();
  const std::string_view top_path[] = {"boxes"};
  const std::string_view pack_path[] = {"boxes", "pack"};
  const std::string_view send_path[] = {"boxes", "send"};
  const std::string top = help_text(top_path, tree);
  // Index 0 is pack and index 1 is send, in the order in which test_tree adds them.
  const std::string pack = help_text(pack_path, tree.subcommands[0]);
  const std::string send = help_text(send_path, tree.subcommands[1]);
  const std::string help = help_subcommand_help_text(top_path);
  struct Case {
    std::vector<std::string_view> words;
    // Refers to one of the strings above, so those must be declared before the table and live as
    // long as it does.
    const std::string& text;
  };
  // In "-hx" the request takes effect at the "h", so the unknown "x" raises no error. Likewise
  // "--bogus" after "--help" goes unreported. "help help" and "help -h" both describe the help
  // subcommand itself, not the top level.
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
    const auto got = typed.parse("boxes", c.words);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 0);
    EXPECT_EQ(got.error().stream, Stream::Out);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// A default is stored as text and converted like a typed value, so a bad one surfaces when its
// subcommand is parsed without that option, not when the tree is built. The message is the one a
// user's own "six" would get.
TEST(ParserTest, ReportsADefaultThatDoesNotConvert) {
  // Needs a tree of its own, because the one behind parse_words is fixed to the default "6".
  const SubcommandTree<Parsed> tree = test_tree("six");
  const std::vector<std::string_view> words = {"pack"};
  const auto got = tree.parse("boxes", words);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "error: invalid value 'six' for '--level <LEVEL>': invalid digit found in string\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace kestrova::cli

namespace kestrova::cli {
namespace {

// A repeated option collects its values where a plain one would refuse a second use. Duplicates
// are kept, and the separate and attached forms go into the same list in the order of the command
// line.
TEST(RepeatedOptionTest, TakesEveryValueInTheOrderGiven) {
  // Has no comparison operator, so the test compares the labels and not the struct.
  struct Ship {
    std::vector<std::string> labels;
  };
  const SubcommandTree<std::variant<Ship>> tree(
      "tool", "Ships boxes",
      subcommand<Ship>("ship", "Ship a box",
                       repeated_option(&Ship::labels, parse_text, {.long_name = "label", .value_name = "LABEL"})));
  struct Case {
    std::vector<std::string_view> words;
    std::vector<std::string> labels;
  };
  // Without the option the list stays empty, and that is no error.
  const Case cases[] = {
      {{"ship"}, {}},
      {{"ship", "--label", "b"}, {"b"}},
      {{"ship", "--label", "b", "--label=a", "--label", "b"}, {"b", "a", "b"}},
  };
  for (const Case& c : cases) {
    // The word count is enough to identify a row here: the three rows have 1, 3 and 6 words.
    SCOPED_TRACE(c.words.size());
    const auto parsed = tree.parse("tool", c.words);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    // The first `*` opens the expected and the second the optional, which is filled because each
    // row names a subcommand.
    EXPECT_EQ(std::get<Ship>(**parsed).labels, c.labels);
  }
}

}  // namespace
}  // namespace kestrova::cli
