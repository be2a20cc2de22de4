/*
 * Turns the words of a command line into a typed command, and works out the name that usage lines
 * show. One shared command tree ties each option to the struct member it fills; parsing hands the
 * words to that tree, then wraps the chosen command or passes the parser's exit on unchanged. The
 * name is computed apart from parsing and comes in as an argument, so neither function relies on
 * the other having run.
 */
#include "command_line.hpp"

#include <utility>

#include "kestrova/cli/converters.hpp"
#include "kestrova/cli/subcommand_tree.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::app {
namespace {

// One row per subcommand, in the order of CliCommand: its name, its about text, and each option with
// the member of the subcommand's struct that its converted text fills.
const cli::SubcommandTree<CliCommand>& subcommands() {
  // Built on the first call and shared by reference afterwards; initialisation of a function-local
  // static is thread-safe.
  static const cli::SubcommandTree<CliCommand> tree(
      std::string(COMMAND_NAME), "Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Bland AI & Twilio Killer)",
      cli::subcommand<Serve>(
          "serve", "Start Inbound Voice AI Receptionist on SIP UDP 5060",
          cli::option(&Serve::port, cli::parse_u16,
                      {.short_name = 'p', .long_name = "port", .value_name = "PORT", .default_text = "5060"})),
      cli::subcommand<SendOtp>(
          "send-otp", "Send automated Voice OTP blast to destination phone",
          cli::option(&SendOtp::phone, cli::parse_text,
                      {.short_name = 'p', .long_name = "phone", .value_name = "PHONE", .required = true})),
      cli::subcommand<DetectDeepfake>(
          "detect-deepfake", "Inspect incoming audio stream for ElevenLabs/synthetic deepfakes",
          cli::option(&DetectDeepfake::entropy, cli::parse_f32,
                      {.short_name = 'e', .long_name = "entropy", .value_name = "ENTROPY", .default_text = "0.85"})),
      cli::subcommand<Demo>("demo", "Run comprehensive demo of all 13 voice AI and IVR sub-engines"));
  return tree;
}

// The last component of `path`: trailing separators and "." components do not count.
std::string_view last_component(std::string_view path) {
  constexpr std::string_view SEPARATORS =
      std::filesystem::path::preferred_separator == '\\' ? std::string_view("/\\") : std::string_view("/");
  // Each pass cuts at least one character, so the loop ends. For "tools/kv/." the first pass finds
  // ".", leaving "tools/kv/"; the second strips the slash and returns "kv".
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
  const std::string executable_text = kestrova::text::path_text(executable);
  // `name` is a view into `argv0` or `executable_text`, so that string must outlive it. An argv0
  // that is present but empty does not fall back to the executable.
  const std::string_view name = last_component(argv0 ? *argv0 : std::string_view(executable_text));
  if (name.empty() || name == ".." || !kestrova::text::is_valid_utf8(name)) {
    return std::string(COMMAND_NAME);
  }
  return std::string(name);
}

std::expected<Cli, cli::Exit> parse_command_line(std::string_view program, std::span<const std::string_view> words) {
  auto command = subcommands().parse(program, words);
  if (!command) {
    return std::unexpected(std::move(command.error()));
  }
  return Cli{std::move(*command)};
}

}  // namespace kestrova::app
