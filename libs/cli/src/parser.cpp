/*
 * Reads the words once, left to right, and passes option texts to the receiver as it goes instead
 * of collecting them. Each word is classified against the deepest command chosen so far: it names
 * an option, supplies the value of a waiting option, or steps into a subcommand. After the last
 * word, required options are checked and defaults are sent along the same route as typed values.
 * The first help request or error ends the run at once, so a receiver may already hold values from
 * a run that fails.
 */
#include "kestrova/cli/parser.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "kestrova/cli/concat.hpp"
#include "kestrova/cli/converters.hpp"
#include "kestrova/cli/help.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::cli {
namespace {

constexpr std::string_view MORE_INFORMATION = "For more information, try '--help'.\n";
// Names at least this similar (Jaro similarity, 0..1) to a mistyped one are offered in a tip.
constexpr double SIMILARITY_THRESHOLD = 0.7;

// The Jaro similarity of two names: 1 for equal names, 0 for names with no character in common.
double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return 1.0;
  }
  if (a.empty() || b.empty()) {
    return 0.0;
  }
  // Characters match when their positions differ by at most this much: a longest length of 6 gives
  // 2. For a length of 1 nothing is subtracted, since 0 - 1 would wrap around.
  const std::size_t window = std::max(a.size(), b.size()) / 2 - (std::max(a.size(), b.size()) >= 2 ? 1 : 0);
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    // When `a` is much longer than `b`, `from` can lie past the end of `b`; the loop then does not
    // run.
    for (std::size_t j = from; j < to; ++j) {
      // Flagging the character of `b` as used keeps it from matching twice, so repeated letters do
      // not raise the score.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Returns before the formula below, which divides by the number of matches.
  if (matches == 0) {
    return 0.0;
  }
  // Compares the matched characters of both names in order. Both sides have equally many flags, so
  // the inner search finds one before `b` ends. "prot" against "port" has 4 matches and 2 of them
  // out of order, which is 1 transposition: (1 + 1 + 3/4) / 3, about 0.92.
  std::size_t out_of_order = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) {
      continue;
    }
    while (!b_matched[j]) {
      ++j;
    }
    if (a[i] != b[j]) {
      ++out_of_order;
    }
    ++j;
  }
  const auto m = static_cast<double>(matches);
  const double transpositions = static_cast<double>(out_of_order / 2);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - transpositions) / m) / 3.0;
}

