// Parses an argument list against a command tree into matches, or into the help or usage-error
// report that ends the program (shown by the caller, who also exits with its status).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace kestrova::cli {

enum class Stream { Out, Err };

// How the program ends instead of running a command: help (status 0, standard output) or a usage
// error (status 2, standard error). `text` is complete, with its final line break.
struct Exit {
  int status = 0;
  Stream stream = Stream::Out;
  std::string text;
};

inline constexpr int HELP_STATUS = 0;
inline constexpr int USAGE_ERROR_STATUS = 2;

struct MatchedValue {
  std::string id;
  Value value;
};

struct Matches {
  std::vector<std::string> subcommand_path;  // The chosen subcommands, outermost first; empty for none.
  std::vector<MatchedValue> values;          // Every option of the path that was given or has a default.

  // The value of option `id`, or null when it has none or holds another type.
  template <class T>
  const T* value(std::string_view id) const {
    for (const MatchedValue& matched : values) {
      if (matched.id == id) {
        return matched.value.get<T>();
      }
    }
    return nullptr;
  }
};

// Parses `words`, the arguments after the program name. `program` names the program in usage lines.
// Options follow the command that defines them; a separate word starting with "-" (other than "-"
// itself) is always read as an option, and "--" ends the options (any word after it is unexpected).
std::expected<Matches, Exit> parse(const Command& root, std::string_view program,
                                   std::span<const std::string_view> words);

}  // namespace kestrova::cli
