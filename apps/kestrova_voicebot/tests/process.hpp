// The executable under test for the end-to-end tests: its path, a run of it, what serve prints,
// and a line splitter; child processes themselves are test_process (libs/platform).
#pragma once

#include <string>
#include <vector>

#include "kestrova/test_process/test_process.hpp"

namespace kestrova::test {

// What `serve` prints before it waits for Ctrl+C.
extern const std::vector<std::string> SERVE_LINES;

// `text` cut at its line breaks, without them; a last line without a break counts too. The
// program writes "\n" on every platform, so a "\r" stays part of its line and shows.
std::vector<std::string> lines_of(const std::string& text);

// The lines of `out` that are not serve's own, in the order printed: the updater's.
std::vector<std::string> updater_lines(const std::string& out);

// The executable under test, run with argv[0] "kestrova-voicebot" and `words` after it.
ProcessResult run_voicebot(const std::vector<std::string>& words, const ProcessOptions& options = {});
std::string voicebot_path();

}  // namespace kestrova::test
