// The Windows implementation of platform.hpp and platform_wait.hpp: every system call the program
// makes lives here. Paths are UTF-8 in the program and reach the system through its wide (UTF-16)
// API; text from the system comes back as UTF-8.
#include "kestrova/platform/platform.hpp"

// Asio first: it brings winsock2.h, which must come before windows.h.
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/object_handle.hpp>

#include <windows.h>
// After windows.h, whose types they use.
#include <delayimp.h>
#include <shellapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform_system.hpp"
#include "kestrova/platform/platform_wait.hpp"

namespace kestrova::platform {
namespace {

// ---- Text ------------------------------------------------------------------------------------

// UTF-8 to UTF-16. A byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    (void)::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  }
  return wide;
}

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    (void)::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  }
  return bytes;
}

Error last_error() { return system_error(static_cast<int>(::GetLastError())); }

// Owns a handle of the system; closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) {
      ::CloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  HANDLE handle_ = nullptr;
};

// A second handle of `handle`, for an Asio object to own (it closes what it is given).
std::expected<HANDLE, Error> duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
    return std::unexpected(last_error());
  }
  return copy;
}

// ---- Process ---------------------------------------------------------------------------------

std::expected<std::filesystem::path, Error> resolve_executable_path() {
  // The path can be longer than MAX_PATH: grow until it fits (a cut answer fills the buffer).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return std::unexpected(last_error());
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

const std::expected<std::filesystem::path, Error>& resolved_executable_path() {
  static const std::expected<std::filesystem::path, Error> path = resolve_executable_path();
  return path;
}

// ---- Console ---------------------------------------------------------------------------------

// Writes all of `bytes` to `handle`: as UTF-16 characters to a console, whose code page then does
// not matter, or as the bytes themselves to a pipe or file. Gives up on an error, which it returns:
// a pipe whose reader has gone (ERROR_NO_DATA, ERROR_BROKEN_PIPE), a closed or missing stream, a
// full disk.
std::expected<void, Error> write_all_or_drop(HANDLE handle, std::string_view bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(system_error(ERROR_INVALID_HANDLE));
  }
  if (bytes.empty()) {
    return {};
  }
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode) != 0) {
    const std::wstring wide = widen(bytes);
    const wchar_t* data = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16 * 1024));
      if (::WriteConsoleW(handle, data, chunk, &written, nullptr) == 0) {
        return std::unexpected(last_error());
      }
      if (written == 0) {  // Nothing taken and no error: asking again would loop for ever.
        return std::unexpected(system_error(ERROR_DISK_FULL));
      }
      data += written;
      left -= written;
    }
    return {};
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1U << 30));
    if (::WriteFile(handle, data, chunk, &written, nullptr) == 0) {
      return std::unexpected(last_error());
    }
    if (written == 0) {  // Nothing taken and no error: asking again would loop for ever.
      return std::unexpected(system_error(ERROR_DISK_FULL));
    }
    data += written;
    left -= written;
  }
  return {};
}

}  // namespace

std::expected<void, Error> os::write_bytes(Stream stream, std::string_view bytes) {
  return write_all_or_drop(::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), bytes);
}

namespace {

// ---- Ctrl+C ----------------------------------------------------------------------------------

// An auto-reset event, set by the console's handler thread on each Ctrl+C and reset by the wait
// that it wakes; made once and never closed, since a handler thread may still be on its way.
HANDLE interrupt_event = nullptr;

std::mutex interrupt_mutex;
int interrupt_holders = 0;  // Under interrupt_mutex.

// Runs on a thread the system starts for each console event. Only Ctrl+C is ours: for every other
// event the answer FALSE passes it on to the next handler, in the end the default one.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) {
    return FALSE;
  }
  (void)::SetEvent(interrupt_event);
  return TRUE;
}

Error asio_error(const std::error_code& code) { return kestrova::system_error(code.value(), code.message()); }

// An Asio wait object on `executor` for its own copy of `handle`. Asio sets up its event loop's own
// parts with the first I/O object and reports a failure there only by throwing; it becomes an
// error value here.
std::expected<std::unique_ptr<asio::windows::object_handle>, Error> make_waiter(
    const asio::any_io_executor& executor, HANDLE handle) {
  std::unique_ptr<asio::windows::object_handle> waiter;
  try {
    waiter = std::make_unique<asio::windows::object_handle>(executor);
  } catch (const std::system_error& failure) {
    return std::unexpected(asio_error(failure.code()));
  }
  auto copy = duplicate(handle);
  if (!copy) {
    return std::unexpected(std::move(copy.error()));
  }
  asio::error_code error;
  waiter->assign(*copy, error);
  if (error) {
    ::CloseHandle(*copy);
    return std::unexpected(asio_error(error));
  }
  return waiter;
}

