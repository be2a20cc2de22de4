// The POSIX implementation of platform.hpp and platform_wait.hpp: every system call the program
// makes lives here.
#include "kestrova/platform/platform.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform_system.hpp"
#include "kestrova/platform/platform_wait.hpp"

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

int stream_fd(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Writes all of `bytes` to `fd`; gives up on an error, which it returns. A reader that has gone
// raises SIGPIPE inside write(2), which ends the process unless the parent left it ignored.
std::expected<void, Error> write_all_or_drop(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written == 0) {
      // Nothing taken and no error: asking again would loop for ever.
      return std::unexpected(system_error(ENOSPC));
    }
    if (written > 0) {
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
        return std::unexpected(system_error(errno));
      }
      continue;
    }
    return std::unexpected(system_error(errno));
  }
  return {};
}

// The standard streams the process was started without (init_process gave them the null device).
bool started_without[3] = {false, false, false};

}  // namespace

std::expected<void, Error> os::write_bytes(Stream stream, std::string_view bytes) {
  const int fd = stream_fd(stream);
  if (started_without[fd]) {
    return std::unexpected(system_error(EBADF));  // Written to the null device, but read by nobody.
  }
  return write_all_or_drop(fd, bytes);
}

namespace {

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

// Reads `fd` (non-blocking) until it is empty; returns how many bytes there were.
std::size_t drain(int fd) {
  std::size_t count = 0;
  std::array<char, 64> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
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

Error asio_error(const std::error_code& code) { return kestrova::system_error(code.value(), code.message()); }

// An Asio descriptor on `executor` that is lent `fd` (it never closes it: see ~LentDescriptor).
// Asio sets up its event loop's own handles with the first I/O object and reports a failure there
// (out of file descriptors, say) only by throwing; it becomes an error value here.
class LentDescriptor {
 public:
  static std::expected<std::unique_ptr<LentDescriptor>, Error> make(const asio::any_io_executor& executor, int fd) {
    std::unique_ptr<LentDescriptor> made;
    try {
      made.reset(new LentDescriptor(executor));
    } catch (const std::system_error& failure) {
      return std::unexpected(asio_error(failure.code()));
    }
    asio::error_code error;
    made->descriptor_.assign(fd, error);
    if (error) {
      return std::unexpected(asio_error(error));
    }
    made->assigned_ = true;
    return made;
  }
  ~LentDescriptor() {
    if (assigned_) {
      (void)descriptor_.release();
    }
  }
  LentDescriptor(const LentDescriptor&) = delete;
  LentDescriptor& operator=(const LentDescriptor&) = delete;

  // Waits until the descriptor has something to read, and reads it all. A read rather than a
  // readiness wait: it first tries the descriptor directly, so bytes written before the wait
  // began are never missed.
  asio::awaitable<asio::error_code> read_everything() {
    std::array<char, 64> buffer{};
    asio::error_code error;
    (void)co_await descriptor_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      (void)drain(descriptor_.native_handle());
    }
    co_return error;
  }

 private:
  explicit LentDescriptor(const asio::any_io_executor& executor) : descriptor_(executor) {}
  asio::posix::stream_descriptor descriptor_;
  bool assigned_ = false;
};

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
    if (written == 0) {
      // Nothing taken and no error, which only a full device does; asking again would loop for ever.
      return std::unexpected(system_error(ENOSPC));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

// A file that is to be flushed is written in pieces of this size, and after each piece the system
// is asked to start writing it to disk (Linux's sync_file_range), so that the disk works while the
// rest is still being copied in and the flush at the end has little left to wait for. Measured on
// ext4 here: 150 MiB written and flushed in 85 ms as one write, in 58-65 ms this way; 16 MiB in 12
// against 8 ms. The flush alone decides durability, so a refused hint changes nothing.
constexpr std::size_t WRITE_BEHIND_PIECE_BYTES = 2 * 1024 * 1024;

// Writes `bytes` to `fd`, pieces already written heading for the disk when it will be flushed.
std::expected<void, Error> write_out(int fd, std::span<const std::byte> bytes, Durability durability) {
#if defined(__linux__)
  if (durability == Durability::FlushedToDisk) {
    for (std::size_t at = 0; at < bytes.size(); at += WRITE_BEHIND_PIECE_BYTES) {
      if (auto written = write_all(fd, bytes.subspan(at, std::min(WRITE_BEHIND_PIECE_BYTES, bytes.size() - at)));
          !written) {
        return written;
      }
      // The whole file's range: only pages not yet on their way are started.
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return {};
  }
#else
  (void)durability;
#endif
  return write_all(fd, bytes);
}

constexpr std::size_t READ_CHUNK_BYTES = 1024 * 1024;

using ChunkTaker = std::function<std::expected<void, Error>(std::span<const std::byte>)>;

// Reads `fd` to its end, handing each piece to `on_chunk`; stops at the first error of either.
std::expected<void, Error> read_all(int fd, const ChunkTaker& on_chunk) {
  std::vector<std::byte> buffer(READ_CHUNK_BYTES);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_error(errno));
    }
    if (got == 0) {
      return {};
    }
    if (auto taken = on_chunk(std::span(buffer.data(), static_cast<std::size_t>(got))); !taken) {
      return taken;
    }
  }
}

