#include "file_send.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrova::testing {
namespace {

constexpr std::size_t MAX_SENDFILE_BYTES = std::size_t{1} << 30;

// Closes the file when the send ends, however it ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// sendfile to a peer that has left raises SIGPIPE in the sending thread (it takes no MSG_NOSIGNAL);
// the server's thread keeps it blocked.
void block_broken_pipe_signal_in_this_thread() {
  thread_local const bool blocked = [] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr) == 0;
  }();
  static_cast<void>(blocked);
}

}  // namespace

asio::awaitable<std::optional<bool>> send_file_natively(asio::ip::tcp::socket& socket, std::string_view head,
                                                       const std::filesystem::path& path, std::uint64_t length) {
  block_broken_pipe_signal_in_this_thread();
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) co_return false;
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // The head is held back (MSG_MORE) until sendfile's first bytes join it.
  std::size_t sent_head = 0;
  while (sent_head < head.size()) {
    sent_head += co_await socket.async_send(asio::buffer(head.substr(sent_head)), MSG_MORE, token);
    if (ec) co_return false;
  }
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  std::uint64_t offset = 0;
  auto file_offset = static_cast<off_t>(0);
  while (offset < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(MAX_SENDFILE_BYTES, length - offset));
    const ssize_t sent = ::sendfile(socket.native_handle(), file.get(), &file_offset, want);
    if (sent > 0) {
      offset += static_cast<std::uint64_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      co_await socket.async_wait(asio::ip::tcp::socket::wait_write, token);
      if (ec) co_return false;
    } else {
      co_return false;  // The peer left, or the file shrank.
    }
  }
  co_return true;
}

}  // namespace kestrova::testing
