// The operating-system services the program uses, behind one interface: console lines, Ctrl+C,
// the running executable, the process id, files and modules loaded on first use. Today's
// implementation is POSIX (platform_posix.cpp); another system gets a file of its own beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrova::platform {

// The error value of a failed system call with error number `code`: the system's own text for it
// (strerror's wording) and the number, in Error::system_code.
Error system_error(int code);

// ---- Process ---------------------------------------------------------------------------------

// Records what later questions about the process need to know while it is still true: resolves
// the running executable's path (after a self-update swap the system's own answer would name the
// backup). Call once from main, before anything else. Also sets up the console: a standard stream
// (0, 1 or 2) that the process was started without is opened on the null device, so that no file
// or pipe the program opens later can take its number and receive its lines.
void init_process();

// The running executable's absolute path, as resolved by init_process() (or on first call).
std::expected<std::filesystem::path, Error> executable_path();

// The id of this process.
std::uint32_t process_id();

// ---- Console ---------------------------------------------------------------------------------

enum class Stream { Out, Err };

// Writes `line` and a line break to the stream as one whole line: one write, never interleaved
// with a line written by another thread. A line that cannot be written (closed stream, full
// disk) is dropped. Writing to a pipe whose reader has gone ends the process by SIGPIPE, as for
// any Unix filter: it neither hangs nor dumps core.
void write_line(Stream stream, std::string_view line);

// Writes `text` exactly as given (it may hold several lines) in one write. For reports that are
// printed as a block, such as help texts.
void write_text(Stream stream, std::string_view text);

// ---- Ctrl+C ----------------------------------------------------------------------------------

// Starts taking Ctrl+C (SIGINT) for the program and returns a native handle (on POSIX a file
// descriptor) that becomes readable each time one arrives; read_interrupt() consumes it. Every
// successful call is paired with release_interrupt_handle(). While anyone holds it, Ctrl+C is
// ours; when the last holder lets go, SIGINT gets its default action back, so a later Ctrl+C ends
// the process as usual. The handle itself is made once and stays open for the next holder. Every
// other signal keeps its default action throughout.
std::expected<int, Error> acquire_interrupt_handle();
void release_interrupt_handle();

// Consumes the pending Ctrl+C notifications of the interrupt handle; returns how many there were.
std::size_t read_interrupt();

// ---- Wake-ups from other threads -------------------------------------------------------------

// Lets a thread of its own (one a library runs) wake a task without touching the task's event
// loop: notify() makes the read handle readable until the waiter reads it empty. On POSIX a
// non-blocking, close-on-exec pipe.
class WakeupPipe {
 public:
  static std::expected<std::unique_ptr<WakeupPipe>, Error> create();
  ~WakeupPipe();
  WakeupPipe(const WakeupPipe&) = delete;
  WakeupPipe& operator=(const WakeupPipe&) = delete;

  // The handle to wait on (a file descriptor); owned by this object.
  int read_handle() const { return read_fd_; }
  // Safe from any thread; never blocks. Wake-ups that pile up before the waiter reads merge.
  void notify();

 private:
  WakeupPipe(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_;
  int write_fd_;
};

// ---- Modules loaded on first use -------------------------------------------------------------

// A shared library of the system, loaded when a feature first needs it, so that it costs nothing
// at start-up. Stays loaded for the rest of the process.
class Module {
 public:
  // Loads the library by its soname (libcurl.so.4), found where the system's loader looks for
  // libraries, or returns the already-loaded one. Fails with the loader's reason.
  static std::expected<Module, Error> load(const char* soname);
  // The address of an exported symbol, or nullptr.
  void* symbol(const char* name) const;

 private:
  explicit Module(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// ---- Files -----------------------------------------------------------------------------------

enum class Durability { Buffered, FlushedToDisk };

// The file operations of the self-updater, as an interface so that tests can make any of them
// fail. real_file_system() is the system's.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates or truncates `path` without following a symbolic link at it, gives it `mode`
  // (permission bits, not masked by the umask), writes all of `bytes`, and with FlushedToDisk
  // flushes the data to disk before returning.
  virtual std::expected<void, Error> write_file(const std::filesystem::path& path,
                                                      std::span<const std::byte> bytes,
                                                      std::uint32_t mode, Durability durability) = 0;
  // Renames `from` to `to` in one step, replacing `to`.
  virtual std::expected<void, Error> rename(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) = 0;
  // Makes `link` a second name of the file at `target` (a hard link).
  virtual std::expected<void, Error> hard_link(const std::filesystem::path& target,
                                                     const std::filesystem::path& link) = 0;
  // Deletes the file (not a directory) at `path`.
  virtual std::expected<void, Error> remove(const std::filesystem::path& path) = 0;
  // True when anything (also a dangling symbolic link) exists at `path`.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The permission bits of the file at `path`.
  virtual std::expected<std::uint32_t, Error> permissions(const std::filesystem::path& path) = 0;
  // Flushes the directory's entries (renames, new names) to disk.
  virtual std::expected<void, Error> sync_directory(const std::filesystem::path& directory) = 0;
};

FileSystem& real_file_system();

}  // namespace kestrova::platform
