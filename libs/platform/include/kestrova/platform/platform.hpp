// The operating-system services the program uses, behind one interface: console lines, Ctrl+C,
// the running executable, the process id, files and modules loaded on first use. One file per
// system implements it: platform_posix.cpp and platform_windows.cpp. The waits that an Asio task
// makes on these services (Ctrl+C, wake-ups from library threads) are in platform_wait.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/error/error.hpp"

namespace kestrova::platform {

// The error value of a failed system call with error number `code` (errno on POSIX, GetLastError
// on Windows): the system's own text for it (strerror's wording; on Windows FormatMessage's, in
// UTF-8 and without its line break) and the number, in Error::system_code.
Error system_error(int code);

// True when `error` says that a name was not there (the file, or a folder on its way, is missing:
// ENOENT; ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND on Windows). The updater asks this instead
// of reading system codes, which are this platform's own.
bool is_not_found(const Error& error);

// True when `error` says that a name was taken already (EEXIST; ERROR_ALREADY_EXISTS or
// ERROR_FILE_EXISTS on Windows), as when a new file or link is made where an entry is.
bool is_already_there(const Error& error);

// True when `error` says that another process holds the file open in a way that forbids the rename
// or delete asked, which mostly passes within moments (a virus scanner or an indexer reading a file
// just written): ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED on Windows (the latter also for a
// file pending deletion, or one this user may not touch: a retry costs only time). Never on POSIX,
// where an open file stands in the way of neither.
bool is_sharing_violation(const Error& error);

// True when `error` says that a wait was given up because it was asked to stop (ECANCELED;
// ERROR_OPERATION_ABORTED on Windows), as FileSystem::lock_directory does.
bool is_cancelled(const Error& error);

// ---- Process ---------------------------------------------------------------------------------

// Records what later questions about the process need to know while it is still true: resolves
// the running executable's path (after a self-update swap the system's own answer would name the
// backup). Call once from main, before anything else. Also sets up the console: on POSIX a
// standard stream (0, 1 or 2) that the process was started without is opened on the null device,
// so that no file or pipe the program opens later can take its number and receive its lines. On
// Windows a handle never takes a standard stream's place, so nothing is opened: a stream the
// process has no handle for is simply not written to.
void init_process();

// The program's arguments, main's `argc` and `argv`, in UTF-8. On POSIX they are main's own bytes.
// On Windows main's are in the process's code page, which the executables' manifest makes UTF-8
// (Windows 10 1903 and later); where it is not, they are read from the wide command line instead.
#ifdef _WIN32
std::vector<std::string> process_arguments(int argc, char** argv);
#else
inline std::vector<std::string> process_arguments(int argc, char** argv) {
  return argc > 0 && argv != nullptr ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>();
}
#endif

// The running executable's absolute path, as resolved by init_process() (or on first call).
std::expected<std::filesystem::path, Error> executable_path();

// The id of this process.
std::uint32_t process_id();

// 64 bits from the system's random source (getrandom on Linux, BCryptGenRandom on Windows), to
// seed the spreading of work over time; not for secrets. Falls back to the clock and the process id
// should the source fail.
std::uint64_t random_seed();

// True when a process with id `pid` exists, also one of another user or one that has ended but
// was not yet waited for. False when none does, and for a number that cannot be a process id
// (0, or too large for the system's ids). In doubt (an unexpected answer of the system) true.
bool process_is_running(std::uint32_t pid);

// This machine's id, fixed for the life of its installation: on Linux the contents of
// /etc/machine-id, else of /var/lib/dbus/machine-id; on Windows the MachineGuid value under
// HKLM\SOFTWARE\Microsoft\Cryptography. White space around it is removed; empty when there is none.
std::string machine_id();

// The system's name as requests give it: "linux" or "windows".
std::string_view os_name();

// How a running executable's file can be replaced. On POSIX a rename over it replaces it in one step
// while it runs; on Windows a running image can be neither replaced nor deleted, only renamed away.
enum class RunningImage { ReplaceableInPlace, MustBeMovedAway };
RunningImage running_image_rule();

// ---- Console ---------------------------------------------------------------------------------

enum class Stream { Out, Err };

// Writes `line` and a line break ("\n" on every system) to the stream as one whole line: one
// write, never interleaved with a line written by another thread. A line that cannot be written
// (closed stream, full disk) is dropped. On POSIX, writing to a pipe whose reader has gone ends
// the process by SIGPIPE, as for any Unix filter: it neither hangs nor dumps core. Windows has no
// such signal: the line is dropped there. The text is UTF-8; on a
// Windows console it is shown as such whatever the console's code page (written as UTF-16), while
// a pipe or file receives the UTF-8 bytes.
void write_line(Stream stream, std::string_view line);

// Writes `text` exactly as given (it may hold several lines) in one write. For reports that are
// printed as a block, such as help texts.
void write_text(Stream stream, std::string_view text);

// As write_text, for output a caller must know reached its reader (a tool's result that a script
// redirects to a file): fails with the system's error when it cannot be written whole, a stream
// the process was started without included.
std::expected<void, Error> write_output(Stream stream, std::string_view text);

// ---- Ctrl+C ----------------------------------------------------------------------------------

// Starts taking Ctrl+C (SIGINT; on Windows the console's CTRL_C_EVENT) for the program: from now
// on a Ctrl+C no longer ends the process but is kept for wait_for_interrupt() (platform_wait.hpp).
// Every successful call is paired with release_interrupt(). While anyone holds it, Ctrl+C is
// ours; when the last holder lets go, Ctrl+C gets its default action back, so a later one ends the
// process as usual. A Ctrl+C that came while held and was not yet waited for is kept for the next
// wait. Every other signal (on Windows every other console event: Ctrl+Break, closing the console,
// logging off, shutting down) keeps its default action throughout.
//
// On Windows, a process started in a new process group begins with Ctrl+C ignored, inherited from
// its parent's choice. Taking Ctrl+C ends that state for the process (and it stays ended after the
// release, as SIGINT's default action comes back on POSIX whatever it was at start): a parent that
// starts the program in a group of its own does so precisely to send Ctrl+C to it alone.
std::expected<void, Error> acquire_interrupt();
void release_interrupt();

// ---- Memory ----------------------------------------------------------------------------------

// Has the system provide the memory of the whole pages inside `bytes` now, as a write to each of
// them would, but without writing: what is there stays as it is, so another thread may be
// writing to the same bytes meanwhile. For a large buffer about to be filled, so that whoever
// fills it does not stop at every new page. False, with nothing done, where the system cannot
// (Windows; Linux before 5.14) or the range is not the process's writable memory.
bool prefault_pages(std::span<std::byte> bytes);

// `bytes` bytes of writable memory of their own, zero-filled, that cost nothing until written: a
// page is backed by memory when first written to, so the whole size can be taken at once for a
// buffer that grows into it, which then never moves. Fails with the system's error. Given back,
// whole, by unmap_memory.
std::expected<std::span<std::byte>, Error> map_memory(std::size_t bytes);
void unmap_memory(std::span<std::byte> memory);

// ---- Modules loaded on first use -------------------------------------------------------------

// A shared library of the system, loaded when a feature first needs it, so that it costs nothing
// at start-up. Stays loaded for the rest of the process. (The Windows build links its network and
// crypto libraries statically and loads none this way; Module is there for the same interface.)
class Module {
 public:
  // Loads the library by its soname (libcurl.so.4), found where the system's loader looks for
  // libraries, or returns the already-loaded one. On Windows the name is a DLL's, looked for in the
  // system folder only, never beside the executable or in the current folder. Fails with the
  // loader's reason.
  static std::expected<Module, Error> load(const char* soname);
  // The address of an exported symbol, or nullptr.
  void* symbol(const char* name) const;

