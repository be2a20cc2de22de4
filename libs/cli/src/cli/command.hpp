// A command tree as data: commands, their subcommands and their options with typed converters.
// The parser (parser.hpp) walks it; help and usage texts (help.hpp) are rendered from it.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::cli {

// A converted value of any type. Made only through `of`: a type that converts from anything (as
// std::any does) would also convert from the std::expected meant to hold it, and the constraints of
// that std::expected would then depend on themselves (clang rejects that).
class Value {
 public:
  template <class T>
  static Value of(T value) {
    Value made;
    made.held_ = std::move(value);
    return made;
  }

  // The value, or null when it holds another type.
  template <class T>
  const T* get() const {
    return std::any_cast<T>(&held_);
  }

 private:
  Value() = default;
  std::any held_;
};

// Turns an option's text into its value, or gives the reason shown after "invalid value ...: ".
using Converter = std::function<std::expected<Value, std::string>(std::string_view)>;

// Wraps a typed converter, such as parse_u16, so that its value is kept as a T in the matches.
template <class T>
Converter converter(std::expected<T, std::string> (*convert)(std::string_view)) {
  return [convert](std::string_view text) -> std::expected<Value, std::string> {
    auto value = convert(text);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    return Value::of(std::move(*value));
  };
}

// An option that takes exactly one value, given at most once.
struct Option {
  std::string id;                           // The key of its value in the matches; unique along a command path.
  char short_name = '\0';                   // '\0' when it has no short form.
  std::string long_name;                    // Without the leading "--"; every option has one.
  std::string value_name;                   // Shown as "<VALUE_NAME>".
  std::optional<std::string> default_text;  // Converted like a typed value when the option is absent.
  bool required = false;
  Converter convert;
  std::string help;  // May be empty.
};

// A command: the top-level one or a subcommand. Every command also gets "-h"/"--help", and a
// command with subcommands also gets the "help" subcommand (unless it defines those names itself).
struct Command {
  std::string name;
  std::string about;
  std::vector<Option> options;
  std::vector<Command> subcommands;  // In definition order, which is also the order in help.
};

}  // namespace kestrova::cli
