// A command line of subcommands that each parse into their own struct: every option is declared with
// the member it fills and a typed converter, and the parser stores each value straight into the
// chosen subcommand's struct. Nothing is looked up by name, and an option whose member does not
// have its converter's type does not compile.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova/cli/command.hpp"
#include "kestrova/cli/parser.hpp"

namespace kestrova::cli {

// An option of the subcommand whose value is a `Target`: how it is written, and how its text
// becomes the member it fills (or the reason shown after "invalid value '...' for '...': ").
template <class Target>
struct TypedOption {
  Option option;
  std::function<std::expected<void, std::string>(Target& target, std::string_view text)> store;
};

// The option `option`, whose text `convert` turns into `member` of Target. The member has the
// converter's type, or is an optional of it for an option that may stay absent.
template <class Target, class Member, class Value>
  requires std::same_as<Member, Value> || std::same_as<Member, std::optional<Value>>
TypedOption<Target> option(Member Target::*member, std::expected<Value, std::string> (*convert)(std::string_view),
                           Option option) {
  return {std::move(option), [member, convert](Target& target, std::string_view text) -> std::expected<void, std::string> {
            auto value = convert(text);
            if (!value) {
              return std::unexpected(std::move(value.error()));
            }
            target.*member = std::move(*value);
            return {};
          }};
}

// A repeatable option (`option.repeatable` is set here): each text given, converted, is added to
// the end of `member`.
template <class Target, class Value>
TypedOption<Target> repeated_option(std::vector<Value> Target::*member,
                                    std::expected<Value, std::string> (*convert)(std::string_view), Option option) {
  option.repeatable = true;
  return {std::move(option), [member, convert](Target& target, std::string_view text) -> std::expected<void, std::string> {
            auto value = convert(text);
            if (!value) {
              return std::unexpected(std::move(value.error()));
            }
            (target.*member).push_back(std::move(*value));
            return {};
          }};
}

// A subcommand: its name, its about text and its options, whose values make up a `Target`.
template <class Target>
struct Subcommand {
  std::string name;
  std::string about;
  std::vector<TypedOption<Target>> options;
};

template <class Target>
Subcommand<Target> subcommand(std::string name, std::string about, std::same_as<TypedOption<Target>> auto... options) {
  return {std::move(name), std::move(about), {std::move(options)...}};
}

template <class Parsed>
class SubcommandTree;

// The top-level command, with no options of its own, and one subcommand for each alternative of
// `Parsed`, a std::variant of the subcommands' structs, in the variant's order (also the order in
// help). A row missing, or one out of order, does not compile.
template <class... Targets>
class SubcommandTree<std::variant<Targets...>> {
 public:
  using Parsed = std::variant<Targets...>;

  SubcommandTree(std::string name, std::string about, Subcommand<Targets>... subcommands)
      : tree_{.name = std::move(name), .about = std::move(about)} {
    (add(std::move(subcommands)), ...);
  }

  // The tree the parser walks and help is rendered from.
  const Command& tree() const { return tree_; }

  // The chosen subcommand's struct, every option filled (given, defaulted, or left as the struct has
  // it when the option has neither); none when no subcommand was given. Or the help or usage report.
  std::expected<std::optional<Parsed>, Exit> parse(std::string_view program,
                                                   std::span<const std::string_view> words) const {
    Filler filler(stores_);
    auto parsed = cli::parse(tree_, program, words, filler);
    if (!parsed) {
      return std::unexpected(std::move(parsed.error()));
    }
    return std::move(filler.chosen);
  }

 private:
  template <class Target>
  using Stores = std::vector<std::function<std::expected<void, std::string>(Target&, std::string_view)>>;
  using AllStores = std::tuple<Stores<Targets>...>;

  template <class Target>
  void add(Subcommand<Target> subcommand) {
    Command command{.name = std::move(subcommand.name), .about = std::move(subcommand.about)};
    for (TypedOption<Target>& typed : subcommand.options) {
      command.options.push_back(std::move(typed.option));
      std::get<Stores<Target>>(stores_).push_back(std::move(typed.store));
    }
    tree_.subcommands.push_back(std::move(command));
  }

  // Makes the struct of the subcommand the parser steps into, and stores each value into it.
  class Filler final : public Receiver {
   public:
    explicit Filler(const AllStores& stores) : stores_(stores) {}

    void enter(std::size_t index) override { make(index, std::index_sequence_for<Targets...>{}); }

    // Only the chosen subcommand has options (depth 1): the top level has none.
    std::expected<void, std::string> take(std::size_t, std::size_t index, std::string_view text) override {
      return std::visit(
          [&]<class Target>(Target& target) { return std::get<Stores<Target>>(stores_)[index](target, text); },
          *chosen);
    }

    std::optional<Parsed> chosen;

   private:
    // Alternative `index` of the variant, default-made: the subcommand at that place in the tree.
    template <std::size_t... Index>
    void make(std::size_t index, std::index_sequence<Index...>) {
      using Make = void (*)(std::optional<Parsed>&);
      static constexpr Make MAKE[] = {
          [](std::optional<Parsed>& slot) { slot.emplace(std::in_place_index<Index>); }...};
      MAKE[index](chosen);
    }

    const AllStores& stores_;
  };

  Command tree_;
  AllStores stores_;
};

}  // namespace kestrova::cli