 private:
  explicit Module(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// ---- Files -----------------------------------------------------------------------------------

enum class Durability { Buffered, FlushedToDisk };

// An advisory lock taken by FileSystem::lock_directory, held until this object is destroyed (or
// the process ends, in whatever way). Movable; a moved-from or default-made lock holds nothing.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  // Takes over `native_handle`, the open and locked folder (a file descriptor on POSIX, a HANDLE on
  // Windows).
  explicit DirectoryLock(std::intptr_t native_handle) : handle_(native_handle) {}
  ~DirectoryLock() { release(); }
  DirectoryLock(DirectoryLock&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, NO_HANDLE);
    }
    return *this;
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return handle_ != NO_HANDLE; }

 private:
  // Closes the handle, which lets go of the lock, and leaves the object holding nothing. The one
  // part that differs by system.
  void release() noexcept;

  static constexpr std::intptr_t NO_HANDLE = -1;
  std::intptr_t handle_ = NO_HANDLE;
};

// A file being written before it has a name: made by FileSystem::create_unnamed_file, it has no
// entry in its folder until publish() gives it one. Destroyed unpublished, or left by a process that
// ends in whatever way, it is gone with nothing left behind.
class UnnamedFile {
 public:
  virtual ~UnnamedFile() = default;
  // Appends `bytes`. What is written heads for the disk at once, ahead of the flush in publish().
  virtual std::expected<void, Error> append(std::span<const std::byte> bytes) = 0;
  // Gives the file `mode` (permission bits, set explicitly: not masked by the umask), flushes it to
  // disk, and names it `path`, in the folder it was made in, where nothing may be: an entry of any
  // kind there makes it fail with the system's "exists" error, and nothing is followed or written
  // through. Afterwards it is an ordinary file, and this object has no more to do. A failure may
  // leave the name made; one that has not made it leaves the file unnamed.
  virtual std::expected<void, Error> publish(const std::filesystem::path& path, std::uint32_t mode) = 0;
};

