// kestrova-release: makes signing keys, signed update records and release feeds for publishers.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release_tool.hpp"
#include "text.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: kestrova-release keygen --out KEY_FILE\n"
    "       kestrova-release record --key KEY_FILE --version VERSION --url URL [--mandatory] RELEASE_FILE\n"
    "       kestrova-release feed [RECORD_FILE]   (the record is read from standard input without a file)\n";

int usage_error(std::string_view message) {
  std::cerr << "kestrova-release: " << message << "\n" << USAGE;
  return 2;
}

int failure(const kestrova::Error& error) {
  std::cerr << "kestrova-release: error: " << error.message << "\n";
  return 1;
}

// Options of the form --name VALUE, and flags, then positional words.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;
  std::vector<std::string> words;
  std::optional<std::string> value(std::string_view name) const {
    for (const auto& [key, value] : options) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

std::optional<Arguments> parse(const std::vector<std::string>& words, const std::vector<std::string_view>& valued,
                               const std::vector<std::string_view>& flags, std::string& error) {
  Arguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      arguments.words.push_back(word);
      continue;
    }
    if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
      arguments.flags.push_back(word);
      continue;
    }
    if (std::find(valued.begin(), valued.end(), word) == valued.end()) {
      error = "unknown option " + word;
      return std::nullopt;
    }
    if (i + 1 >= words.size()) {
      error = word + " needs a value";
      return std::nullopt;
    }
    if (arguments.value(word)) {
      error = word + " given twice";
      return std::nullopt;
    }
    arguments.options.emplace_back(word, words[++i]);
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty() || all.front() == "--help" || all.front() == "-h") {
    std::cout << USAGE;
    return all.empty() ? 2 : 0;
  }
  const std::string command = all.front();
  const std::vector<std::string> rest(all.begin() + 1, all.end());
  std::string error;

  if (command == "keygen") {
    const auto arguments = parse(rest, {"--out"}, {}, error);
    if (!arguments) return usage_error(error);
    const auto out = arguments->value("--out");
    if (!out || !arguments->words.empty()) return usage_error("keygen takes --out KEY_FILE and nothing else");
    const auto public_key = kestrova::release_tool::generate_key(*out);
    if (!public_key) return failure(public_key.error());
    std::cout << *public_key << "\n";
    return 0;
  }
  if (command == "record") {
    const auto arguments = parse(rest, {"--key", "--version", "--url"}, {"--mandatory"}, error);
    if (!arguments) return usage_error(error);
    const auto key = arguments->value("--key");
    const auto version = arguments->value("--version");
    const auto url = arguments->value("--url");
    if (!key || !version || !url || arguments->words.size() != 1) {
      return usage_error("record takes --key, --version, --url and one RELEASE_FILE");
    }
    const auto record = kestrova::release_tool::make_record(
        {*key, *version, *url, arguments->words.front(), !arguments->flags.empty()});
    if (!record) return failure(record.error());
    std::cout << *record << "\n";
    return 0;
  }
  if (command == "feed") {
    const auto arguments = parse(rest, {}, {}, error);
    if (!arguments) return usage_error(error);
    if (arguments->words.size() > 1) return usage_error("feed takes at most one RECORD_FILE");
    std::string record_json;
    if (arguments->words.empty()) {
      record_json = kestrova::text::read_stream(std::cin);
    } else {
      std::ifstream file(arguments->words.front(), std::ios::binary);
      if (!file) return failure(kestrova::make_error("cannot open " + arguments->words.front()));
      record_json = kestrova::text::read_stream(file);
    }
    const auto feed = kestrova::release_tool::make_feed(record_json);
    if (!feed) return failure(feed.error());
    std::cout << *feed << "\n";
    return 0;
  }
  return usage_error("unknown command " + command);
}
