// What starting a child for a test does the same way on every system; the rest is in
// test_process_posix.cpp and test_process_windows.cpp.
#include "kestrova/test_process/test_process.hpp"

namespace kestrova::test {

ProcessResult run_process(const std::filesystem::path& path, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ChildProcess child(path, args, options);
  return child.wait(options.timeout);
}

}  // namespace kestrova::test
