/*
 * Checks how command lines for the release tool become commands or error texts. The tests are
 * tables: each row's words reach parse_command_line through parse, and the result is compared with
 * an expected ToolCommand or with the status and text of an Exit. Accepted lines come first, then
 * refused values and combinations, and last help, which also arrives as an Exit. Error messages
 * are compared in full, so a change of wording in the parser or its converters must be made here
 * too.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "signing_key.hpp"

namespace kestrova::release_tool {
namespace {

using std::chrono::days;
using Words = std::vector<std::string>;

// Ends every usage error. It begins with a line break, so after a message that ends in one it
// leaves a blank line between the two.
const std::string HINT = "\nFor more information, try '--help'.\n";
// Made afresh on each run, because a made-up row of 64 digits may not be a curve point and
// --public-key would refuse it. It is built before main, where value() throws if no key can be
// made, so no test would run at all.
const std::string PUBLIC_KEY = SigningKey::generate().value().public_key_hex();

// Lets the tables hold owning strings while the parser takes views. The views point into words,
// which the caller keeps alive for the whole call.
std::expected<ToolCommand, cli::Exit> parse(const Words& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return parse_command_line(views);
}

// `record` with everything right but the value of `option`.
Words record_with(std::string_view option, std::string value) {
  // This line must parse as it stands. If another word in it were wrong, a row could fail for that
  // word instead of for the value it tests.
  Words words = {"record", "--key", "k", "--version", "0.2.0", "--url", "https://h/k", "app"};
  // Looks for the option and overwrites the word after it: for --version and "abc", "0.2.0"
  // becomes "abc". The bound i + 1 keeps that next word inside the vector. An option that is not
  // in the line changes nothing, so a refusal test for it would fail because the line is accepted.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == option) {
      words[i + 1] = value;
    }
  }
  return words;
}

// Covers the spellings that must give the same kind of command: a value as the next word or after
// '=', and a release file as the last word, as the first one, through --release-file, or after
// "--" when its name starts with a dash.
TEST(CommandLineTest, ReadsEveryCommandInItsForms) {
  struct Case {
    Words words;
    ToolCommand command;
  };
  // Rows also pin the values of options that are left out: feed without --expires-in expects 7
  // days, and record without --mandatory expects false. The rows with 366 days, sequence 0 and
  // rollout days 0.0 sit on the edge of what is accepted, and 0 must stay distinct from an option
  // not given. Repeated --patch options must keep their order, even with the release file between
  // them.
  const Case cases[] = {
      {{"keygen", "--out", "release.key"}, Keygen{"release.key"}},
      {{"keygen", "--out=release.key"}, Keygen{"release.key"}},
      {{"record", "--key", "k", "--version", "0.2.0", "--url", "https://h/app", "--mandatory", "app"},
       Record{"k", "0.2.0", "https://h/app", true, "app"}},
      {{"record", "app", "--key", "k", "--version", "12", "--url", "http://127.0.0.1:8080/app"},
       Record{"k", "12", "http://127.0.0.1:8080/app", false, "app"}},
      {{"record", "--key", "k", "--version", "1.10.0", "--url", "http://localhost/app", "--release-file", "app"},
       Record{"k", "1.10.0", "http://localhost/app", false, "app"}},
      {{"record", "--key", "k", "--version", "0", "--url", "https://h/-app", "--", "-app"},
       Record{"k", "0", "https://h/-app", false, "-app"}},
      {{"record", "--key", "k", "--version", "0.3.0", "--url", "https://h/app", "--rollout-days", "2.5",
        "--rollout-start", "2030-01-02T03:04:05Z", "app"},
       Record{.key = "k", .version = "0.3.0", .url = "https://h/app", .release_file = "app", .rollout_days = 2.5,
              .rollout_start = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + std::chrono::hours(3) +
                               std::chrono::minutes(4) + std::chrono::seconds(5)}},
      {{"inspect", "app"}, Inspect{.file = "app"}},
      {{"inspect", "--file", "app"}, Inspect{.file = "app"}},
      {{"record", "--key", "k", "--version", "0.3.0", "--url", "https://h/app", "--rollout-days=0", "app"},
       Record{.key = "k", .version = "0.3.0", .url = "https://h/app", .release_file = "app", .rollout_days = 0.0}},
      {{"feed", "--key", "k", "record.json"},
       Feed{.key = "k", .expires_in = days(7), .record_file = "record.json"}},
      {{"feed", "--key", "k", "--expires-in", "30", "--sequence", "0", "-"},
       Feed{.key = "k", .expires_in = days(30), .sequence = 0, .record_file = "-"}},
      {{"feed", "--none", "--key", "k", "--expires-in=366", "--sequence=1893553445"},
       Feed{.key = "k", .expires_in = days(366), .sequence = 1893553445, .none = true}},
      {{"verify", "--public-key", PUBLIC_KEY, "--record", "record.json", "app"},
       Verify{PUBLIC_KEY, "record.json", std::nullopt, "app"}},
      {{"verify", "--feed", "feed.json", "--public-key", PUBLIC_KEY},
       Verify{PUBLIC_KEY, std::nullopt, "feed.json", {}}},
      {{"record", "--key", "k", "--version", "0.3.0", "--url", "https://h/app", "--patch", "from-0.1.json", "app",
        "--patch=from-0.2.json"},
       Record{.key = "k", .version = "0.3.0", .url = "https://h/app", .release_file = "app",
              .patches = {"from-0.1.json", "from-0.2.json"}}},
      {{"patch", "--from", "old", "--url", "https://h/p", "--out", "p.zst", "new"},
       Patch{.from = "old", .url = "https://h/p", .out = "p.zst", .release_file = "new"}},
      {{"verify", "--public-key", PUBLIC_KEY, "--record", "record.json", "--patch", "p.zst", "--from", "old"},
       Verify{.public_key = PUBLIC_KEY, .record = "record.json", .feed = std::nullopt, .release_file = std::nullopt,
              .patch = "p.zst", .from = "old"}},
      {{"pubkey", "--key", "k"}, Pubkey{"k"}},
  };
  for (const Case& c : cases) {
    // Prints the row's words with any failure below, since every row fails at the same source
    // line.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse(c.words);
    // Stops before the dereference below, which is undefined when parsing failed, and shows the
    // parser's own message.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_TRUE(*parsed == c.command);
  }
}

// What the updater would refuse or never offer is a usage error, before any file is read.
TEST(CommandLineTest, RefusesVersionsAndAddressesTheUpdaterWouldNotTake) {
  struct Case {
    std::string option, value, reason;
  };
  // The two reasons are shared by the rows, so each row states only which rule its value breaks.
  const std::string not_a_version = "expected decimal numbers joined by single dots, such as 0.2.0";
  const std::string not_allowed =
      "the updater fetches only https:// addresses, and plain http:// ones from 127.0.0.1 or localhost";
  // The version rows try an empty text, letters, spaces at either end, and an empty part before,
  // between or after dots. The address rows show that the host must match as a whole:
  // 127.0.0.1.evil.example starts with an allowed host but is another one. The scheme must be
  // lowercase, and the IPv6 loopback address is not among the allowed hosts.
  const Case cases[] = {
      {"--version", "", not_a_version},
      {"--version", "abc", not_a_version},
      {"--version", "v0.2.0", not_a_version},
      {"--version", " 0.3.0", not_a_version},
      {"--version", "0.3.0 ", not_a_version},
      {"--version", "1..2", not_a_version},
      {"--version", "1.", not_a_version},
      {"--version", ".1", not_a_version},
      {"--version", "+1.2", not_a_version},
      {"--url", "ftp://x", not_allowed},
      {"--url", "http://evil.example/k", not_allowed},
      {"--url", "HTTPS://releases.example/k", not_allowed},
      {"--url", "http://127.0.0.1.evil.example/k", not_allowed},
      {"--url", "http://localhost.example/k", not_allowed},
      {"--url", "http://[::1]/k", not_allowed},
      {"--url", "", not_allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    // Only one value differs from a line that parses, so the refusal comes from that value.
    const auto parsed = parse(record_with(c.option, c.value));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, cli::USAGE_ERROR_STATUS);
    EXPECT_EQ(parsed.error().stream, cli::Stream::Err);
    // Messages name an option together with its value name. The table holds only --url and
    // --version; a row for another option would need its own display text here.
    const std::string display = c.option == "--url" ? "--url <URL>" : "--version <VERSION>";
    // For --version and "1." the first line reads: error: invalid value '1.' for '--version
    // <VERSION>': expected decimal numbers joined by single dots, such as 0.2.0. A blank line and
    // the hint follow.
    EXPECT_EQ(parsed.error().text,
              "error: invalid value '" + c.value + "' for '" + display + "': " + c.reason + "\n" + HINT);
  }
}

// Covers rules between options, where each value is acceptable alone but the combination is not.
// These errors also show the usage line of the command concerned, or that of the whole tool when
// no command was given. The last row is the exception: a refused patch address, reported without a
// usage line.
TEST(CommandLineTest, ReportsOptionsThatExcludeOrNeedEachOther) {
  struct Case {
    Words words;
    // An empty usage marks a row whose error has no usage line, and selects the shorter expected
    // text in the loop.
    std::string message, usage;
  };
  const std::string feed_usage = "Usage: kestrova-release feed [OPTIONS] --key <KEY_FILE>";
  const std::string verify_usage = "Usage: kestrova-release verify [OPTIONS] --public-key <HEX>";
  // The verify rows cover both modes. A record needs either a release file or the pair --patch and
  // --from, but not both, since the patch produces the file. A feed takes neither a release file
  // nor a patch.
  const Case cases[] = {
      {{}, "a command is required", "Usage: kestrova-release [COMMAND]"},
      {{"feed", "--key", "k"}, "a record file, '-' for standard input, or '--none' is required", feed_usage},
      {{"feed", "--key", "k", "--none", "-"}, "'--none' cannot be used with a record file", feed_usage},
      {{"record", "--key", "k", "--version", "1", "--url", "https://h/a", "--rollout-start", "2030-01-02T03:04:05Z",
        "a"},
       "'--rollout-start' needs '--rollout-days'",
       "Usage: kestrova-release record [OPTIONS] --key <KEY_FILE> --version <VERSION> --url <URL> --release-file "
       "<RELEASE_FILE>"},
      {{"verify", "--public-key", PUBLIC_KEY},
       "'--record' with a release file, or '--feed', is required",
       verify_usage},
      {{"verify", "--public-key", PUBLIC_KEY, "--record", "r", "--feed", "f", "app"},
       "'--record' and '--feed' cannot be used together",
       verify_usage},
      {{"verify", "--public-key", PUBLIC_KEY, "--record", "r"},
       "'--record' needs the release file it describes",
       verify_usage},
      {{"verify", "--public-key", PUBLIC_KEY, "--feed", "f", "app"},
       "a release file goes with '--record', not with '--feed'",
       verify_usage},
      {{"verify", "--public-key", PUBLIC_KEY, "--record", "r", "--patch", "p"},
       "'--patch' and '--from' go together",
       verify_usage},
      {{"verify", "--public-key", PUBLIC_KEY, "--feed", "f", "--patch", "p", "--from", "old"},
       "'--patch' needs the '--record' it belongs to",
       verify_usage},
      {{"verify", "--public-key", PUBLIC_KEY, "--record", "r", "--patch", "p", "--from", "old", "app"},
       "'--patch' makes the release file: give none",
       verify_usage},
      {{"patch", "--from", "old", "--url", "http://evil.example/p", "--out", "p", "new"},
       "invalid value 'http://evil.example/p' for '--url <PATCH_URL>': the updater fetches only https:// "
       "addresses, and plain http:// ones from 127.0.0.1 or localhost",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse(c.words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, cli::USAGE_ERROR_STATUS);
    EXPECT_EQ(parsed.error().stream, cli::Stream::Err);
    if (c.usage.empty()) {  // The parser's own report of a value.
      EXPECT_EQ(parsed.error().text, "error: " + c.message + "\n" + HINT);
      continue;
    }
    // The message and the usage line are separated by a blank line, and HINT's leading line break
    // adds another after the usage.
    EXPECT_EQ(parsed.error().text, "error: " + c.message + "\n\n" + c.usage + "\n" + HINT);
  }
}

// Covers the converters of the remaining options. Each row spells out the whole first line, with
// the value quoted as typed and the option's value name.
TEST(CommandLineTest, RefusesBadValuesOfTheOtherOptions) {
  struct Case {
    Words words;
    std::string text;
  };
  // The values 0 and 367 lie just outside both ends of --expires-in, whose upper end, 366, is
  // accepted in the first test. The "nan" row matters because NaN compares false with every bound:
  // a check written as below 0 or above 366 would let it through.
  const Case cases[] = {
      {{"verify", "--public-key", "abcd", "--feed", "f"},
       "error: invalid value 'abcd' for '--public-key <HEX>': expected 64 hexadecimal digits\n"},
      {{"verify", "--public-key", std::string(64, '0'), "--feed", "f"},
       "error: invalid value '" + std::string(64, '0') +
           "' for '--public-key <HEX>': not an Ed25519 public key (not a canonical curve point of large order)\n"},
      {{"feed", "--key", "k", "--expires-in", "0", "-"},
       "error: invalid value '0' for '--expires-in <DAYS>': 0 is not in 1..=366\n"},
      {{"feed", "--key", "k", "--expires-in", "367", "-"},
       "error: invalid value '367' for '--expires-in <DAYS>': 367 is not in 1..=366\n"},
      {{"feed", "--key", "k", "--sequence=-1", "-"},
       "error: invalid value '-1' for '--sequence <N>': -1 is not a non-negative integer\n"},
      {{"feed", "--key", "k", "--none=yes"}, "error: invalid value 'yes' for '--none <>': the flag takes no value\n"},
      {{"record", "--key", "k", "--version", "1", "--url", "https://h/a", "--rollout-days=-1", "a"},
       "error: invalid value '-1' for '--rollout-days <DAYS>': expected a number of days from 0 to 366\n"},
      {{"record", "--key", "k", "--version", "1", "--url", "https://h/a", "--rollout-days", "nan", "a"},
       "error: invalid value 'nan' for '--rollout-days <DAYS>': expected a number of days from 0 to 366\n"},
      {{"record", "--key", "k", "--version", "1", "--url", "https://h/a", "--rollout-days", "1",
        "--rollout-start", "tomorrow", "a"},
       "error: invalid value 'tomorrow' for '--rollout-start <TIME>': expected a time of the form "
       "YYYY-MM-DDTHH:MM:SSZ (UTC)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse(c.words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, cli::USAGE_ERROR_STATUS);
    // Each text ends in its own line break, so adding HINT gives the blank line before the hint.
    EXPECT_EQ(parsed.error().text, c.text + HINT);
  }
}

// A request for help yields no command, so it comes back on the error side of the result;
// HELP_STATUS and the standard output stream tell it from a usage error.
TEST(CommandLineTest, HelpForTheToolAndEveryCommand) {
  // The full help of record, columns included. Adding, renaming or reordering an option of record
  // means changing this text, and a longer option name can shift the description column of every
  // line.
  const std::string record_help =
      "Print the signed update record of a release file\n"
      "\n"
      "Usage: kestrova-release record [OPTIONS] --key <KEY_FILE> --version <VERSION> --url <URL> --release-file "
      "<RELEASE_FILE>\n"
      "\n"
      "Options:\n"
      "      --key <KEY_FILE>               The private key written by keygen\n"
      "      --version <VERSION>            The release's version: decimal numbers joined by single dots\n"
      "      --url <URL>                    Where the updater downloads it: https://, or http:// to 127.0.0.1 or "
      "localhost\n"
      "      --mandatory                    Mark the release as mandatory\n"
      "      --rollout-days <DAYS>          Stage the release: each install takes it on its own day of this many "
      "(0: all at once from the start)\n"
      "      --rollout-start <TIME>         When the staged rollout begins, YYYY-MM-DDTHH:MM:SSZ (default: now); "
      "needs --rollout-days\n"
      "      --no-version-check             Sign a file of another program, whose embedded version is not --version\n"
      "      --out <FILE>                   Write the record to FILE (replaced in one step) instead of standard "
      "output\n"
      "      --release-file <RELEASE_FILE>  The release file; may also be given as the last word\n"
      "      --patch <ENTRY_FILE>           A patch entry that patch printed; may be given again\n"
      "  -h, --help                         Print help\n";
  struct Case {
    Words words;
    std::string first_line;
  };
  // Help is asked for as "help X", "X --help" or "X -h", and a bare "help" must give the same
  // first line as "--help".
  const Case cases[] = {
      {{"--help"},
       "Signs and checks what a release of kestrova-voicebot is published with: keys, update records, "
       "release feeds"},
      {{"help"},
       "Signs and checks what a release of kestrova-voicebot is published with: keys, update records, "
       "release feeds"},
      {{"help", "record"}, "Print the signed update record of a release file"},
      {{"record", "--help"}, "Print the signed update record of a release file"},
      {{"keygen", "--help"}, "Write a new signing key, readable by its owner only, and print its public key"},
      {{"help", "patch"}, "Write the patch from an earlier release to a new one, and print its entry for record"},
      {{"help", "feed"}, "Print the signed release feed that offers a record, or no release"},
      {{"verify", "-h"}, "Check a release file against its record, or a release feed, as the updater does"},
      {{"help", "pubkey"}, "Print the public key of a private key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse(c.words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, cli::HELP_STATUS);
    EXPECT_EQ(parsed.error().stream, cli::Stream::Out);
    // Takes the text up to the first line break. If there is none, find returns npos and substr
    // takes the whole text.
    EXPECT_EQ(parsed.error().text.substr(0, parsed.error().text.find('\n')), c.first_line);
    // The last word matches "help record" and the first one matches "record --help", so both forms
    // are held to the full text.
    if (c.words.back() == "record" || c.words.front() == "record") {
      EXPECT_EQ(parsed.error().text, record_help);
    }
  }
  // error() needs a result without a value; the loop above has already asserted that for this same
  // line.
  const auto top = parse({"--help"});
  for (const std::string_view command : {"keygen", "record", "feed", "verify", "pubkey", "help"}) {
    // The line break and two spaces before the name, and the space after it, match an entry of the
    // command list and not the same word inside a sentence.
    EXPECT_NE(top.error().text.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace kestrova::release_tool
