/*
 * Maps each way a run can end to one message and one number by visiting the result variant. Output
 * goes out inside the visitor, before the status is returned, so calling this twice on a result
 * would print twice.
 */
#include "exit_status.hpp"

#include "kestrova/platform/platform.hpp"

namespace kestrova::app {
namespace {

constexpr int SUCCESS_STATUS = 0;
constexpr int COMMAND_FAILED_STATUS = 1;
// 2 is the parser's, for a usage error.
constexpr int RUNTIME_FAILED_STATUS = 3;

// Merges the lambdas below into one visitor. None of them is a catch-all, so a new alternative in
// RunResult does not compile until it has its own branch.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

int exit_status(const RunResult& result) {
  return std::visit(Overloaded{
                        [](const Succeeded&) { return SUCCESS_STATUS; },
                        [](const CommandFailed& failed) {
                          platform::write_line(platform::Stream::Err, "Error: " + failed.error.message);
                          return COMMAND_FAILED_STATUS;
                        },
                        [](const cli::Exit& exit) {
                          const auto stream =
                              exit.stream == cli::Stream::Out ? platform::Stream::Out : platform::Stream::Err;
                          // Written as text, not as a line: the parser's reports already end in a
                          // newline.
                          platform::write_text(stream, exit.text);
                          return exit.status;
                        },
                        [](const RuntimeFailed& failed) {
                          platform::write_line(platform::Stream::Err, "error: " + failed.error.message);
                          return RUNTIME_FAILED_STATUS;
                        },
                    },
                    result);
}

}  // namespace kestrova::app
