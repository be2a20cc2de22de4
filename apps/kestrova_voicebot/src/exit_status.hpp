// How a run of the program ends, and the one place where that ending becomes its text and its exit
// status. Nothing before it prints a word about how the run went.
#pragma once

#include <variant>

#include "kestrova/cli/parser.hpp"
#include "kestrova/error/error.hpp"

namespace kestrova::app {

struct Succeeded {};
// The command's handler failed.
struct CommandFailed {
  Error error;
};
// The runtime could not be set up (a bad worker-count override, for one), so no command ran.
struct RuntimeFailed {
  Error error;
};
// A `cli::Exit` is the parser's ending: help, or a usage error.
using RunResult = std::variant<Succeeded, CommandFailed, cli::Exit, RuntimeFailed>;

// Prints what `result` has to say and returns the process's exit status:
//   Succeeded      nothing                                              0
//   CommandFailed  "Error: " and the message, on standard error          1
//   cli::Exit      its text on its stream (help on standard output,      its status (0 for help,
//                  a usage report on standard error)                     2 for a usage error)
//   RuntimeFailed  "error: " and the message, on standard error          3
// Only the outermost message of an error is shown.
int exit_status(const RunResult& result);

}  // namespace kestrova::app
