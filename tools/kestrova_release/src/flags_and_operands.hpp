// Flags (options written without a value) and operands (words that are no option) for subcommand
// trees, whose parser (parser.hpp) reads only options that take one value each. A pass over the
// words before the parser spells each flag and operand as such an option, so that its value still
// lands in the subcommand's struct through its option's row, with the parser's own reports for
// everything that is wrong. Also the usage error for a rule across options that the tree cannot
// state (one of two options, an operand that one option needs), in the parser's own form.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/cli/command.hpp"
#include "kestrova/cli/concat.hpp"
#include "kestrova/cli/help.hpp"
#include "kestrova/cli/parser.hpp"

namespace kestrova::cli {

// A flag is an option whose value_name is empty: help shows it without a value, and written alone
// ("--mandatory", or its short form alone) it is read as if written "--mandatory=". Its converter:
// the empty text is true; any other text was written by hand after "=" and is refused.
inline std::expected<bool, std::string> parse_flag(std::string_view text) {
  if (!text.empty()) {
    return std::unexpected(std::string("the flag takes no value"));
  }
  return true;
}

// The options that take a subcommand's operands: the n-th operand becomes the value of the option
// named n-th, as if written "--NAME=WORD". Such an option can also be written as an option.
struct Operands {
  std::string_view subcommand;                 // A subcommand of the root.
  std::vector<std::string_view> option_names;  // Long names, in the order the operands come.
};

namespace detail {

inline bool is_option_like(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// The option that `word` (option-like) names in `command`, or null: "--name", "--name=...", "-x...".
inline const Option* named_option(const Command& command, std::string_view word) {
  if (word.starts_with("--")) {
    const std::string_view body = word.substr(2);
    const std::string_view name = body.substr(0, body.find('='));
    const auto found = std::ranges::find(command.options, name, &Option::long_name);
    return found == command.options.end() ? nullptr : &*found;
  }
  const auto found = std::ranges::find(command.options, word[1], &Option::short_name);
  return found == command.options.end() ? nullptr : &*found;
}

// True when `word`, which names an option, carries no value of its own ("--name", "-x").
inline bool written_alone(std::string_view word) {
  return word.starts_with("--") ? word.find('=') == std::string_view::npos : word.size() == 2;
}

}  // namespace detail

// `words` (the arguments after the program name) with every flag and operand of the chosen
// subcommand spelled as an option. Which words are options and which are their values is decided
// as parse() decides it: a word starting with "-" (other than "-" itself) is an option, the word
// after an option written without its value is that value. "--" ends the options of a subcommand
// with operands: every word after it is an operand, and "--" itself is dropped. Everything else,
// and every word that has no place (an operand beyond the last, a word that names no subcommand),
// is passed on as it is, for the parser to read or refuse.
inline std::vector<std::string> spell_flags_and_operands(const Command& root, std::span<const std::string_view> words,
                                                         std::span<const Operands> operands) {
  std::vector<std::string> spelled;
  const Command* command = &root;
  const Operands* takes = nullptr;  // The chosen subcommand's operand options, if it has any.
  std::size_t next_operand = 0;
  bool value_follows = false;  // The previous word was an option written without its value.
  bool escaped = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const auto as_operand = [&] {
      if (takes != nullptr && next_operand < takes->option_names.size()) {
        spelled.push_back(concat("--", takes->option_names[next_operand++], "=", word));
      } else {
        spelled.emplace_back(word);
      }
    };
    if (escaped) {
      as_operand();
      continue;
    }
    if (value_follows && !detail::is_option_like(word)) {
      value_follows = false;
      spelled.emplace_back(word);
      continue;
    }
    if (word == "--" && takes != nullptr && !value_follows) {
      escaped = true;
      continue;
    }
    value_follows = false;
    if (word == "--") {
      spelled.insert(spelled.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (detail::is_option_like(word)) {
      const Option* option = detail::named_option(*command, word);
      if (option != nullptr && detail::written_alone(word)) {
        if (option->value_name.empty()) {
          spelled.push_back(concat(word, "="));
          continue;
        }
        value_follows = true;
      }
      spelled.emplace_back(word);
      continue;
    }
    if (command != &root) {
      as_operand();
      continue;
    }
    // At the top level a word names the subcommand; anything else is the parser's to report.
    const auto chosen = std::ranges::find(root.subcommands, word, &Command::name);
    if (chosen == root.subcommands.end()) {
      spelled.insert(spelled.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    command = &*chosen;
    const auto rule = std::ranges::find(operands, word, &Operands::subcommand);
    takes = rule == operands.end() ? nullptr : &*rule;
    spelled.emplace_back(word);
  }
  return spelled;
}

// The usage error for `message` at the command that `path` (the program name, then the chosen
// subcommands) leads to: the parser's form, with that command's usage line and the hint.
inline Exit usage_error(std::span<const std::string_view> path, const Command& command, std::string_view message) {
  return Exit{
      USAGE_ERROR_STATUS, Stream::Err,
      concat("error: ", message, "\n\n", usage_line(path, command), "\n\nFor more information, try '--help'.\n")};
}

}  // namespace kestrova::cli