// ---- Files -----------------------------------------------------------------------------------

std::wstring wide_path(const std::filesystem::path& path) { return path.wstring(); }

std::expected<void, Error> result_of(BOOL succeeded) {
  if (succeeded == 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, Error> write_all(HANDLE file, std::span<const std::byte> bytes) {
  const std::byte* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1U << 30));
    if (::WriteFile(file, data, chunk, &written, nullptr) == 0) {
      return std::unexpected(last_error());
    }
    if (written == 0) {
      // Nothing taken and no error, which only a full device does; asking again would loop for ever.
      return std::unexpected(system_error(ERROR_DISK_FULL));
    }
    data += written;
    left -= written;
  }
  return {};
}

constexpr std::size_t READ_CHUNK_BYTES = 1024 * 1024;

using ChunkTaker = std::function<std::expected<void, Error>(std::span<const std::byte>)>;

// Reads `file` to its end, handing each piece to `on_chunk`; stops at the first error of either.
std::expected<void, Error> read_all(HANDLE file, const ChunkTaker& on_chunk) {
  std::vector<std::byte> buffer(READ_CHUNK_BYTES);
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) == 0) {
      return std::unexpected(last_error());
    }
    if (got == 0) {
      return {};
    }
    if (auto taken = on_chunk(std::span(buffer.data(), got)); !taken) {
      return taken;
    }
  }
}

// Closes `file` and returns `result`, or the close's own error if only that failed.
std::expected<void, Error> close_after(Handle file, std::expected<void, Error> result) {
  const auto closed = result_of(::CloseHandle(file.release()));
  if (!result) {
    return result;
  }
  return closed;
}

// Readers let others read, rename and delete the file meanwhile (the running executable is open
// that way by the loader), but not write it.
std::expected<Handle, Error> open_for_reading(const std::filesystem::path& path) {
  Handle file(::CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    return std::unexpected(last_error());
  }
  return file;
}

// Opens a new file at `path` for writing. Nothing may be there, and nothing there is followed:
// CREATE_NEW fails on any entry, and with FILE_FLAG_OPEN_REPARSE_POINT a symbolic link at the name
// (even a dangling one) is the entry itself, never the way to a file created elsewhere.
std::expected<Handle, Error> create_new(const std::filesystem::path& path) {
  Handle file(::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    return std::unexpected(last_error());
  }
  return file;
}

// Lets `fill` write the contents of the file open for writing, flushes it when asked, and closes
// it in every case.
std::expected<void, Error> fill_and_close(Handle file, Durability durability,
                                          const std::function<std::expected<void, Error>(HANDLE)>& fill) {
  auto written = fill(file.get());
  if (written && durability == Durability::FlushedToDisk) {
    written = result_of(::FlushFileBuffers(file.get()));
  }
  return close_after(std::move(file), std::move(written));
}

// The mode every entry reports: Windows files have no permission bits (see platform.hpp).
constexpr std::uint32_t REPORTED_MODE = 0755;

// A handle of the folder at `directory` for questions about the folder itself (its identity);
// fails on a missing name and, with ERROR_DIRECTORY, on an entry that is not a folder.
std::expected<Handle, Error> open_directory(const std::filesystem::path& directory) {
  Handle folder(::CreateFileW(wide_path(directory).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) {
    return std::unexpected(last_error());
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(folder.get(), &information) == 0) {
    return std::unexpected(last_error());
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(system_error(ERROR_DIRECTORY));
  }
  return folder;
}

// The folder's lock: a hidden file in it, held open with no sharing at all, so that one handle of
// it exists at a time. Only who may make a file in the folder can take it (a named object in the
// system's namespace could be made first by any local user), and the system deletes it when that
// handle closes, however the process ends. Every spelling of the folder's path meets the same file.
constexpr wchar_t LOCK_FILE_NAME[] = L".kestrova.lock";

// Tries once to take the lock of `directory`. Returns the handle when taken, an empty handle when
// another holds it (or has just let go and the file is not gone yet).
std::expected<Handle, Error> try_lock(const std::filesystem::path& directory) {
  const std::wstring path = wide_path(directory / LOCK_FILE_NAME);
  // A symbolic link planted at the name is the entry itself, never the way to a file elsewhere.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file) {
    return file;
  }
  const DWORD code = ::GetLastError();
  // Held: the open shares nothing. Let go a moment ago: a file pending deletion refuses every open.
  if (code == ERROR_SHARING_VIOLATION ||
      (code == ERROR_ACCESS_DENIED && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)) {
    return Handle();
  }
  return std::unexpected(system_error(static_cast<int>(code)));
}

