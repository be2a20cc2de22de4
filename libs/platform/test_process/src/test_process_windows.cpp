// The child process on Windows: CreateProcessW with a quoted command line, pipes read by threads,
// WaitForSingleObject with a deadline, TerminateProcess.
#include "kestrova/test_process/test_process.hpp"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrova::test {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::string last_error_text(const std::string& what) {
  return what + " failed with error " + std::to_string(GetLastError());
}

// One argument as the C runtime's command-line parser reads it back: quoted when it is empty or
// holds a blank or a quote; inside quotes, a quote is escaped by a backslash, and the backslashes
// just before a quote (or before the closing quote) are doubled.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring line;
  for (const std::string& argument : args) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide(argument));
  }
  return line;
}

std::wstring name_of(const std::wstring& entry) {
  // Entries such as "=C:=C:\work" start with '=': their name runs to the second one.
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment with the options' changes, as a block of NUL-ended entries ending with a NUL.
std::wstring environment_block(const ProcessOptions& options) {
  std::vector<std::wstring> extra;
  for (const std::string& entry : options.environment) extra.push_back(wide(entry));
  std::vector<std::wstring> removed;
  for (const std::string& name : options.unset) removed.push_back(wide(name));
  for (const std::wstring& entry : extra) removed.push_back(name_of(entry));

  std::wstring block;
  wchar_t* const ours = GetEnvironmentStringsW();
  for (const wchar_t* entry = ours; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    const std::wstring name = name_of(text);
    if (std::ranges::none_of(removed, [&](const std::wstring& r) { return same_name(r, name); })) {
      block += text;
      block += L'\0';
    }
  }
  if (ours != nullptr) FreeEnvironmentStringsW(ours);
  for (const std::wstring& entry : extra) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

void close_if_open(HANDLE& handle) {
  if (handle != nullptr) {
    CloseHandle(handle);
    handle = nullptr;
  }
}

// A pipe whose one end the child inherits; ours is not inheritable.
void make_pipe(HANDLE& ours, HANDLE& childs, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    throw std::runtime_error(last_error_text("CreatePipe"));
  }
  ours = child_reads ? write_end : read_end;
  childs = child_reads ? read_end : write_end;
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
}

// Ctrl+C reaches a child through the console it shares with us, so we need one. A test started
// from a pipe (ctest, or wine run from a script) may be attached to none that works: then we make
// our own, before the first child starts, and keep our standard handles, which the new console
// would otherwise take.
void ensure_console() {
  static std::once_flag once;
  std::call_once(once, [] {
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (output != INVALID_HANDLE_VALUE) {
      CloseHandle(output);
      return;
    }
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE ours[3];
    for (int i = 0; i < 3; ++i) ours[i] = GetStdHandle(kinds[i]);
    FreeConsole();
    AllocConsole();
    for (int i = 0; i < 3; ++i) SetStdHandle(kinds[i], ours[i]);
  });
}

double seconds(const FILETIME& time) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;  // 100-nanosecond units.
}

}  // namespace

// Output is read by one thread per stream into `out` and `err`, under `mutex`; `changed` tells of
// every read and of each stream's end.
struct ChildProcess::State {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;  // Ours while the input is kept open.
  HANDLE readers[2] = {nullptr, nullptr};
  HANDLE writer = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool open[2] = {false, false};  // Standard output, standard error: still being read.
  bool killed = false;
  std::optional<ProcessResult> result;

  struct Reader {
    State* state;
    HANDLE pipe;
    int index;
  };
  struct Writer {
    HANDLE pipe;
    std::string text;
  };

  static DWORD WINAPI read_stream(void* argument) {
    const std::unique_ptr<Reader> reader(static_cast<Reader*>(argument));
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      const std::lock_guard lock(reader->state->mutex);
      (reader->index == 0 ? reader->state->out : reader->state->err).append(buffer, n);
      reader->state->changed.notify_all();
    }
    CloseHandle(reader->pipe);
    const std::lock_guard lock(reader->state->mutex);
    reader->state->open[reader->index] = false;
    reader->state->changed.notify_all();
    return 0;
  }

  static DWORD WINAPI write_input(void* argument) {
    const std::unique_ptr<Writer> writer(static_cast<Writer*>(argument));
    std::size_t done = 0;
    while (done < writer->text.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(writer->text.size() - done, 65536));
      if (!WriteFile(writer->pipe, writer->text.data() + done, chunk, &n, nullptr) || n == 0) break;
      done += n;
    }
    CloseHandle(writer->pipe);
    return 0;
  }

  void start_reader(HANDLE pipe, int index) {
    open[index] = true;
    readers[index] = CreateThread(nullptr, 0, &read_stream, new Reader{this, pipe, index}, 0, nullptr);
    if (readers[index] == nullptr) {
      throw std::runtime_error(last_error_text("CreateThread"));
    }
  }

  // Records the exit once the process has ended; false while it runs.
  bool ended(DWORD milliseconds) {
    if (result) return true;
    if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return false;
    ProcessResult ended_with;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    ended_with.exited = !killed;
    ended_with.status = static_cast<int>(code);
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      ended_with.cpu_seconds = seconds(kernel) + seconds(user);
    }
    result = ended_with;
    return true;
  }

  void terminate() {
    if (!ended(0)) {
      killed = true;
      TerminateProcess(process, 1);
    }
  }

  // Waits until both streams have ended or `deadline` passes; true if they have.
  bool streams_ended(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return !open[0] && !open[1]; });
  }
};