// Closes `fd` and returns `result`, or close's own error if only that failed: close can report a
// deferred write error, and it releases the descriptor even then.
std::expected<void, Error> close_after(int fd, std::expected<void, Error> result) {
  const auto closed = result_of(::close(fd));
  if (!result) {
    return result;
  }
  return closed;
}

// Opens a new file at `path` for writing. Nothing may be there, and nothing there is followed:
// O_EXCL fails on any entry, a symbolic link included, and never opens an existing file.
std::expected<int, Error> create_new(const std::filesystem::path& path, mode_t permission_bits) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permission_bits);
  if (fd < 0) {
    return std::unexpected(system_error(errno));
  }
  return fd;
}

// Gives the file open for writing at `fd` its permission bits (open's are masked by the umask and
// ignored for an existing file), lets `fill` write its contents, flushes it when asked, and
// closes it in every case.
std::expected<void, Error> fill_and_close(int fd, mode_t permission_bits, Durability durability,
                                          const std::function<std::expected<void, Error>(int)>& fill) {
  auto written = result_of(::fchmod(fd, permission_bits));
  if (written) {
    written = fill(fd);
  }
  if (written && durability == Durability::FlushedToDisk) {
    written = result_of(::fsync(fd));
  }
  return close_after(fd, std::move(written));
}

mode_t permission_bits_of(std::uint32_t mode) { return static_cast<mode_t>(mode & 07777U); }

#if defined(O_TMPFILE)
// An O_TMPFILE file: an inode of the folder's file system with no entry, freed with its last
// descriptor unless linkat gave it a name first.
class TmpFile final : public UnnamedFile {
 public:
  explicit TmpFile(int fd) : fd_(fd) {}
  TmpFile(const TmpFile&) = delete;
  TmpFile& operator=(const TmpFile&) = delete;
  ~TmpFile() override {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
  }

  std::expected<void, Error> append(std::span<const std::byte> bytes) override {
    if (fd_ < 0) {
      return std::unexpected(system_error(EBADF));
    }
    if (auto written = write_all(fd_, bytes); !written) {
      return written;
    }
    unsent_ += bytes.size();
    if (unsent_ >= WRITE_BEHIND_PIECE_BYTES) {
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      unsent_ = 0;
    }
    return {};
  }

  std::expected<void, Error> publish(const std::filesystem::path& path, std::uint32_t mode) override {
    if (fd_ < 0) {
      return std::unexpected(system_error(EBADF));
    }
    if (auto ready = result_of(::fchmod(fd_, permission_bits_of(mode))); !ready) {
      return ready;
    }
    if (auto flushed = result_of(::fsync(fd_)); !flushed) {
      return flushed;
    }
    // Naming an unnamed file takes its /proc link (AT_EMPTY_PATH would need a privilege); linkat
    // never replaces nor follows an entry at the new name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (auto named = result_of(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW));
        !named) {
      return named;
    }
    const int fd = std::exchange(fd_, -1);
    return result_of(::close(fd));
  }

 private:
  int fd_;
  std::size_t unsent_ = 0;  // Bytes appended since the disk was last told to start.
};
#endif