class RealFileSystem final : public FileSystem {
 public:
  std::expected<void, Error> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                        std::uint32_t /*mode*/, Durability durability) override {
    // Opened without following a symbolic link at the name, which is then refused: the
    // link's own data must not be overwritten and its target must not be written through.
    Handle file(::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
      return std::unexpected(last_error());
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(file.get(), &information) == 0) {
      return close_after(std::move(file), std::unexpected(last_error()));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return close_after(std::move(file), std::unexpected(system_error(ERROR_CANT_RESOLVE_FILENAME)));
    }
    if (::SetEndOfFile(file.get()) == 0) {  // At offset 0: truncates what was there.
      return close_after(std::move(file), std::unexpected(last_error()));
    }
    return fill_and_close(std::move(file), durability, [&](HANDLE out) { return write_all(out, bytes); });
  }

  std::expected<void, Error> create_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                         std::uint32_t /*mode*/, Durability durability) override {
    auto file = create_new(path);
    if (!file) {
      return std::unexpected(file.error());
    }
    return fill_and_close(std::move(*file), durability, [&](HANDLE out) { return write_all(out, bytes); });
  }

  std::expected<void, Error> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       std::uint32_t /*mode*/, Durability durability) override {
    auto in = open_for_reading(from);
    if (!in) {
      return std::unexpected(in.error());
    }
    auto out = create_new(to);
    if (!out) {
      return close_after(std::move(*in), std::unexpected(out.error()));
    }
    auto copied = fill_and_close(std::move(*out), durability, [&](HANDLE file) {
      return read_all(in->get(), [&](std::span<const std::byte> chunk) { return write_all(file, chunk); });
    });
    return close_after(std::move(*in), std::move(copied));
  }

  std::expected<void, Error> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Write-through: the call returns once the rename is on disk, which is what sync_directory
    // gives on POSIX.
    return result_of(::MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }

  std::expected<void, Error> hard_link(const std::filesystem::path& target,
                                       const std::filesystem::path& link) override {
    return result_of(::CreateHardLinkW(wide_path(link).c_str(), wide_path(target).c_str(), nullptr));
  }

  std::expected<void, Error> remove(const std::filesystem::path& path) override {
    return result_of(::DeleteFileW(wide_path(path).c_str()));
  }

  bool exists(const std::filesystem::path& path) override {
    // GetFileAttributesW does not follow a symbolic link, so a dangling one exists. A file that
    // the system keeps open without sharing (a page file) cannot be asked, but is there.
    if (::GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
      return true;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  }

  std::expected<std::uint32_t, Error> permissions(const std::filesystem::path& path) override {
    if (::GetFileAttributesW(wide_path(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return std::unexpected(last_error());
    }
    return REPORTED_MODE;
  }

  std::expected<std::uint64_t, Error> file_size(const std::filesystem::path& path) override {
    // No access asked for, only the size: this works on any file, the running executable too.
    Handle file(::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      return std::unexpected(last_error());
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) == 0) {
      return std::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::expected<void, Error> read_file(const std::filesystem::path& path,
                                       const std::function<void(std::span<const std::byte>)>& on_chunk) override {
    auto file = open_for_reading(path);
    if (!file) {
      return std::unexpected(file.error());
    }
    auto read = read_all(file->get(), [&](std::span<const std::byte> chunk) -> std::expected<void, Error> {
      on_chunk(chunk);
      return {};
    });
    return close_after(std::move(*file), std::move(read));
  }

  std::expected<std::size_t, Error> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                            std::span<std::byte> into) override {
    auto file = open_for_reading(path);
    if (!file) {
      return std::unexpected(file.error());
    }
    std::size_t done = 0;
    while (done < into.size()) {
      OVERLAPPED at{};
      const std::uint64_t position = offset + done;
      at.Offset = static_cast<DWORD>(position & 0xFFFF'FFFFU);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      DWORD got = 0;
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1U << 30));
      if (::ReadFile(file->get(), into.data() + done, wanted, &got, &at) == 0) {
        if (::GetLastError() == ERROR_HANDLE_EOF) {
          break;
        }
        return std::unexpected(last_error());
      }
      if (got == 0) {
        break;
      }
      done += got;
    }
    return done;
  }

  std::expected<std::vector<std::filesystem::path>, Error> list_directory(
      const std::filesystem::path& directory) override {
    // Asked about the folder first, so that a file given as the folder fails as on POSIX rather
    // than as a missing path.
    if (const auto folder = open_directory(directory); !folder) {
      return std::unexpected(folder.error());
    }
    WIN32_FIND_DATAW entry{};
    const HANDLE listing = ::FindFirstFileExW(wide_path(directory / L"*").c_str(), FindExInfoBasic, &entry,
                                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE) {
      return std::unexpected(last_error());
    }
    std::vector<std::filesystem::path> names;
    DWORD code = ERROR_NO_MORE_FILES;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name != L"." && name != L"..") {
        names.emplace_back(std::wstring(name));
      }
      if (::FindNextFileW(listing, &entry) == 0) {
        code = ::GetLastError();
        break;
      }
    } while (true);
    ::FindClose(listing);
    if (code != ERROR_NO_MORE_FILES) {
      return std::unexpected(system_error(static_cast<int>(code)));
    }
    return names;
  }

  std::expected<void, Error> sync_directory(const std::filesystem::path& directory) override {
    // Nothing to flush: Windows has no flush of a folder's entries (FlushFileBuffers wants a
    // handle opened for writing, which a folder's is not meant to be, and NTFS journals its
    // entries anyway), and rename() writes through. The folder is still asked for, so that a
    // missing one fails as on POSIX.
    const auto folder = open_directory(directory);
    if (!folder) {
      return std::unexpected(folder.error());
    }
    return {};
  }

  std::expected<void, Error> check_renamable(const std::filesystem::path& path) override {
    // A rename needs the entry opened for deletion; a running image allows that (it shares
    // deletion), a file held open by a reader that does not, or one this user may not delete, not.
    // Opened and closed again: nothing moves.
    Handle entry(::CreateFileW(wide_path(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
    if (!entry) {
      return std::unexpected(last_error());
    }
    return {};
  }

  std::expected<DirectoryLock, Error> lock_directory(const std::filesystem::path& directory,
                                                     std::chrono::milliseconds patience,
                                                     std::stop_token stop) override {
    // Not a lock on a handle of the folder itself: NTFS takes byte-range locks on files only, and
    // an open that excludes other openers of the folder would also exclude the system's own opens
    // of it when listing it or renaming a file into it. Each call opens the lock file anew, so a
    // second call of the same thread is another holder.
    if (const auto folder = open_directory(directory); !folder) {
      return std::unexpected(folder.error());
    }
    Handle held;
    auto taken = os::retry_lock(patience, ERROR_LOCK_VIOLATION, stop, ERROR_OPERATION_ABORTED,
                                [&]() -> std::expected<bool, Error> {
                                  auto attempt = try_lock(directory);
                                  if (!attempt) {
                                    return std::unexpected(std::move(attempt.error()));
                                  }
                                  if (!*attempt) {
                                    return false;
                                  }
                                  held = std::move(*attempt);
                                  return true;
                                });
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return DirectoryLock(reinterpret_cast<std::intptr_t>(held.release()));
  }
};

}  // namespace

Error system_error(int code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = narrow(std::wstring_view(text, length));
  }
  if (text != nullptr) {
    ::LocalFree(text);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) {
    message = "system error " + std::to_string(static_cast<DWORD>(code));
  }
  return kestrova::system_error(code, std::move(message));
}

