// Parses an argument list against a command tree, telling a receiver what it reads, or gives the help
// or usage-error report that ends the program (shown by the caller, who also exits with its status).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/cli/command.hpp"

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

// Told what the parser reads, as it reads it, so that the values land in the caller's own types
// (subcommand_tree.hpp keeps them in each subcommand's struct). A value is taken the moment its text is
// read, so a text that does not convert is reported before anything that follows it on the line.
class Receiver {
 public:
  // The parser stepped into subcommand `index` (its place in `subcommands`) of the command it was in.
  virtual void enter(std::size_t index) = 0;
  // Option `index` (its place in `options`) of the command at `depth` along the path (0 for the
  // top level) has `text`: as given, or its default once the line is read. Returns the reason shown
  // after "invalid value '...' for '...': " when the text does not convert.
  virtual std::expected<void, std::string> take(std::size_t depth, std::size_t index, std::string_view text) = 0;

 protected:
  ~Receiver() = default;
};

// Parses `words`, the arguments after the program name. `program` names the program in usage lines.
// Options follow the command that defines them; a separate word starting with "-" (other than "-"
// itself) is always read as an option, and "--" ends the options (any word after it is unexpected).
// Once every word is read, the required options are checked and the defaults taken, command by
// command along the path.
std::expected<void, Exit> parse(const Command& root, std::string_view program, std::span<const std::string_view> words,
                                Receiver& receiver);

}  // namespace kestrova::cli
