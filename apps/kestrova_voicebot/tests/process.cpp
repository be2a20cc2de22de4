/*
 * Starts the voicebot for the end-to-end tests, with its own name as argument zero, and splits
 * what it prints into lines, so that the updater's messages can be compared without the serve
 * banner.
 */
#include "process.hpp"

#include <algorithm>
#include <iterator>

namespace kestrova::test {

const std::vector<std::string> SERVE_LINES = {
    "[*] Kestrova Voice AI Receptionist active on 0.0.0.0:5060 (<150ms Full-Duplex)",
    "[+] Dynamic Branching IVR & Live Objection Whisperer Armed.",
    "[+] Press Ctrl+C to stop service.",
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a newline makes find give npos, and min cuts that to the end: "a\nb" and
    // "a\nb\n" both give two lines.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> updater_lines(const std::string& out) {
  std::vector<std::string> kept;
  std::ranges::copy_if(lines_of(out), std::back_inserter(kept), [](const std::string& line) {
    return std::ranges::find(SERVE_LINES, line) == SERVE_LINES.end();
  });
  return kept;
}

std::string voicebot_path() { return KESTROVA_VOICEBOT_PATH; }

ProcessResult run_voicebot(const std::vector<std::string>& words, const ProcessOptions& options) {
  std::vector<std::string> args{"kestrova-voicebot"};
  args.insert(args.end(), words.begin(), words.end());
  return run_process(voicebot_path(), args, options);
}

}  // namespace kestrova::test