bool is_not_found(const Error& error) {
  return error.system_code == ERROR_FILE_NOT_FOUND || error.system_code == ERROR_PATH_NOT_FOUND;
}

bool is_already_there(const Error& error) {
  return error.system_code == ERROR_ALREADY_EXISTS || error.system_code == ERROR_FILE_EXISTS;
}

bool is_cancelled(const Error& error) { return error.system_code == ERROR_OPERATION_ABORTED; }

bool is_sharing_violation(const Error& error) {
  return error.system_code == ERROR_SHARING_VIOLATION || error.system_code == ERROR_ACCESS_DENIED;
}

// Windows has no file without a name that could be given one later.
std::expected<std::unique_ptr<UnnamedFile>, Error> FileSystem::create_unnamed_file(const std::filesystem::path&) {
  return std::unexpected(system_error(ERROR_NOT_SUPPORTED));
}

// ---- Process ---------------------------------------------------------------------------------

namespace {

// Every DLL the process loads by name comes from System32, never from the executable's folder, the
// current folder or PATH, where a download beside the .exe or another user may have put one of the
// same name. The system DLLs the libraries use are delay-loaded, on the first call into them, and a
// static constructor (of ours or of a library) may make that call before main: so the restriction
// is set from a constructor of the earliest priority a program may use, ahead of every ordinary
// one, and again by init_process.
void load_dlls_from_system32_only() { (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

__attribute__((constructor(101))) void load_dlls_from_system32_only_at_start() { load_dlls_from_system32_only(); }

// mingw-w64's delay-load helper loads a DLL with a plain LoadLibraryA(name), which searches the
// process's default folders: System32 alone once the restriction above holds. This hook, which the
// helper calls before that load, names System32 itself, so that a delay-loaded DLL never comes from
// anywhere else, whatever the defaults are when its first call comes. Should the load fail here,
// the helper's own attempt, under the same defaults, reports it.
FARPROC WINAPI load_delayed_dll(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) {
    return nullptr;  // Every other notification: the helper goes on as it would without a hook.
  }
  HMODULE module = ::LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The helper takes the module handle in the hook's return type.
  return reinterpret_cast<FARPROC>(reinterpret_cast<INT_PTR>(module));
}

}  // namespace

void init_process() {
  load_dlls_from_system32_only();
  // A standard stream the process was started without has no handle (GetStdHandle answers null)
  // and write_line leaves it alone; a handle the program opens later never takes its place, so,
  // unlike POSIX, nothing needs opening on the null device.
  (void)resolved_executable_path();
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  // The executables' manifest sets the process code page to UTF-8 (Windows 10 1903 and later):
  // main's ANSI arguments are then UTF-8 already.
  if (::GetACP() == CP_UTF8 || argc <= 0 || argv == nullptr) {
    return argc > 0 && argv != nullptr ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>();
  }
  // Elsewhere they are in the system's code page, where letters outside it became '?'. The wide
  // command line has them all. (shell32 is delay-loaded: only this case loads it.)
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    arguments.push_back(narrow(words[i]));
  }
  ::LocalFree(words);
  return arguments;
}