// The candidate most similar to `word`, when one is similar enough; the first one wins a tie.
std::optional<std::string_view> most_similar(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> best;
  // Starting from the threshold lets one strict comparison serve as both the lower limit and the
  // tie rule.
  double best_score = SIMILARITY_THRESHOLD;
  for (const std::string_view candidate : candidates) {
    const double score = jaro_similarity(word, candidate);
    if (score > best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

// The first character of `text` (valid UTF-8), with all its bytes.
std::string_view first_character(std::string_view text) {
  std::size_t length = 1;
  // UTF-8 continuation bytes have the top bits 10. Taking them along keeps an error message from
  // quoting half a character.
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) {
    ++length;
  }
  return text.substr(0, length);
}

// A lone "-" is an ordinary word and can be a value. "-5" counts as an option, so a negative
// number has to be attached, as in "--offset=-5".
bool is_option_like(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// One run of the parser over one argument list.
class Run {
 public:
  // Keeps references and pointers to the arguments, so the tree, the words and the receiver must
  // outlive the run. The root is pushed here, which is why there is a current command from the
  // start.
  Run(const Command& root, std::string_view program, std::span<const std::string_view> words, Receiver& receiver)
      : words_(words),
        receiver_(receiver),
        path_{program},
        levels_{Level{&root, std::vector<bool>(root.options.size(), false)}} {}

  std::expected<void, Exit> parse() {
    // The position is a member because the help subcommand reads the remaining words itself.
    for (index_ = 0; index_ < words_.size(); ++index_) {
      if (auto exit = step(words_[index_])) {
        return std::unexpected(std::move(*exit));
      }
    }
    // Tested before the final checks, so an option left without its value is reported ahead of
    // missing required options.
    if (pending_) {
      return std::unexpected(missing_value());
    }
    if (auto exit = finish()) {
      return std::unexpected(std::move(*exit));
    }
    return {};
  }

 private:
  // `given` runs parallel to the command's options: flag i belongs to option i.
  struct Level {
    const Command* command;
    std::vector<bool> given;  // One flag per option of the command.
  };

  // Options are looked up in this command alone. Once a subcommand is entered, its parent's
  // options are unknown to the words that follow.
  const Command& current() const { return *levels_.back().command; }

  Exit help(std::string text) const { return Exit{HELP_STATUS, Stream::Out, std::move(text)}; }

  // A usage error: the message, an optional tip, the usage line unless it is empty, and the hint.
  static Exit report(std::string_view message, std::string_view tip, std::string_view usage) {
    std::string text = concat("error: ", message, "\n");
    if (!tip.empty()) {
      text += concat("\n  tip: ", tip, "\n");
    }
    if (!usage.empty()) {
      text += concat("\n", usage, "\n");
    }
    text += concat("\n", MORE_INFORMATION);
    return Exit{USAGE_ERROR_STATUS, Stream::Err, std::move(text)};
  }

  Exit report_here(std::string_view message, std::string_view tip = {}) const {
    return report(message, tip, usage_line(path_, current()));
  }

  Exit unexpected_argument(std::string_view argument, std::string_view tip = {}) const {
    return report_here(concat("unexpected argument '", argument, "' found"), tip);
  }

  // Needs a waiting option. Its index fits the current command, because a plain word that follows
  // it is taken as its value and cannot switch to a subcommand first.
  Exit missing_value() const {
    const Option& option = current().options[*pending_];
    return report(concat("a value is required for '", option_display(option), "' but none was supplied"), {}, {});
  }

  // Names the long form when the command has it, so "-h=1" is reported against "--help".
  Exit unexpected_help_value(std::string_view value) const {
    const std::string flag =
        has_help_long(current()) ? concat("--", HELP_NAME) : concat("-", std::string(1, HELP_SHORT));
    return report_here(concat("unexpected value '", value, "' for '", flag, "' found; no more were expected"));
  }

  // The order of the tests carries the grammar. Encoding comes first, since cutting out a
  // character and quoting a word rely on valid UTF-8.
  std::optional<Exit> step(std::string_view word) {
    if (!kestrova::text::is_valid_utf8(word)) {
      return report_here(INVALID_UTF8_MESSAGE);
    }
    // A waiting option takes a plain word even if it is also a subcommand's name, or empty: in
    // "--name serve", "serve" is the value.
    if (pending_ && !is_option_like(word)) {
      const std::size_t option = *pending_;
      pending_.reset();
      return take_value(option, word);
    }
    if (word == "--") {
      // "--" does not count as a value, so a waiting option is reported here. This also means that
      // no option is waiting once `escaped_` is set.
      if (pending_) {
        return missing_value();
      }
      if (escaped_) {
        return unexpected_argument(word);
      }
      escaped_ = true;
      return std::nullopt;
    }
    if (escaped_) {
      return unexpected_argument(word);
    }
    // Has to precede the single-dash test, which "--name" would also pass.
    if (word.starts_with("--")) {
      return long_option(word.substr(2));
    }
    if (is_option_like(word)) {
      return short_options(word.substr(1));
    }
    return subcommand(word);
  }

  // `--name` or `--name=value`.
  std::optional<Exit> long_option(std::string_view body) {
    // Splits at the first "=", so "--set=a=b" has the name "set" and the value "a=b". Without one,
    // the name is the whole body.
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const auto& options = current().options;
    // Help is answered on the spot: later words are not read and required options are not checked.
    // If the command defines this name itself, the test fails and the normal lookup finds its
    // option.
    if (name == HELP_NAME && has_help_long(current())) {
      // In "--port --help" the missing value of "--port" is reported and no help is shown.
      if (pending_) {
        return missing_value();
      }
      if (equals != std::string_view::npos) {
        return unexpected_help_value(body.substr(equals + 1));
      }
      return help(help_text(path_, current()));
    }
    // The name must match in full; abbreviations are not accepted. An unknown name is reported
    // even while another option waits for its value, because that wait is checked once the name is
    // known.
    const auto found = std::ranges::find(options, name, &Option::long_name);
    if (found == options.end()) {
      std::vector<std::string_view> candidates;
      for (const Option& option : options) {
        candidates.push_back(option.long_name);
      }
      if (has_help_long(current())) {
        candidates.push_back(HELP_NAME);
      }
      std::string tip;
      if (const auto similar = most_similar(name, candidates)) {
        tip = concat("a similar argument exists: '--", *similar, "'");
      }
      return unexpected_argument(concat("--", name), tip);
    }
    const auto option = static_cast<std::size_t>(found - options.begin());
    if (equals == std::string_view::npos) {
      return start_option(option, std::nullopt);
    }
    // "--name=" attaches an empty text, which is a value and differs from having none.
    return start_option(option, body.substr(equals + 1));
  }

  // `-x`, `-xVALUE` or `-x=VALUE`, where the first characters may be flags.
  std::optional<Exit> short_options(std::string_view cluster) {
    const auto& options = current().options;
    const std::string_view character = first_character(cluster);
    const std::string_view after = cluster.substr(character.size());
    if (character.size() == 1 && character.front() == HELP_SHORT && has_help_short(current())) {
      if (pending_) {
        return missing_value();
      }
      if (after.starts_with('=')) {
        return unexpected_help_value(after.substr(1));
      }
      return help(help_text(path_, current()));
    }
    // A short name is a single char, so a character of several bytes cannot match and goes
    // straight to the error.
    const auto found =
        character.size() == 1 ? std::ranges::find(options, character.front(), &Option::short_name) : options.end();
    if (found == options.end()) {
      return unexpected_argument(concat("-", character));
    }
    const auto option = static_cast<std::size_t>(found - options.begin());
    if (after.empty()) {
      return start_option(option, std::nullopt);
    }
    // One "=" is dropped: "-p80" and "-p=80" both give "80", while "-p==80" gives "=80".
    return start_option(option, after.starts_with('=') ? after.substr(1) : after);
  }

  // A known option has been named, with its value attached or (when `attached` is empty) to follow.
  std::optional<Exit> start_option(std::size_t option, std::optional<std::string_view> attached) {
    // Long and short options both arrive here, so this catches an option named while the one
    // before it still waits, as in "--host --port".
    if (pending_) {
      return missing_value();
    }
    if (levels_.back().given[option] && !current().options[option].repeatable) {
      return report_here(
          concat("the argument '", option_display(current().options[option]), "' cannot be used multiple times"));
    }
    // Set before the value is known. The final pass skips the default of a marked option, so the
    // values given to a repeatable option replace its default and do not add to it.
    levels_.back().given[option] = true;
    if (!attached) {
      pending_ = option;
      return std::nullopt;
    }
    return take_value(option, *attached);
  }

  std::optional<Exit> take_value(std::size_t option, std::string_view text) {
    // During the walk, values belong to the deepest command. The final pass calls `take` directly,
    // with the depth of the command it is checking.
    return take(levels_.size() - 1, option, text);
  }

  // Hands the text of option `option` of the command at `depth` to the receiver.
  std::optional<Exit> take(std::size_t depth, std::size_t option, std::string_view text) {
    // The receiver does the converting and returns the reason for a refusal. It gets positions,
    // not names, so the order of the options in the tree is what links a text to its target.
    const auto taken = receiver_.take(depth, option, text);
    if (!taken) {
      const std::string display = option_display(levels_[depth].command->options[option]);
      return report(concat("invalid value '", text, "' for '", display, "': ", taken.error()), {}, {});
    }
    return std::nullopt;
  }

  std::optional<Exit> subcommand(std::string_view word) {
    const Command& command = current();
    // There are no positional arguments, so a plain word has no meaning for a command without
    // subcommands.
    if (command.subcommands.empty()) {
      return unexpected_argument(word);
    }
    if (word == HELP_NAME && has_help_subcommand(command)) {
      return help_subcommand();
    }
    const auto found = std::ranges::find(command.subcommands, word, &Command::name);
    if (found == command.subcommands.end()) {
      return unrecognized_subcommand(word, command);
    }
    // The path and the levels grow together, so entry i of both describes the same command. Both
    // refer into the tree, which must not change during the run.
    path_.push_back(found->name);
    levels_.push_back(Level{&*found, std::vector<bool>(found->options.size(), false)});
    // Comes before any value of this subcommand is handed over, which lets the receiver prepare
    // the place that those values go into.
    receiver_.enter(static_cast<std::size_t>(found - command.subcommands.begin()));
    return std::nullopt;
  }

  // Takes the command as a parameter because the help subcommand descends through the tree without
  // adding levels, so the current command may lie further up.
  Exit unrecognized_subcommand(std::string_view word, const Command& command) const {
    std::vector<std::string_view> candidates;
    for (const Command& subcommand : command.subcommands) {
      candidates.push_back(subcommand.name);
    }
    if (has_help_subcommand(command)) {
      candidates.push_back(HELP_NAME);
    }
    std::string tip;
    if (const auto similar = most_similar(word, candidates)) {
      tip = concat("a similar subcommand exists: '", *similar, "'");
    }
    return report(concat("unrecognized subcommand '", word, "'"), tip, usage_line(path_, command));
  }

  // `help [COMMAND]...`: the remaining words name the command whose help is shown.
  Exit help_subcommand() {
    const Command* command = &current();
    bool at_help = false;  // The words so far named the help subcommand itself.
    for (++index_; index_ < words_.size(); ++index_) {
      const std::string_view word = words_[index_];
      // Built anew for each word, as the path may have grown since the last one.
      const std::string help_usage = help_subcommand_usage_line(path_);
      if (!kestrova::text::is_valid_utf8(word)) {
        return report(INVALID_UTF8_MESSAGE, {}, help_usage);
      }
      if (word == "-h" || word == "--help") {
        return help(help_subcommand_help_text(path_));
      }
      if (is_option_like(word)) {
        // Quotes the option without its value: "--level=3" becomes "--level" and "-l3" becomes
        // "-l".
        const std::string argument = word.starts_with("--") ? std::string(word.substr(0, word.find('=')))
                                                            : concat("-", first_character(word.substr(1)));
        return report(concat("unexpected argument '", argument, "' found"), {}, help_usage);
      }
      if (at_help) {
        return report(concat("unrecognized subcommand '", word, "'"), {}, help_usage);
      }
      // The help subcommand is not in the tree, so a flag records it. "help help" then describes
      // help itself, and a further plain word is an error.
      if (word == HELP_NAME && has_help_subcommand(*command)) {
        at_help = true;
        continue;
      }
      const auto found = std::ranges::find(command->subcommands, word, &Command::name);
      if (found == command->subcommands.end()) {
        return unrecognized_subcommand(word, *command);
      }
      path_.push_back(found->name);
      command = &*found;
    }
    return help(at_help ? help_subcommand_help_text(path_) : help_text(path_, *command));
  }

  // Checks the required options and applies the defaults, command by command along the path.
  std::optional<Exit> finish() {
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
      const Level& level = levels_[depth];
      std::string missing;
      for (std::size_t i = 0; i < level.command->options.size(); ++i) {
        const Option& option = level.command->options[i];
        // A default does not satisfy a required option. The missing ones of one command are
        // gathered into a single report.
        if (option.required && !level.given[i]) {
          missing += concat("\n  ", option_display(option));
        }
      }
      if (!missing.empty()) {
        // The program name is entry 0, so the command at `depth` needs depth + 1 names: for depth
        // 1 that is "app serve", even if a deeper subcommand was chosen.
        const std::span<const std::string_view> path(path_.data(), depth + 1);
        return report(concat("the following required arguments were not provided:", missing), {},
                      usage_line(path, *level.command));
      }
      for (std::size_t i = 0; i < level.command->options.size(); ++i) {
        const Option& option = level.command->options[i];
        if (level.given[i] || !option.default_text) {
          continue;
        }
        // A default passes through the same conversion as typed text, so one that does not convert
        // ends the run as an invalid value.
        if (auto exit = take(depth, i, *option.default_text)) {
          return exit;
        }
      }
    }
    return std::nullopt;
  }

  std::span<const std::string_view> words_;
  Receiver& receiver_;
  std::size_t index_ = 0;
  std::vector<std::string_view> path_;  // The program name and the chosen subcommands.
  std::vector<Level> levels_;           // The top-level command and the chosen subcommands.
  std::optional<std::size_t> pending_;  // An option of the current command waiting for its value.
  bool escaped_ = false;                // "--" was seen: no more options.
};

}  // namespace

std::expected<void, Exit> parse(const Command& root, std::string_view program, std::span<const std::string_view> words,
                                Receiver& receiver) {
  return Run(root, program, words, receiver).parse();
}

}  // namespace kestrova::cli