// The file operations of the self-updater, as an interface so that tests can make any of them
// fail. real_file_system() is the system's. Each failure carries the system's error (its text and
// code, see system_error); is_not_found() classifies it.
//
// On Windows, files have no permission bits: the `mode` arguments are ignored there, and
// permissions() answers 0755 for every entry that exists (and the system's error for one that does
// not), so that a mode read from one file and given to another is harmless. Paths are UTF-8 in the
// program and UTF-16 at the system's wide API.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates or truncates `path` without following a symbolic link at it, gives it `mode`
  // (permission bits, not masked by the umask), writes all of `bytes`, and with FlushedToDisk
  // flushes the data to disk before returning.
  virtual std::expected<void, Error> write_file(const std::filesystem::path& path,
                                                      std::span<const std::byte> bytes,
                                                      std::uint32_t mode, Durability durability) = 0;
  // Creates a new file at `path`, where nothing may be: an entry of any kind there (a file, a
  // hard link of a file elsewhere, a symbolic link, even a dangling one) makes it fail with the
  // system's "exists" error, and nothing is followed or written through. Gives the file `mode`
  // (permission bits, set explicitly: not masked by the umask), writes all of `bytes`, and with
  // FlushedToDisk flushes the data to disk before returning. A failure after the file was made
  // leaves it behind, perhaps partly written.
  virtual std::expected<void, Error> create_file(const std::filesystem::path& path,
                                                 std::span<const std::byte> bytes, std::uint32_t mode,
                                                 Durability durability) = 0;
  // Creates a new file at `to` exactly as create_file does, with the contents of the file at
  // `from` (a symbolic link at `from` is followed).
  virtual std::expected<void, Error> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                               std::uint32_t mode, Durability durability) = 0;
  // Makes an unnamed file (above) in `directory`, for contents written while they arrive and
  // named once they are known to be good. Only Linux has such files (O_TMPFILE), and not on every
  // file system; elsewhere this fails with the system's "not supported" error, which is also what
  // a file system that does not override it answers.
  virtual std::expected<std::unique_ptr<UnnamedFile>, Error> create_unnamed_file(
      const std::filesystem::path& directory);
  // Renames `from` to `to` in one step, replacing `to`.
  virtual std::expected<void, Error> rename(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) = 0;
  // Makes `link` a second name of the file at `target` (a hard link). Fails when anything is at
  // `link`.
  virtual std::expected<void, Error> hard_link(const std::filesystem::path& target,
                                                     const std::filesystem::path& link) = 0;
  // Whether this process may rename the entry at `path` (to a name in its folder, or another entry
  // onto it), asked without renaming it: on POSIX the folder must be writable and searchable, and
  // in a folder with the sticky bit the entry or the folder must be this user's; on Windows the
  // entry must open for deletion (a running executable does). Fails with the system's reason. A
  // file system that does not override it answers yes.
  virtual std::expected<void, Error> check_renamable(const std::filesystem::path& path);
  // Deletes the entry (a file or a symbolic link, never what it points to; not a directory) at `path`.
  virtual std::expected<void, Error> remove(const std::filesystem::path& path) = 0;
  // True when anything (also a dangling symbolic link) exists at `path`.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The permission bits of the file at `path`.
  virtual std::expected<std::uint32_t, Error> permissions(const std::filesystem::path& path) = 0;
  // The size in bytes of the file at `path` (a symbolic link is followed).
  virtual std::expected<std::uint64_t, Error> file_size(const std::filesystem::path& path) = 0;
  // Reads the file at `path` from its start to its end, handing the contents to `on_chunk` in
  // order, a piece at a time, so that a large file is never held whole.
  virtual std::expected<void, Error> read_file(const std::filesystem::path& path,
                                               const std::function<void(std::span<const std::byte>)>& on_chunk) = 0;
  // Reads up to `into.size()` bytes of the file at `path` (a symbolic link is followed) from
  // `offset` into `into`, and returns how many it read: fewer only at the end of the file. For
  // headers and tables of a large file, without reading the rest. A file system that does not
  // override it reads from the start with read_file.
  virtual std::expected<std::size_t, Error> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                                    std::span<std::byte> into);
  // The names of the entries in `directory` (without "." and ".."), in no particular order.
  virtual std::expected<std::vector<std::filesystem::path>, Error> list_directory(
      const std::filesystem::path& directory) = 0;
  // Flushes the directory's entries (renames, new names) to disk.
  virtual std::expected<void, Error> sync_directory(const std::filesystem::path& directory) = 0;
  // Takes the advisory lock of `directory`, exclusive among all who take it this way. On POSIX it
  // is the folder's own flock (no file is made in it); on Windows a hidden file ".kestrova.lock" in
  // it, opened with no sharing and deleted when let go, so only who may write the folder takes it.
  // Exclusive against other processes, and other calls in this process too, since each call is
  // a holder of its own. Waits at most `patience` for the holder to let go, then fails with the
  // system's "would block" error; when `stop` is asked to stop meanwhile (the process is ending),
  // fails within 50 ms with the "cancelled" error (is_cancelled). Processes that do not take it are
  // not held up by it.
  virtual std::expected<DirectoryLock, Error> lock_directory(const std::filesystem::path& directory,
                                                             std::chrono::milliseconds patience,
                                                             std::stop_token stop = {}) = 0;
};

FileSystem& real_file_system();

}  // namespace kestrova::platform