std::expected<std::filesystem::path, Error> executable_path() { return resolved_executable_path(); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::uint64_t random_seed() {
  // Through bcrypt, which is loaded from System32 only; the C runtime's rand_s would load advapi32
  // with a plain search of its own.
  std::uint64_t seed = 0;
  if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed,
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return seed;
  }
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (std::uint64_t{process_id()} << 32);
}

std::string_view os_name() { return "windows"; }

std::string machine_id() {
  wchar_t value[128] = {};
  DWORD size = sizeof value;
  // The 64-bit view, where Windows keeps it, also for a 32-bit caller.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring_view id(value, ::wcsnlen(value, std::size(value)));
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; };
  while (!id.empty() && blank(id.front())) {
    id.remove_prefix(1);
  }
  while (!id.empty() && blank(id.back())) {
    id.remove_suffix(1);
  }
  return narrow(id);
}

bool process_is_running(std::uint32_t pid) {
  if (pid == 0) {
    return false;  // The idle process's number: no program ever has it.
  }
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    // No process has that id (ERROR_INVALID_PARAMETER); any other answer, such as a process of
    // another user or a protected one (ERROR_ACCESS_DENIED), means one is there.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD exit_code = 0;
  if (::GetExitCodeProcess(process.get(), &exit_code) == 0) {
    return true;
  }
  // A process that has ended stays as an object while a handle of it is open; it runs no more.
  // (One that ended with the status 259 reads as still running: in doubt, running.)
  return exit_code == STILL_ACTIVE;
}

RunningImage running_image_rule() { return RunningImage::MustBeMovedAway; }

// ---- Console ---------------------------------------------------------------------------------

