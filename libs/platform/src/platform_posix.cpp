// The POSIX implementation of platform.hpp: every system call the program makes lives here.
#include "platform.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kestrova::platform {
namespace {

// ---- Process ---------------------------------------------------------------------------------

std::expected<std::filesystem::path, Error> resolve_executable_path() {
  // The link's target can be longer than any fixed buffer: grow until it fits.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return std::unexpected(system_error(errno));
    }
    const auto size = static_cast<std::size_t>(length);
    if (size < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), size));
    }
    buffer.resize(buffer.size() * 2);
  }
}

const std::expected<std::filesystem::path, Error>& resolved_executable_path() {
  static const std::expected<std::filesystem::path, Error> path = resolve_executable_path();
  return path;
}

// ---- Console ---------------------------------------------------------------------------------

std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

int stream_fd(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Writes all of `bytes` to `fd`; gives up silently on an error. A reader that has gone raises
// SIGPIPE inside write(2), which ends the process unless the parent left it ignored.
void write_all_or_drop(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written >= 0) {
      data += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A stream inherited in non-blocking mode: wait for room as a blocking write would.
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) {
        return;
      }
      continue;
    }
    return;
  }
}

void write_locked(Stream stream, std::string_view bytes) {
  const std::lock_guard lock(console_mutex());
  write_all_or_drop(stream_fd(stream), bytes);
}

// ---- Ctrl+C ----------------------------------------------------------------------------------

int interrupt_pipe[2] = {-1, -1};  // Read end, write end; set once, before the handler exists.

extern "C" void on_interrupt(int /*signal*/) {
  // Only async-signal-safe calls here. A full pipe already holds a pending notification, so a
  // failed write loses nothing.
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved_errno;
}

std::mutex interrupt_mutex;
int interrupt_holders = 0;  // Under interrupt_mutex.

// Under interrupt_mutex.
std::expected<void, Error> make_interrupt_pipe() {
  if (interrupt_pipe[0] >= 0) {
    return {};
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::unexpected(system_error(errno));
  }
  interrupt_pipe[0] = fds[0];
  interrupt_pipe[1] = fds[1];
  return {};
}

std::expected<void, Error> set_interrupt_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

// ---- Modules ---------------------------------------------------------------------------------

std::mutex module_mutex;
std::map<std::string, void*, std::less<>> loaded_modules;

// ---- Files -----------------------------------------------------------------------------------

std::expected<void, Error> result_of(int rc) {
  if (rc != 0) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

std::expected<void, Error> write_all(int fd, std::span<const std::byte> bytes) {
  const std::byte* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_error(errno));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

class RealFileSystem final : public FileSystem {
 public:
  std::expected<void, Error> write_file(const std::filesystem::path& path,
                                              std::span<const std::byte> bytes, std::uint32_t mode,
                                              Durability durability) override {
    const auto permission_bits = static_cast<mode_t>(mode & 07777U);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          permission_bits);
    if (fd < 0) {
      return std::unexpected(system_error(errno));
    }
    // open's mode is masked by the umask and ignored for an existing file: set it explicitly.
    auto written = result_of(::fchmod(fd, permission_bits));
    if (written) {
      written = write_all(fd, bytes);
    }
    if (written && durability == Durability::FlushedToDisk) {
      written = result_of(::fsync(fd));
    }
    // close can report a deferred write error; it releases the descriptor even then.
    const auto closed = result_of(::close(fd));
    if (!written) {
      return written;
    }
    return closed;
  }

  std::expected<void, Error> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) override {
    return result_of(::rename(from.c_str(), to.c_str()));
  }

  std::expected<void, Error> hard_link(const std::filesystem::path& target,
                                             const std::filesystem::path& link) override {
    return result_of(::link(target.c_str(), link.c_str()));
  }

  std::expected<void, Error> remove(const std::filesystem::path& path) override {
    return result_of(::unlink(path.c_str()));
  }

  bool exists(const std::filesystem::path& path) override {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
  }

  std::expected<std::uint32_t, Error> permissions(const std::filesystem::path& path) override {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      return std::unexpected(system_error(errno));
    }
    return static_cast<std::uint32_t>(status.st_mode & 07777U);
  }

  std::expected<void, Error> sync_directory(const std::filesystem::path& directory) override {
    const int fd = ::open(directory.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(system_error(errno));
    }
    const auto synced = result_of(::fsync(fd));
    const auto closed = result_of(::close(fd));
    if (!synced) {
      return synced;
    }
    return closed;
  }
};

}  // namespace

Error system_error(int code) {
  // generic_category's text is strerror's, obtained in a thread-safe way.
  return kestrova::system_error(code, std::generic_category().message(code));
}

// ---- Process ---------------------------------------------------------------------------------

void init_process() {
  // Before anything opens a file: each missing standard stream takes the lowest free number.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
  (void)resolved_executable_path();
  // The console needs nothing more on POSIX: output is UTF-8 bytes as written, and SIGPIPE keeps
  // the action the process was started with (by default it ends a filter whose reader is gone).
}

std::expected<std::filesystem::path, Error> executable_path() { return resolved_executable_path(); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

// ---- Console ---------------------------------------------------------------------------------

void write_line(Stream stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  write_locked(stream, whole);
}

void write_text(Stream stream, std::string_view text) { write_locked(stream, text); }

// ---- Ctrl+C ----------------------------------------------------------------------------------

std::expected<int, Error> acquire_interrupt_handle() {
  const std::lock_guard lock(interrupt_mutex);
  if (auto made = make_interrupt_pipe(); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (interrupt_holders == 0) {
    if (auto installed = set_interrupt_action(on_interrupt); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
  }
  ++interrupt_holders;
  return interrupt_pipe[0];
}

void release_interrupt_handle() {
  const std::lock_guard lock(interrupt_mutex);
  if (interrupt_holders > 0 && --interrupt_holders == 0) {
    (void)set_interrupt_action(SIG_DFL);
  }
}

std::size_t read_interrupt() {
  const int fd = interrupt_pipe[0];
  if (fd < 0) {
    return 0;
  }
  std::size_t count = 0;
  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      count += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return count;  // EAGAIN: drained.
  }
}

// ---- Wake-ups from other threads -------------------------------------------------------------

std::expected<std::unique_ptr<WakeupPipe>, Error> WakeupPipe::create() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::unexpected(system_error(errno));
  }
  return std::unique_ptr<WakeupPipe>(new WakeupPipe(fds[0], fds[1]));
}

WakeupPipe::~WakeupPipe() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void WakeupPipe::notify() {
  const char byte = 1;
  // A full pipe already wakes the waiter, so EAGAIN loses nothing.
  while (::write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// ---- Modules loaded on first use -------------------------------------------------------------

std::expected<Module, Error> Module::load(const char* soname) {
  const std::lock_guard lock(module_mutex);
  if (const auto found = loaded_modules.find(soname); found != loaded_modules.end()) {
    return Module(found->second);
  }
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return fail(reason != nullptr ? reason : std::string("cannot load ") + soname);
  }
  loaded_modules.emplace(soname, handle);
  return Module(handle);
}

void* Module::symbol(const char* name) const { return ::dlsym(handle_, name); }

// ---- Files -----------------------------------------------------------------------------------

FileSystem& real_file_system() {
  static RealFileSystem file_system;
  return file_system;
}

}  // namespace kestrova::platform
