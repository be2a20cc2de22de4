// The platform layer's Windows behaviour: Ctrl+C as a console event, the system's error texts,
// the refusals of the file operations, and the folder lock across processes.
#include "kestrova/platform/platform.hpp"

#include <gtest/gtest.h>

// Asio's headers first: they bring winsock2.h, which must come before windows.h.
#include "kestrova/platform/platform_wait.hpp"
#include "wait_within.hpp"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// The child's part of a test that runs this program again: the variable names the test, and the
// test of that name does the child's part when it is set (and is skipped otherwise).
constexpr const char* CHILD_VARIABLE = "KESTROVA_PLATFORM_TEST_CHILD";

bool is_child(std::string_view part) {
  const char* value = std::getenv(CHILD_VARIABLE);
  return value != nullptr && part == value;
}

// Runs this test program again, in a process group of its own, with only the test `filter` and
// the child variable set to `part`. Returns the process, or null.
PROCESS_INFORMATION start_child(const std::string& filter, const std::string& part, const std::wstring& extra) {
  const std::wstring executable = executable_path().value_or(std::filesystem::path()).wstring();
  std::wstring command = L"\"" + executable + L"\" --gtest_filter=" +
                         std::filesystem::path(filter).wstring() + L" " + extra;
  (void)::SetEnvironmentVariableW(L"KESTROVA_PLATFORM_TEST_CHILD", std::filesystem::path(part).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE,
                                        CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process);
  (void)::SetEnvironmentVariableW(L"KESTROVA_PLATFORM_TEST_CHILD", nullptr);
  if (started == 0) {
    ADD_FAILURE() << "cannot start the child: " << system_error(static_cast<int>(::GetLastError())).message;
    return PROCESS_INFORMATION{};
  }
  ::CloseHandle(process.hThread);
  return process;
}

// Waits at most `limit` for the child to end and returns its exit status; kills it after that.
DWORD wait_for_child(PROCESS_INFORMATION& process, std::chrono::milliseconds limit) {
  DWORD status = 0;
  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the child did not end in time";
    ::TerminateProcess(process.hProcess, 99);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return status;
}

// ---- Ctrl+C ----------------------------------------------------------------------------------

// The child's part: takes Ctrl+C, tells the parent through a named event, and waits for it.
// Exits 0 when the wait woke, 1 when it failed, 2 when it timed out.
TEST(InterruptWindowsTest, ChildWaitsForCtrlC) {
  if (!is_child("ctrl-c")) {
    GTEST_SKIP() << "the child's part of CtrlCInANewProcessGroupWakesTheWait";
  }
  const std::wstring ready_name = L"kestrova-platform-test-ready-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  ASSERT_TRUE(acquire_interrupt().has_value());  // Held before the parent is told.
  ::SetEvent(ready);
  const WaitEnd end = wait_within(wait_for_interrupt(), 10s);
  release_interrupt();
  std::exit(end == WaitEnd::Completed ? 0 : end == WaitEnd::Failed ? 1 : 2);
}

TEST(InterruptWindowsTest, CtrlCInANewProcessGroupWakesTheWait) {
  if (std::getenv(CHILD_VARIABLE) != nullptr) {
    GTEST_SKIP();
  }
  // A process started in a group of its own begins with Ctrl+C ignored; the wait takes it back,
  // so that Ctrl+C sent to that group alone reaches it. Ctrl+C travels through a console: a test
  // run without one (its output a pipe) makes one for itself and the child to share.
  (void)::AllocConsole();
  PROCESS_INFORMATION child = start_child("InterruptWindowsTest.ChildWaitsForCtrlC", "ctrl-c", L"");
  ASSERT_NE(child.hProcess, nullptr);
  const std::wstring ready_name = L"kestrova-platform-test-ready-" + std::to_wstring(child.dwProcessId);
  HANDLE ready = nullptr;
  for (int tries = 0; tries < 1000 && ready == nullptr; ++tries) {  // At most 10 s.
    ready = ::OpenEventW(SYNCHRONIZE, FALSE, ready_name.c_str());
    if (ready == nullptr) {
      ::Sleep(10);
    }
  }
  ASSERT_NE(ready, nullptr) << "the child never got ready";
  ASSERT_EQ(::WaitForSingleObject(ready, 10'000), WAIT_OBJECT_0);
  ::CloseHandle(ready);
  if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, child.dwProcessId) == 0) {
    const Error error = system_error(static_cast<int>(::GetLastError()));
    ::TerminateProcess(child.hProcess, 0);
    (void)wait_for_child(child, 15s);
    GTEST_SKIP() << "no console to send Ctrl+C through: " << error.message;
  }
  EXPECT_EQ(wait_for_child(child, 15s), 0U) << "1: the wait failed; 2: Ctrl+C never reached it";
}