// ---- Ctrl+C ----------------------------------------------------------------------------------

std::expected<void, Error> acquire_interrupt() {
  const std::lock_guard lock(interrupt_mutex);
  if (interrupt_event == nullptr) {
    interrupt_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (interrupt_event == nullptr) {
      return std::unexpected(last_error());
    }
  }
  if (interrupt_holders == 0) {
    // Ctrl+C may have been ignored since the start, inherited from a parent that put the process
    // in a new process group (see platform.hpp); a handler would then never be called.
    (void)::SetConsoleCtrlHandler(nullptr, FALSE);
    if (::SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
      return std::unexpected(last_error());
    }
  }
  ++interrupt_holders;
  return {};
}

void release_interrupt() {
  const std::lock_guard lock(interrupt_mutex);
  if (interrupt_holders > 0 && --interrupt_holders == 0) {
    (void)::SetConsoleCtrlHandler(on_console_event, FALSE);
  }
}

asio::awaitable<std::expected<void, Error>> os::wait_for_interrupt_signal() {
  // The event is the process's one, shared by every wait; the Asio object owns a copy of its
  // handle. Made before the handler was first installed, under the mutex acquire_interrupt took.
  auto waiter = make_waiter(co_await asio::this_coro::executor, interrupt_event);
  if (!waiter) {
    co_return std::unexpected(std::move(waiter.error()));
  }
  // An event set before the wait began is still set: the wait sees it at once, and resets it.
  asio::error_code error;
  co_await (*waiter)->async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return std::unexpected(asio_error(error));
  }
  co_return std::expected<void, Error>{};
}

// ---- Wake-ups from other threads -------------------------------------------------------------

// An auto-reset event: a ring sets it, and the wait that it wakes resets it, so that rings before
// the wake merge and a ring before the wait began is not missed.
struct Doorbell::Parts {
  Handle event;
  std::unique_ptr<asio::windows::object_handle> waiter;  // Owns a copy of the event's handle.
};

std::expected<std::unique_ptr<Doorbell>, Error> Doorbell::create(const asio::any_io_executor& executor) {
  auto parts = std::make_unique<Parts>();
  parts->event = Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!parts->event) {
    return std::unexpected(last_error());
  }
  auto waiter = make_waiter(executor, parts->event.get());
  if (!waiter) {
    return std::unexpected(std::move(waiter.error()));
  }
  parts->waiter = std::move(*waiter);
  return std::unique_ptr<Doorbell>(new Doorbell(std::move(parts)));
}

Doorbell::Doorbell(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() { (void)::SetEvent(parts_->event.get()); }

asio::awaitable<void> Doorbell::wait() {
  asio::error_code ignored;
  co_await parts_->waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// ---- Memory ----------------------------------------------------------------------------------

// Windows has no call that makes pages writable without writing to them.
bool prefault_pages(std::span<std::byte>) { return false; }

std::expected<std::span<std::byte>, Error> map_memory(std::size_t bytes) {
  // Committed pages count against the commit limit, but take memory only when first written.
  void* memory = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (memory == nullptr) {
    return std::unexpected(last_error());
  }
  return std::span<std::byte>(static_cast<std::byte*>(memory), bytes);
}

void unmap_memory(std::span<std::byte> memory) {
  if (!memory.empty()) {
    (void)::VirtualFree(memory.data(), 0, MEM_RELEASE);
  }
}

// ---- Modules loaded on first use -------------------------------------------------------------

std::expected<void*, Error> os::open_module(const char* soname) {
  // The system folder only: a DLL of that name beside the executable or in the current folder is
  // never picked up.
  HMODULE handle = ::LoadLibraryExW(widen(soname).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle == nullptr) {
    const Error error = last_error();
    return fail(std::string(soname) + ": " + error.message);
  }
  return reinterpret_cast<void*>(handle);
}

void* Module::symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// ---- Files -----------------------------------------------------------------------------------

void DirectoryLock::release() noexcept {
  if (held()) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = NO_HANDLE;
  }
}

FileSystem& real_file_system() {
  static RealFileSystem file_system;
  return file_system;
}

}  // namespace kestrova::platform

// The hook mingw-w64's delay-load helper reads, declared with C linkage by delayimp.h (the
// library's own definition, null, is not linked when a program defines it).
PfnDliHook __pfnDliNotifyHook2 = kestrova::platform::load_delayed_dll;