class RealFileSystem final : public FileSystem {
 public:
  std::expected<std::unique_ptr<UnnamedFile>, Error> create_unnamed_file(
      const std::filesystem::path& directory) override {
#if defined(O_TMPFILE)
    // Owner-only until publish gives the final mode: nobody else may open it by its /proc link.
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(system_error(errno));
    }
    return std::make_unique<TmpFile>(fd);
#else
    return FileSystem::create_unnamed_file(directory);
#endif
  }

  std::expected<void, Error> write_file(const std::filesystem::path& path,
                                              std::span<const std::byte> bytes, std::uint32_t mode,
                                              Durability durability) override {
    const mode_t permission_bits = permission_bits_of(mode);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          permission_bits);
    if (fd < 0) {
      return std::unexpected(system_error(errno));
    }
    return fill_and_close(fd, permission_bits, durability,
                          [&](int out) { return write_out(out, bytes, durability); });
  }

  std::expected<void, Error> create_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                         std::uint32_t mode, Durability durability) override {
    const mode_t permission_bits = permission_bits_of(mode);
    const auto fd = create_new(path, permission_bits);
    if (!fd) {
      return std::unexpected(fd.error());
    }
    return fill_and_close(*fd, permission_bits, durability,
                          [&](int out) { return write_out(out, bytes, durability); });
  }

  std::expected<void, Error> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       std::uint32_t mode, Durability durability) override {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      return std::unexpected(system_error(errno));
    }
    const mode_t permission_bits = permission_bits_of(mode);
    const auto out = create_new(to, permission_bits);
    if (!out) {
      return close_after(in, std::unexpected(out.error()));
    }
    auto copied = fill_and_close(*out, permission_bits, durability, [&](int fd) {
      return read_all(in, [&](std::span<const std::byte> chunk) { return write_out(fd, chunk, durability); });
    });
    return close_after(in, std::move(copied));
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

  std::expected<std::uint64_t, Error> file_size(const std::filesystem::path& path) override {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      return std::unexpected(system_error(errno));
    }
    return static_cast<std::uint64_t>(status.st_size);
  }

  std::expected<void, Error> read_file(const std::filesystem::path& path,
                                       const std::function<void(std::span<const std::byte>)>& on_chunk) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(system_error(errno));
    }
    return close_after(fd, read_all(fd, [&](std::span<const std::byte> chunk) -> std::expected<void, Error> {
                         on_chunk(chunk);
                         return {};
                       }));
  }

  std::expected<std::size_t, Error> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                            std::span<std::byte> into) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(system_error(errno));
    }
    std::size_t done = 0;
    while (done < into.size()) {
      const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        const int code = errno;
        (void)::close(fd);
        return std::unexpected(system_error(code));
      }
      if (got == 0) {
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    (void)::close(fd);  // Read only: nothing is lost if closing fails.
    return done;
  }

  std::expected<std::vector<std::filesystem::path>, Error> list_directory(
      const std::filesystem::path& directory) override {
    DIR* const listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
      return std::unexpected(system_error(errno));
    }
    std::vector<std::filesystem::path> names;
    for (;;) {
      errno = 0;
      const dirent* const entry = ::readdir(listing);
      if (entry == nullptr) {
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        names.emplace_back(name);
      }
    }
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) {
      return std::unexpected(system_error(read_error));
    }
    return names;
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

  std::expected<void, Error> check_renamable(const std::filesystem::path& path) override {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    struct stat entry{};
    struct stat parent{};
    if (::lstat(path.c_str(), &entry) != 0 || ::stat(folder.c_str(), &parent) != 0) {
      return std::unexpected(system_error(errno));
    }
    // With the effective ids, as the rename itself is judged; a read-only mount answers EROFS.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(system_error(errno));
    }
    const uid_t self = ::geteuid();
    if ((parent.st_mode & S_ISVTX) != 0 && self != 0 && self != entry.st_uid && self != parent.st_uid) {
      return std::unexpected(system_error(EPERM));
    }
    return {};
  }

  std::expected<DirectoryLock, Error> lock_directory(const std::filesystem::path& directory,
                                                     std::chrono::milliseconds patience,
                                                     std::stop_token stop) override {
    // The folder itself is locked, so no lock file ever appears beside the executable. flock
    // locks belong to the open file description: each call opens the folder anew and so is a
    // holder of its own, also against another thread of this process. The system drops the lock
    // with the descriptor, however the process ends.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(system_error(errno));
    }
    DirectoryLock lock(fd);
    auto taken = os::retry_lock(patience, EWOULDBLOCK, stop, ECANCELED, [fd]() -> std::expected<bool, Error> {
      for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          return true;
        }
        if (errno != EINTR) {
          break;
        }
      }
      if (errno == EWOULDBLOCK) {
        return false;
      }
      return std::unexpected(system_error(errno));
    });
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return lock;
  }
};

}  // namespace

Error system_error(int code) {
  // generic_category's text is strerror's, obtained in a thread-safe way.
  return kestrova::system_error(code, std::generic_category().message(code));
}

bool is_not_found(const Error& error) { return error.system_code == ENOENT; }

bool is_already_there(const Error& error) { return error.system_code == EEXIST; }

bool is_cancelled(const Error& error) { return error.system_code == ECANCELED; }

bool is_sharing_violation(const Error&) { return false; }

std::expected<std::unique_ptr<UnnamedFile>, Error> FileSystem::create_unnamed_file(const std::filesystem::path&) {
  return std::unexpected(system_error(EOPNOTSUPP));
}

// ---- Process ---------------------------------------------------------------------------------