TEST(InterruptWindowsTest, TakesOnlyCtrlCAndOnlyWhileHeld) {
  // Without a handler of ours, a Ctrl+C would end the process: a second acquire and release pair
  // must leave the first one's hold, and the last release must leave nothing behind, which the
  // next hold shows by working as the first did. Other console events are passed on (the
  // handler answers FALSE); that is not sent here, since Ctrl+Break would end the test program.
  ASSERT_TRUE(acquire_interrupt().has_value());
  ASSERT_TRUE(acquire_interrupt().has_value());
  release_interrupt();
  EXPECT_EQ(wait_within(wait_for_interrupt(), 50ms), WaitEnd::TimedOut) << "woken before any Ctrl+C";
  release_interrupt();
  EXPECT_EQ(wait_within(wait_for_interrupt(), 50ms), WaitEnd::TimedOut);
}

// ---- Arguments -------------------------------------------------------------------------------

// "Jürgen-Ω" in UTF-8: Ω is in no Western code page, so main's ANSI arguments cannot hold it.
constexpr const char* NON_ASCII_ARGUMENT = "J\xc3\xbcrgen-\xce\xa9";

// The child's part: exits 0 when its last argument reads as UTF-8, 3 when it does not.
TEST(ArgumentsWindowsTest, ChildReadsItsLastArgument) {
  if (!is_child("arguments")) {
    GTEST_SKIP() << "the child's part of ArgumentsOutsideTheCodePageAreReadAsUtf8";
  }
  const std::vector<std::string> arguments = process_arguments(__argc, __argv);
  std::exit(!arguments.empty() && arguments.back() == NON_ASCII_ARGUMENT ? 0 : 3);
}

TEST(ArgumentsWindowsTest, ArgumentsOutsideTheCodePageAreReadAsUtf8) {
  if (std::getenv(CHILD_VARIABLE) != nullptr) {
    GTEST_SKIP();
  }
  // The test programs have no manifest, so their code page is the system's (not UTF-8, unless the
  // system itself is set so): the child reads its arguments from the wide command line.
  PROCESS_INFORMATION child =
      start_child("ArgumentsWindowsTest.ChildReadsItsLastArgument", "arguments", L"\"J\u00fcrgen-\u03a9\"");
  ASSERT_NE(child.hProcess, nullptr);
  EXPECT_EQ(wait_for_child(child, 15s), 0U) << "3: the argument was not read as UTF-8";
}

// ---- Errors ----------------------------------------------------------------------------------

