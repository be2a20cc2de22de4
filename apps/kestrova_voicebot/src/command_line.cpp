#include "command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <ranges>
#include <vector>

#include "cli/converters.hpp"
#include "text.hpp"

namespace kestrova::app {
namespace {

cli::Command build_command_tree() {
  return cli::Command{
      .name = std::string(COMMAND_NAME),
      .about = "Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Bland AI & Twilio Killer)",
      .options = {},
      .subcommands =
          {
              {.name = "serve",
               .about = "Start Inbound Voice AI Receptionist on SIP UDP 5060",
               .options = {{.id = "port",
                            .short_name = 'p',
                            .long_name = "port",
                            .value_name = "PORT",
                            .default_text = "5060",
                            .required = false,
                            .convert = cli::converter(&cli::parse_u16),
                            .help = {}}},
               .subcommands = {}},
              {.name = "send-otp",
               .about = "Send automated Voice OTP blast to destination phone",
               .options = {{.id = "phone",
                            .short_name = 'p',
                            .long_name = "phone",
                            .value_name = "PHONE",
                            .default_text = std::nullopt,
                            .required = true,
                            .convert = cli::converter(&cli::parse_text),
                            .help = {}}},
               .subcommands = {}},
              {.name = "detect-deepfake",
               .about = "Inspect incoming audio stream for ElevenLabs/synthetic deepfakes",
               .options = {{.id = "entropy",
                            .short_name = 'e',
                            .long_name = "entropy",
                            .value_name = "ENTROPY",
                            .default_text = "0.85",
                            .required = false,
                            .convert = cli::converter(&cli::parse_f32),
                            .help = {}}},
               .subcommands = {}},
              {.name = "demo",
               .about = "Run comprehensive demo of all 13 voice AI and IVR sub-engines",
               .options = {},
               .subcommands = {}},
          },
  };
}

// The parser gives every option of the chosen subcommand a value (typed, defaulted or required), so
// a missing one is a fault in the tree above: the process ends at once.
template <class T>
const T& value_of(const cli::Matches& matches, std::string_view id) {
  const T* value = matches.value<T>(id);
  if (value == nullptr) {
    std::abort();
  }
  return *value;
}

struct SubcommandBuilder {
  std::string_view name;
  CliCommand (*build)(const cli::Matches& matches);
};

const SubcommandBuilder BUILDERS[] = {
    {"serve", [](const cli::Matches& m) -> CliCommand { return Serve{value_of<std::uint16_t>(m, "port")}; }},
    {"send-otp", [](const cli::Matches& m) -> CliCommand { return SendOtp{value_of<std::string>(m, "phone")}; }},
    {"detect-deepfake",
     [](const cli::Matches& m) -> CliCommand { return DetectDeepfake{value_of<float>(m, "entropy")}; }},
    {"demo", [](const cli::Matches&) -> CliCommand { return Demo{}; }},
};

// The last component of `path`: trailing separators and "." components do not count.
std::string_view last_component(std::string_view path) {
  constexpr std::string_view SEPARATORS =
      std::filesystem::path::preferred_separator == '\\' ? std::string_view("/\\") : std::string_view("/");
  while (!path.empty()) {
    const std::size_t end = path.find_last_not_of(SEPARATORS);
    if (end == std::string_view::npos) {
      return {};
    }
    path = path.substr(0, end + 1);
    const std::size_t start = path.find_last_of(SEPARATORS);
    const std::string_view component = start == std::string_view::npos ? path : path.substr(start + 1);
    if (component != ".") {
      return component;
    }
    path = path.substr(0, path.size() - component.size());
  }
  return {};
}

}  // namespace

std::string program_name(std::optional<std::string_view> argv0, const std::filesystem::path& executable) {
  const std::string executable_text = executable.string();
  const std::string_view name = last_component(argv0 ? *argv0 : std::string_view(executable_text));
  if (name.empty() || name == ".." || !kestrova::text::is_valid_utf8(name)) {
    return std::string(COMMAND_NAME);
  }
  return std::string(name);
}

const cli::Command& command_tree() {
  static const cli::Command tree = build_command_tree();
  return tree;
}

std::expected<Cli, cli::Exit> parse_command_line(std::string_view program, std::span<const std::string_view> words) {
  auto matches = cli::parse(command_tree(), program, words);
  if (!matches) {
    return std::unexpected(std::move(matches.error()));
  }
  if (matches->subcommand_path.empty()) {
    return Cli{std::nullopt};
  }
  const std::string& chosen = matches->subcommand_path.front();
  const auto* builder = std::ranges::find(BUILDERS, chosen, &SubcommandBuilder::name);
  if (builder == std::end(BUILDERS)) {
    std::abort();  // A subcommand of the tree without a builder: a fault in this file.
  }
  return Cli{builder->build(*matches)};
}

}  // namespace kestrova::app
