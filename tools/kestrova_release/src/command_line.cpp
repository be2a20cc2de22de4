/*
 * Turns the words typed after the program name into one filled command struct, or into the report
 * to print and the status to exit with. Converters check one option's text at a time, and a table
 * built once ties each option to its converter and to the struct member it fills. Flags and
 * operands are first respelled as ordinary options, then the table parses the words, and rules
 * that span several options are checked last, on the finished struct. Errors travel back as
 * returned values, so the caller decides what to print. The usage reports for those last rules
 * look their command up in the same table.
 */
#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/cli/converters.hpp"
#include "flags_and_operands.hpp"
#include "kestrova/cli/help.hpp"
#include "kestrova/cli/subcommand_tree.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "kestrova/system_crypto/system_crypto.hpp"
#include "release_tool.hpp"

namespace kestrova::release_tool {
namespace {

// A year and a day: a feed is meant to be signed again long before, and one signed for longer would
// let a replayed copy bring back what it offered for as long.
constexpr std::int64_t MAX_DAYS = 366;

// Checks the text as it was typed and copies it into a string once it has passed, so the struct
// owns its version and does not point into the argument words. The checker's own message becomes
// the option's error.
std::expected<std::string, std::string> parse_version(std::string_view text) {
  if (auto version = check_release_version(text); !version) {
    return std::unexpected(std::move(version.error()));
  }
  return std::string(text);
}

// Two checks in a row: the general text converter yields an owned string, then the release address
// rule is applied to that string. Either failure ends the conversion with its own message, so a
// Record or Patch that comes out of parsing holds an address that passed both.
std::expected<std::string, std::string> parse_url(std::string_view text) {
  auto url = cli::parse_text(text);
  if (!url) {
    return url;
  }
  if (auto allowed = check_release_url(*url, &system_crypto::loaded_crypto); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return url;
}

// Has the key checked while the command line is being read, so a mistyped key is reported against
// its option before any record or feed is opened. The text itself is kept, not a decoded form.
std::expected<std::string, std::string> parse_public_key(std::string_view text) {
  if (auto key = check_public_key(text, &system_crypto::loaded_crypto); !key) {
    return std::unexpected(std::move(key.error()));
  }
  return std::string(text);
}

// Reads the number as a signed one and then refuses negatives, so the largest sequence that can be
// given is that of a signed 64-bit integer, although the member is unsigned.
std::expected<std::uint64_t, std::string> parse_sequence(std::string_view text) {
  const auto number = cli::parse_i64(text);
  if (!number) {
    return std::unexpected(number.error());
  }
  if (*number < 0) {
    return std::unexpected(std::to_string(*number) + " is not a non-negative integer");
  }
  // The sign has to be ruled out before this cast: -1 would otherwise become 18446744073709551615,
  // a sequence above any that can be typed.
  return static_cast<std::uint64_t>(*number);
}

// A rollout's length: a non-negative decimal number of days ("0", "2.5"), at most MAX_DAYS.
std::expected<double, std::string> parse_rollout_days(std::string_view text) {
  double days = 0;
  // std::from_chars ignores the locale, so the decimal separator is a point on every system. The
  // fixed format leaves exponents out: for "1e2" it stops at the "e", and the test of the end
  // pointer below then refuses the text.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days, std::chars_format::fixed);
  // The end pointer must reach the end of the text, or "2.5d" would pass as 2.5. The finite test
  // is needed as well as the range, because from_chars also reads "nan", and a NaN is neither
  // below 0 nor above the maximum, so both comparisons would let it through. Both bounds are
  // allowed: 0 and 366 pass, 366.5 does not.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(days) || days < 0 ||
      days > static_cast<double>(MAX_DAYS)) {
    return std::unexpected("expected a number of days from 0 to " + std::to_string(MAX_DAYS));
  }
  return days;
}

// Gives one message for whatever the time parser refuses, naming the expected form instead of the
// particular fault.
std::expected<std::chrono::sys_seconds, std::string> parse_time(std::string_view text) {
  const auto time = self_update::parse_utc_time(text);
  if (!time) {
    return std::unexpected("expected a time of the form YYYY-MM-DDTHH:MM:SSZ (UTC)");
  }
  return *time;
}

// Accepts whole days from 1 to MAX_DAYS, both included: "366" passes and "367" gives "367 is not
// in 1..=366". Zero is refused here, unlike for a rollout, since a feed signed for no days would
// expire at once.
std::expected<std::chrono::days, std::string> parse_days(std::string_view text) {
  const auto days = cli::parse_i64(text);
  if (!days) {
    return std::unexpected(days.error());
  }
  if (*days < 1 || *days > MAX_DAYS) {
    return std::unexpected(std::to_string(*days) + " is not in 1..=" + std::to_string(MAX_DAYS));
  }
  // The range check comes first, so the count fits std::chrono::days whatever integer type the
  // library stores it in.
  return std::chrono::days(*days);
}

// One row per command, in the order of ToolCommand: its name, its about text, and each option with
// the member of the command's struct that its converted text fills. Flags have no value name.
const cli::SubcommandTree<ToolCommand>& commands() {
  // Built on the first call and kept until the program ends, so references and names taken from it
  // stay valid for the callers below. An option without a value_name is treated as a flag:
  // "--mandatory" is respelled "--mandatory=", and parse_flag turns the empty text into true.
  // Giving such a row a value_name would make the next word its value.
  static const cli::SubcommandTree<ToolCommand> tree(
      std::string(PROGRAM),
      "Signs and checks what a release of kestrova-voicebot is published with: keys, update records, release feeds",
      cli::subcommand<Keygen>(
          "keygen", "Write a new signing key, readable by its owner only, and print its public key",
          cli::option(&Keygen::out, cli::parse_text,
                      {.long_name = "out", .value_name = "KEY_FILE", .required = true,
                       .help = "Where to write the private key; an existing file is never replaced"})),
      cli::subcommand<Record>(
          "record", "Print the signed update record of a release file",
          cli::option(&Record::key, cli::parse_text,
                      {.long_name = "key", .value_name = "KEY_FILE", .required = true,
                       .help = "The private key written by keygen"}),
          cli::option(&Record::version, parse_version,
                      {.long_name = "version", .value_name = "VERSION", .required = true,
                       .help = "The release's version: decimal numbers joined by single dots"}),
          cli::option(&Record::url, parse_url,
                      {.long_name = "url", .value_name = "URL", .required = true,
                       .help = "Where the updater downloads it: https://, or http:// to 127.0.0.1 or localhost"}),
          cli::option(&Record::mandatory, cli::parse_flag,
                      {.long_name = "mandatory", .help = "Mark the release as mandatory"}),
          cli::option(&Record::rollout_days, parse_rollout_days,
                      {.long_name = "rollout-days", .value_name = "DAYS",
                       .help = "Stage the release: each install takes it on its own day of this many (0: all at "
                               "once from the start)"}),
          cli::option(&Record::rollout_start, parse_time,
                      {.long_name = "rollout-start", .value_name = "TIME",
                       .help = "When the staged rollout begins, YYYY-MM-DDTHH:MM:SSZ (default: now); needs "
                               "--rollout-days"}),
          cli::option(&Record::no_version_check, cli::parse_flag,
                      {.long_name = "no-version-check",
                       .help = "Sign a file of another program, whose embedded version is not --version"}),
          cli::option(&Record::out, cli::parse_text,
                      {.long_name = "out", .value_name = "FILE",
                       .help = "Write the record to FILE (replaced in one step) instead of standard output"}),
          cli::option(&Record::release_file, cli::parse_text,
                      {.long_name = "release-file", .value_name = "RELEASE_FILE", .required = true,
                       .help = "The release file; may also be given as the last word"}),
          cli::repeated_option(&Record::patches, cli::parse_text,
                               {.long_name = "patch", .value_name = "ENTRY_FILE",
                                .help = "A patch entry that patch printed; may be given again"})),
      cli::subcommand<Patch>(
          "patch", "Write the patch from an earlier release to a new one, and print its entry for record",
          cli::option(&Patch::from, cli::parse_text,
                      {.long_name = "from", .value_name = "OLD_RELEASE", .required = true,
                       .help = "The earlier release, as installs have it"}),
          cli::option(&Patch::url, parse_url,
                      {.long_name = "url", .value_name = "PATCH_URL", .required = true,
                       .help = "Where the updater downloads the patch: https://, or http:// to 127.0.0.1 or localhost"}),
          cli::option(&Patch::out, cli::parse_text,
                      {.long_name = "out", .value_name = "PATCH_FILE", .required = true,
                       .help = "Where to write the patch"}),
          cli::option(&Patch::release_file, cli::parse_text,
                      {.long_name = "release-file", .value_name = "NEW_RELEASE", .required = true,
                       .help = "The new release; may also be given as the last word"})),
      cli::subcommand<Feed>(
          "feed", "Print the signed release feed that offers a record, or no release",
          cli::option(&Feed::key, cli::parse_text,
                      {.long_name = "key", .value_name = "KEY_FILE", .required = true,
                       .help = "The private key written by keygen, whose public key the updater is built with"}),
          cli::option(&Feed::expires_in, parse_days,
                      {.long_name = "expires-in", .value_name = "DAYS", .default_text = "7",
                       .help = "Days until the feed expires and must be signed again (at most 366)"}),
          cli::option(&Feed::sequence, parse_sequence,
                      {.long_name = "sequence", .value_name = "N",
                       .help = "The feed's sequence (default: the signing time in seconds since 1970); a running "
                               "program refuses a feed lower than one it took"}),
          cli::option(&Feed::none, cli::parse_flag, {.long_name = "none", .help = "Offer no release"}),
          cli::option(&Feed::out, cli::parse_text,
                      {.long_name = "out", .value_name = "FILE",
                       .help = "Write the feed to FILE (replaced in one step) instead of standard output"}),
          cli::option(&Feed::record_file, cli::parse_text,
                      {.long_name = "record-file", .value_name = "RECORD_FILE",
                       .help = "The record that record printed, '-' for standard input; may also be given as the "
                               "last word"})),
      cli::subcommand<Verify>(
          "verify", "Check a release file against its record, or a release feed, as the updater does",
          cli::option(&Verify::public_key, parse_public_key,
                      {.long_name = "public-key", .value_name = "HEX", .required = true,
                       .help = "The public key the updater is built with, 64 hex digits"}),
          cli::option(&Verify::record, cli::parse_text,
                      {.long_name = "record", .value_name = "RECORD_FILE",
                       .help = "The release's update record; the release file is the last word"}),
          cli::option(&Verify::feed, cli::parse_text,
                      {.long_name = "feed", .value_name = "FEED_FILE", .help = "A release feed, checked on its own"}),
          cli::option(&Verify::release_file, cli::parse_text,
                      {.long_name = "release-file", .value_name = "RELEASE_FILE",
                       .help = "The release file; may also be given as the last word"}),
          cli::option(&Verify::patch, cli::parse_text,
                      {.long_name = "patch", .value_name = "PATCH_FILE",
                       .help = "A patch of the record, checked by what it makes from '--from'"}),
          cli::option(&Verify::from, cli::parse_text,
                      {.long_name = "from", .value_name = "OLD_RELEASE",
                       .help = "The earlier release the patch starts from"})),
      cli::subcommand<Pubkey>(
          "pubkey", "Print the public key of a private key file",
          cli::option(&Pubkey::key, cli::parse_text,
                      {.long_name = "key", .value_name = "KEY_FILE", .required = true,
                       .help = "The private key written by keygen"})),
      cli::subcommand<Inspect>(
          "inspect", "Print a release file's embedded version, system, size and SHA-256",
          cli::option(&Inspect::file, cli::parse_text,
                      {.long_name = "file", .value_name = "FILE", .required = true,
                       .help = "The release file; may also be given as the last word"})));
  return tree;
}

// The commands whose last words are operands, and the option each operand fills.
const std::array<cli::Operands, 5> OPERANDS = {{
    {"record", {"release-file"}},
    {"patch", {"release-file"}},
    {"feed", {"record-file"}},
    {"verify", {"release-file"}},
    {"inspect", {"file"}},
}};

// The usage error of the command `name`, for a rule across its options.
cli::Exit usage_error(std::string_view name, std::string_view message) {
  // `name` must be the name of a command in the tree, because the search result is used without a
  // test for "not found". Renaming a command in the table therefore means changing the literals in
  // check_combination and the rows of OPERANDS too.
  const cli::Command& root = commands().tree();
  const auto command = std::ranges::find(root.subcommands, name, &cli::Command::name);
  const std::array<std::string_view, 2> path = {PROGRAM, command->name};
  return cli::usage_error(path, *command, message);
}

// What the tree cannot say: which options exclude or need each other.
std::expected<void, cli::Exit> check_combination(const ToolCommand& command) {
  // Tests whether the option was given, not its value: "--rollout-days 0" with a start time
  // passes, since an optional holding 0 still counts as set.
  if (const auto* record = std::get_if<Record>(&command); record && record->rollout_start && !record->rollout_days) {
    return std::unexpected(usage_error("record", "'--rollout-start' needs '--rollout-days'"));
  }
  // The two tests together leave exactly one of `none` and `record_file` set, which is what the
  // Feed struct promises to the code that runs it.
  if (const auto* feed = std::get_if<Feed>(&command)) {
    if (feed->none && feed->record_file) {
      return std::unexpected(usage_error("feed", "'--none' cannot be used with a record file"));
    }
    if (!feed->none && !feed->record_file) {
      return std::unexpected(usage_error("feed", "a record file, '-' for standard input, or '--none' is required"));
    }
  }
  // The order of these tests matters, as later ones build on earlier ones. After the first two,
  // exactly one of `record` and `feed` is set; after the third, `patch` stands for `from` as well.
  if (const auto* verify = std::get_if<Verify>(&command)) {
    if (verify->record && verify->feed) {
      return std::unexpected(usage_error("verify", "'--record' and '--feed' cannot be used together"));
    }
    if (!verify->record && !verify->feed) {
      return std::unexpected(usage_error("verify", "'--record' with a release file, or '--feed', is required"));
    }
    if (verify->patch.has_value() != verify->from.has_value()) {
      return std::unexpected(usage_error("verify", "'--patch' and '--from' go together"));
    }
    // With the exclusion above, this also turns away a patch given together with a feed, so the
    // tests below need not consider that pair.
    if (verify->patch && !verify->record) {
      return std::unexpected(usage_error("verify", "'--patch' needs the '--record' it belongs to"));
    }
    if (verify->patch && verify->release_file) {
      return std::unexpected(usage_error("verify", "'--patch' makes the release file: give none"));
    }
    // A patch takes the place of the release file here: "--record r --patch p --from old" is
    // complete without one, while "--record r" alone is refused.
    if (verify->record && !verify->release_file && !verify->patch) {
      return std::unexpected(usage_error("verify", "'--record' needs the release file it describes"));
    }
    if (verify->feed && verify->release_file) {
      return std::unexpected(usage_error("verify", "a release file goes with '--record', not with '--feed'"));
    }
  }
  // Commands without rules across options, such as keygen or inspect, match none of the branches
  // and arrive here as valid.
  return {};
}

}  // namespace

std::expected<ToolCommand, cli::Exit> parse_command_line(std::span<const std::string_view> words) {
  const cli::Command& root = commands().tree();
  // Must run before the parser, which reads only options that carry a value. For example, "feed -
  // --key k" becomes "feed --record-file=- --key k", and "record --key k -- -odd.bin" becomes
  // "record --key k --release-file=-odd.bin".
  const std::vector<std::string> spelled = cli::spell_flags_and_operands(root, words, OPERANDS);
  // These views point into the strings of `spelled`, which must stay alive and unchanged while the
  // parser reads them.
  const std::vector<std::string_view> spelled_words(spelled.begin(), spelled.end());
  auto command = commands().parse(PROGRAM, spelled_words);
  if (!command) {
    return std::unexpected(std::move(command.error()));
  }
  // Parsing can succeed and still hold no command, when the words name none. This has to be tested
  // before the double dereference below, which needs a command to be there.
  if (!*command) {
    const std::array<std::string_view, 1> path = {PROGRAM};
    return std::unexpected(cli::usage_error(path, root, "a command is required"));
  }
  // Runs on the converted struct, so a fault in a single option is reported before a wrong
  // combination of options.
  if (auto combination = check_combination(**command); !combination) {
    return std::unexpected(std::move(combination.error()));
  }
  return std::move(**command);
}

}  // namespace kestrova::release_tool