void init_process() {
  // Before anything opens a file: each missing standard stream takes the lowest free number.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      started_without[fd] = true;
      (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
  (void)resolved_executable_path();
  // The console needs nothing more on POSIX: output is UTF-8 bytes as written, and SIGPIPE keeps
  // the action the process was started with (by default it ends a filter whose reader is gone).
}

std::expected<std::filesystem::path, Error> executable_path() { return resolved_executable_path(); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (std::uint64_t{process_id()} << 32);
}

std::string_view os_name() { return "linux"; }

std::string machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    char buffer[256];  // An id is 32 hex digits and a line break.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    (void)::close(fd);
    if (got <= 0) {
      continue;
    }
    std::string_view id(buffer, static_cast<std::size_t>(got));
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!id.empty() && blank(id.front())) {
      id.remove_prefix(1);
    }
    while (!id.empty() && blank(id.back())) {
      id.remove_suffix(1);
    }
    if (!id.empty()) {
      return std::string(id);
    }
  }
  return {};
}

RunningImage running_image_rule() { return RunningImage::ReplaceableInPlace; }

bool process_is_running(std::uint32_t pid) {
  // kill() reads 0 and negative numbers as process groups: those are never asked about.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
    return true;
  }
  return errno != ESRCH;  // EPERM: it exists, but is another user's.
}

// ---- Console ---------------------------------------------------------------------------------

// ---- Ctrl+C ----------------------------------------------------------------------------------

std::expected<void, Error> acquire_interrupt() {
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
  return {};
}

void release_interrupt() {
  const std::lock_guard lock(interrupt_mutex);
  if (interrupt_holders > 0 && --interrupt_holders == 0) {
    (void)set_interrupt_action(SIG_DFL);
  }
}

asio::awaitable<std::expected<void, Error>> os::wait_for_interrupt_signal() {
  // The descriptor is the process's one interrupt pipe, shared by every wait: it is lent to the
  // Asio object, never closed with it. Written once, before the handler was first installed.
  auto descriptor = LentDescriptor::make(co_await asio::this_coro::executor, interrupt_pipe[0]);
  if (!descriptor) {
    co_return std::unexpected(std::move(descriptor.error()));
  }
  if (const asio::error_code error = co_await (*descriptor)->read_everything()) {
    co_return std::unexpected(asio_error(error));
  }
  co_return std::expected<void, Error>{};
}

// ---- Wake-ups from other threads -------------------------------------------------------------

// A non-blocking, close-on-exec pipe: a ring writes a byte, the waiter reads them all.
struct Doorbell::Parts {
  int read_fd = -1;
  int write_fd = -1;
  std::unique_ptr<LentDescriptor> waiter;
  ~Parts() {
    waiter.reset();  // Before the descriptor it was lent goes.
    ::close(read_fd);
    ::close(write_fd);
  }
};

std::expected<std::unique_ptr<Doorbell>, Error> Doorbell::create(const asio::any_io_executor& executor) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::unexpected(system_error(errno));
  }
  auto parts = std::make_unique<Parts>();
  parts->read_fd = fds[0];
  parts->write_fd = fds[1];
  auto waiter = LentDescriptor::make(executor, parts->read_fd);
  if (!waiter) {
    return std::unexpected(std::move(waiter.error()));
  }
  parts->waiter = std::move(*waiter);
  return std::unique_ptr<Doorbell>(new Doorbell(std::move(parts)));
}

Doorbell::Doorbell(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() {
  const char byte = 1;
  // A full pipe already wakes the waiter, so EAGAIN loses nothing.
  while (::write(parts_->write_fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

asio::awaitable<void> Doorbell::wait() { (void)co_await parts_->waiter->read_everything(); }

// ---- Memory ----------------------------------------------------------------------------------

bool prefault_pages(std::span<std::byte> bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes.size()) & ~(page - 1);
  if (first >= last) {
    return true;
  }
  // Faults the pages in as writes would, zero-filled where new, and never touches their contents.
  return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
  (void)bytes;
  return false;
#endif
}

std::expected<std::span<std::byte>, Error> map_memory(std::size_t bytes) {
  // No swap space set aside for pages never written (MAP_NORESERVE), as for the heap's own.
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    return std::unexpected(system_error(errno));
  }
  return std::span<std::byte>(static_cast<std::byte*>(memory), bytes);
}

void unmap_memory(std::span<std::byte> memory) {
  if (!memory.empty()) {
    (void)::munmap(memory.data(), memory.size());
  }
}

// ---- Modules loaded on first use -------------------------------------------------------------

std::expected<void*, Error> os::open_module(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return fail(reason != nullptr ? reason : std::string("cannot load ") + soname);
  }
  return handle;
}

void* Module::symbol(const char* name) const { return ::dlsym(handle_, name); }

// ---- Files -----------------------------------------------------------------------------------

void DirectoryLock::release() noexcept {
  if (held()) {
    ::close(static_cast<int>(handle_));
    handle_ = NO_HANDLE;
  }
}

FileSystem& real_file_system() {
  static RealFileSystem file_system;
  return file_system;
}

}  // namespace kestrova::platform
