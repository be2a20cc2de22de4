// The child that test_process_test starts: each mode shows one thing the helper hands a child or
// takes from it.
//   args A B ...   prints each argument on a line of its own
//   env NAME       prints the variable's value, or "<unset>"
//   cwd            prints the name of the working folder, in UTF-8
//   cat            copies standard input to standard output
//   exit N         prints "out" and "err" on their streams, exits with status N
//   sleep          prints "ready", then sleeps for a minute
//   ctrl-c         prints "ready", then waits up to 30 s for Ctrl+C: prints "interrupted" and exits 0
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/text/text.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int) { interrupted = true; }

// The arguments as UTF-8. On Windows the C runtime's argv is in the ANSI code page, so they are
// read back from the wide command line, as the quoting rules there are what is tested.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // The NUL.
    result.push_back(text);
  }
  LocalFree(wide);
  return result;
#else
  return {argv, argv + argc};
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
#ifdef _WIN32
  // Bytes as they are, as the program under test writes them: no "\r" added before "\n".
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
#endif
  const std::string mode = args.size() > 1 ? args[1] : "";
  std::ios::sync_with_stdio(true);
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) std::cout << args[i] << '\n';
  } else if (mode == "env" && args.size() == 3) {
    const char* value = std::getenv(args[2].c_str());
    std::cout << (value != nullptr ? value : "<unset>") << '\n';
  } else if (mode == "cwd") {
    const std::u8string name = std::filesystem::current_path().filename().u8string();
    std::cout << std::string(name.begin(), name.end()) << '\n';
  } else if (mode == "cat") {
    std::cout << kestrova::text::read_stream(std::cin);
  } else if (mode == "exit" && args.size() == 3) {
    std::cout << "out\n" << std::flush;
    std::cerr << "err\n" << std::flush;
    return std::atoi(args[2].c_str());
  } else if (mode == "sleep") {
    std::cout << "ready\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::minutes(1));
  } else if (mode == "ctrl-c") {
#ifdef _WIN32
    // Started in a process group of its own, the process ignores Ctrl+C until it says otherwise.
    SetConsoleCtrlHandler(nullptr, FALSE);
#endif
    std::signal(SIGINT, on_interrupt);
    std::cout << "ready\n" << std::flush;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!interrupted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!interrupted) return 9;
    std::cout << "interrupted\n";
  } else {
    std::cerr << "unknown mode\n";
    return 64;
  }
  return 0;
}
