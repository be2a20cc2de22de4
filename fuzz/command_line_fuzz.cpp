// libFuzzer harness for the command line: the input's bytes, split at NUL, are the words after the
// program name. Beyond the sanitizers' checks it traps when a result breaks the parser's promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/cli/converters.hpp"
#include "kestrova/text/text.hpp"
#include "command_line.hpp"

namespace {

// Traps rather than using assert, so the check also holds in builds with NDEBUG, and the crash
// makes libFuzzer report the input.
void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing NUL yields a final empty word: "a\0" gives "a" and
  // "", the second taken at start 2, equal to the size.
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    words.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  // The loop makes one empty word from empty input; clearing it exercises a command line without
  // arguments.
  if (size == 0) {
    words.clear();
  }

  const auto cli = kestrova::app::parse_command_line("kestrova-voicebot", words);
  if (cli) {
    // Null both when no command was given and when it is another one.
    if (const auto* send = cli->command ? std::get_if<kestrova::app::SendOtp>(&*cli->command) : nullptr) {
      require(kestrova::text::is_valid_utf8(send->phone));
    }
    return 0;
  }
  const kestrova::cli::Exit& exit = cli.error();
  const bool help = exit.status == kestrova::cli::HELP_STATUS && exit.stream == kestrova::cli::Stream::Out;
  const bool usage_error =
      exit.status == kestrova::cli::USAGE_ERROR_STATUS && exit.stream == kestrova::cli::Stream::Err;
  // Status and stream must agree: status 0 on standard error traps.
  require(help || usage_error);
  require(!exit.text.empty() && exit.text.back() == '\n');
  require(kestrova::text::is_valid_utf8(exit.text));
  // Past the check above, not help means a usage error, whose text needs both the prefix and the
  // closing hint.
  require(help ? exit.text.find("Usage: kestrova-voicebot") != std::string_view::npos
               : exit.text.starts_with("error: ") && exit.text.ends_with("For more information, try '--help'.\n"));
  return 0;
}