ChildProcess::ChildProcess(const std::filesystem::path& path, const std::vector<std::string>& args,
                           const ProcessOptions& options)
    : state_(std::make_unique<State>()) {
  ensure_console();
  HANDLE out_ours = nullptr, out_childs = nullptr, err_ours = nullptr, err_childs = nullptr;
  HANDLE in_ours = nullptr, in_childs = nullptr;
  make_pipe(out_ours, out_childs, false);
  make_pipe(err_ours, err_childs, false);
  if (options.input) {
    make_pipe(in_ours, in_childs, true);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    in_childs = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_childs;
  // Without output streams the child's standard handles are null, as GetStdHandle reports for a
  // process started with none.
  startup.StartupInfo.hStdOutput = options.without_output_streams ? nullptr : out_childs;
  startup.StartupInfo.hStdError = options.without_output_streams ? nullptr : err_childs;
  // The child inherits its standard handles and nothing else of ours: not the pipes of another
  // child, nor a socket of a test's server, which would keep them open after we close them.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) inherited.push_back(handle);
  }
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  startup.lpAttributeList = listed ? list : nullptr;

  std::wstring line = command_line(args);
  std::wstring environment = environment_block(options);
  const std::wstring folder = options.working_directory.empty() ? std::wstring() : options.working_directory.wstring();
  PROCESS_INFORMATION started{};
  // A process group of its own, so that a Ctrl+C for the child reaches it and not us.
  const BOOL ok = CreateProcessW(path.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                                 environment.data(), folder.empty() ? nullptr : folder.c_str(),
                                 &startup.StartupInfo, &started);
  const std::string failure = ok ? std::string() : last_error_text("CreateProcessW of " + path.string());
  if (listed) DeleteProcThreadAttributeList(list);
  CloseHandle(out_childs);
  CloseHandle(err_childs);
  if (in_childs != INVALID_HANDLE_VALUE) close_if_open(in_childs);
  if (!ok) {
    CloseHandle(out_ours);
    CloseHandle(err_ours);
    close_if_open(in_ours);
    throw std::runtime_error(failure);
  }
  CloseHandle(started.hThread);
  state_->process = started.hProcess;
  state_->pid = started.dwProcessId;

  if (options.close_stdout_early) {
    CloseHandle(out_ours);
  } else {
    state_->start_reader(out_ours, 0);
  }
  state_->start_reader(err_ours, 1);

  if (options.input) {
    if (options.keep_input_open) {
      state_->in = in_ours;
    }
    if (!options.input->empty() || !options.keep_input_open) {
      HANDLE writer_pipe = in_ours;
      if (options.keep_input_open) {
        DuplicateHandle(GetCurrentProcess(), in_ours, GetCurrentProcess(), &writer_pipe, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
      }
      state_->writer =
          CreateThread(nullptr, 0, &State::write_input, new State::Writer{writer_pipe, *options.input}, 0, nullptr);
    }
  }
}

ChildProcess::~ChildProcess() {
  if (!state_->result) {
    state_->terminate();
    wait(std::chrono::milliseconds(5'000));
  }
  close_input();
  // A stream still open here is held by a process the child started: stop the read.
  for (HANDLE& reader : state_->readers) {
    if (reader == nullptr) continue;
    if (WaitForSingleObject(reader, 1'000) != WAIT_OBJECT_0) {
      CancelSynchronousIo(reader);
      WaitForSingleObject(reader, 5'000);
    }
    close_if_open(reader);
  }
  if (state_->writer != nullptr) {
    if (WaitForSingleObject(state_->writer, 5'000) != WAIT_OBJECT_0) CancelSynchronousIo(state_->writer);
    WaitForSingleObject(state_->writer, 5'000);
    close_if_open(state_->writer);
  }
  close_if_open(state_->process);
}

const std::string& ChildProcess::read_stdout_lines(std::size_t lines, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count(state_->out, '\n')) >= lines || !state_->open[0];
  });
  return state_->out;
}

void ChildProcess::interrupt() {
  // The child leads its own process group (CREATE_NEW_PROCESS_GROUP), whose id is its process id,
  // so the event reaches it alone. It has Ctrl+C switched off by inheritance until it calls
  // SetConsoleCtrlHandler(NULL, FALSE), as a program that takes Ctrl+C does.
  if (!state_->result) GenerateConsoleCtrlEvent(CTRL_C_EVENT, state_->pid);
}

void ChildProcess::kill() { state_->terminate(); }

void ChildProcess::close_input() { close_if_open(state_->in); }

bool ChildProcess::still_running_after(std::chrono::milliseconds duration) {
  return !state_->ended(static_cast<DWORD>(duration.count()));
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  const auto left = [&] {
    return static_cast<DWORD>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  if (!state_->ended(left())) {
    timed_out = true;
    state_->terminate();
    state_->ended(5'000);
  }
  // The child has ended; what it wrote is still in the pipes, unless a process it started holds
  // them open.
  if (!state_->streams_ended(std::max(deadline, Clock::now() + std::chrono::milliseconds(1'000)))) {
    timed_out = true;
  }
  ProcessResult result = state_->result.value_or(ProcessResult{});
  result.timed_out = timed_out;
  const std::lock_guard lock(state_->mutex);
  result.out = state_->out;
  result.err = state_->err;
  return result;
}

}  // namespace kestrova::test