TEST(ErrorWindowsTest, TextIsTheSystemsMessageInUtf8WithoutLineBreak) {
  struct Case {
    DWORD code;
    bool not_found;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, true},  {ERROR_PATH_NOT_FOUND, true}, {ERROR_ACCESS_DENIED, false},
      {ERROR_FILE_EXISTS, false},    {ERROR_SHARING_VIOLATION, false}, {ERROR_LOCK_VIOLATION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Error error = system_error(static_cast<int>(c.code));
    EXPECT_EQ(error.system_code, static_cast<int>(c.code));
    ASSERT_FALSE(error.message.empty());
    EXPECT_EQ(error.message.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(error.message.back(), ' ');
    EXPECT_EQ(is_not_found(error), c.not_found);
    // The same text as the system's own, read in UTF-16.
    wchar_t buffer[512] = {};
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          c.code, 0, buffer, 512, nullptr);
    ASSERT_GT(length, 0U);
    std::wstring wide(buffer, length);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
      wide.pop_back();
    }
    EXPECT_EQ(std::filesystem::path(error.message).wstring(), wide);
  }
  EXPECT_EQ(system_error(0x7FFF'FFF0).message, "system error 2147483632");  // No text for it.
}

// ---- Files -----------------------------------------------------------------------------------

class FileSystemWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("platform_windows_test." + std::to_string(::GetCurrentProcessId()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FileSystem& fs_ = real_file_system();
  std::filesystem::path dir_;
};

TEST_F(FileSystemWindowsTest, FailuresCarryTheSystemsError) {
  const auto file = dir_ / "file";
  const auto missing = dir_ / "missing";
  ASSERT_TRUE(fs_.write_file(file, as_bytes("x"), 0644, Durability::Buffered));
  struct Case {
    const char* name;
    std::expected<void, Error> result;
    DWORD code;
  };
  const auto outcome = [](const auto& result) -> std::expected<void, Error> {
    if (!result) {
      return std::unexpected(result.error());
    }
    return {};
  };
  const Case cases[] = {
      {"create over a file", fs_.create_file(file, as_bytes("x"), 0644, Durability::Buffered), ERROR_FILE_EXISTS},
      {"copy over a file", fs_.copy_file(file, file, 0644, Durability::Buffered), ERROR_FILE_EXISTS},
      {"create in a missing folder", fs_.create_file(missing / "f", as_bytes("x"), 0644, Durability::Buffered),
       ERROR_PATH_NOT_FOUND},
      {"read a missing file", fs_.read_file(missing, [](std::span<const std::byte>) {}), ERROR_FILE_NOT_FOUND},
      {"rename a missing file", fs_.rename(missing, dir_ / "other"), ERROR_FILE_NOT_FOUND},
      {"link over an existing name", fs_.hard_link(file, file), ERROR_ALREADY_EXISTS},
      {"remove a missing file", fs_.remove(missing), ERROR_FILE_NOT_FOUND},
      {"sync a missing folder", fs_.sync_directory(missing), ERROR_FILE_NOT_FOUND},
      {"sync a file as a folder", fs_.sync_directory(file), ERROR_DIRECTORY},
      {"lock a file as a folder", outcome(fs_.lock_directory(file, 0ms)), ERROR_DIRECTORY},
      {"list a missing folder", outcome(fs_.list_directory(missing)), ERROR_FILE_NOT_FOUND},
      {"permissions of a missing file", outcome(fs_.permissions(missing)), ERROR_FILE_NOT_FOUND},
      {"size of a missing file", outcome(fs_.file_size(missing)), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().system_code, static_cast<int>(c.code)) << c.result.error().message;
    EXPECT_EQ(c.result.error().message, system_error(static_cast<int>(c.code)).message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
  EXPECT_EQ(fs_.permissions(file).value_or(0), 0755U);
}

// The child's part: takes the folder's lock with no patience; exits 0 when it was refused.
TEST(DirectoryLockWindowsTest, ChildTriesTheLock) {
  if (!is_child("lock")) {
    GTEST_SKIP() << "the child's part of FileSystemWindowsTest.DirectoryLockExcludesAnotherProcess";
  }
  const char* folder = std::getenv("KESTROVA_PLATFORM_TEST_FOLDER");
  ASSERT_NE(folder, nullptr);
  const auto taken = real_file_system().lock_directory(std::filesystem::path(folder), 0ms);
  std::exit(taken ? 1 : 0);
}

TEST_F(FileSystemWindowsTest, DirectoryLockExcludesAnotherProcess) {
  if (std::getenv(CHILD_VARIABLE) != nullptr) {
    GTEST_SKIP();
  }
  const auto held = fs_.lock_directory(dir_, 0ms);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  const DWORD attributes = ::GetFileAttributesW((dir_ / ".kestrova.lock").c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0U);
  (void)::SetEnvironmentVariableW(L"KESTROVA_PLATFORM_TEST_FOLDER", dir_.c_str());
  PROCESS_INFORMATION child = start_child("DirectoryLockWindowsTest.ChildTriesTheLock", "lock", L"");
  (void)::SetEnvironmentVariableW(L"KESTROVA_PLATFORM_TEST_FOLDER", nullptr);
  ASSERT_NE(child.hProcess, nullptr);
  EXPECT_EQ(wait_for_child(child, 15s), 0U) << "the other process took a held lock";
}

}  // namespace
}  // namespace kestrova::platform
