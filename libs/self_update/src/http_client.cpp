#include "http_client.hpp"

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <mutex>
#include <utility>

#include "platform.hpp"

namespace kestrova::self_update {
namespace {
// Body bytes held between the transfer thread and the task before the transfer pauses.
constexpr std::size_t PAUSE_AT_BYTES = 4 * 1024 * 1024;
}  // namespace

// Shared by the transfer thread (through the listener) and the waiting task.
struct HttpGet::State {
  State(asio::any_io_executor executor, std::uint64_t limit, std::unique_ptr<platform::WakeupPipe> pipe)
      : max_body_bytes(limit), wakeup(std::move(pipe)), doorbell(std::move(executor), wakeup->read_handle()) {}
  ~State() { doorbell.release(); }  // The pipe closes its own handles.

  std::mutex mutex;  // Guards everything below except the wake-up pipe.
  std::optional<ResponseHead> head;
  std::vector<std::byte> pending;
  std::uint64_t received = 0;
  std::uint64_t max_body_bytes;
  bool too_large = false;
  bool paused = false;
  bool finished = false;
  std::optional<std::string> error;

  // Rung by the transfer thread after every change. The thread touches only the pipe, never an
  // Asio object, so it may go on ringing while the runtime shuts down and drops the waiting task.
  std::unique_ptr<platform::WakeupPipe> wakeup;
  asio::posix::stream_descriptor doorbell;

  void ring() { wakeup->notify(); }

  // Returns after at least one ring (or at once when rings are pending). Reading, rather than
  // waiting for readiness, tries the pipe first, so a ring that came just before is never missed.
  asio::awaitable<void> wait() {
    std::array<char, 64> rings{};
    asio::error_code ignored;
    (void)co_await doorbell.async_read_some(asio::buffer(rings), asio::redirect_error(asio::use_awaitable, ignored));
  }
};

class HttpGet::Listener final : public netcrypto::TransferListener {
 public:
  explicit Listener(State& state) : state_(state) {}

  void on_head(int status, std::optional<std::uint64_t> declared_length) override {
    {
      const std::lock_guard lock(state_.mutex);
      state_.head = ResponseHead{status, declared_length};
    }
    state_.ring();
  }

  BodyAction on_body(std::span<const std::byte> bytes) override {
    BodyAction action = BodyAction::Continue;
    {
      const std::lock_guard lock(state_.mutex);
      if (bytes.size() > state_.max_body_bytes - state_.received) {
        state_.too_large = true;
        action = BodyAction::Abort;
      } else if (state_.pending.size() >= PAUSE_AT_BYTES) {
        state_.paused = true;
        return BodyAction::Pause;  // The task is behind; it resumes the transfer when it catches up.
      } else {
        state_.pending.insert(state_.pending.end(), bytes.begin(), bytes.end());
        state_.received += bytes.size();
      }
    }
    state_.ring();
    return action;
  }

  void on_finished(std::optional<std::string> error) override {
    {
      const std::lock_guard lock(state_.mutex);
      state_.finished = true;
      state_.error = std::move(error);
    }
    state_.ring();
  }

 private:
  State& state_;
};

HttpGet::HttpGet(asio::any_io_executor executor, std::uint64_t max_body_bytes,
                 std::unique_ptr<platform::WakeupPipe> wakeup)
    : state_(std::make_unique<State>(std::move(executor), max_body_bytes, std::move(wakeup))),
      listener_(std::make_unique<Listener>(*state_)) {}

HttpGet::~HttpGet() {
  transfer_.reset();  // Cancels and joins the transfer thread: no listener call comes after this.
}

asio::awaitable<std::expected<ResponseHead, Error>> HttpGet::head() {
  for (;;) {
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->head) {
        co_return *state_->head;
      }
      if (state_->finished) {
        co_return fail(state_->error.value_or("the transfer ended without a response"));
      }
    }
    co_await state_->wait();
  }
}

asio::awaitable<std::expected<BodyStatus, Error>> HttpGet::read_body(std::vector<std::byte>& bytes) {
  bytes.clear();
  // Every call suspends at least once, also when bytes are already waiting: a body that arrives
  // faster than the task consumes it must not keep the task from being dropped at shutdown.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    bool resume = false;
    {
      const std::lock_guard lock(state_->mutex);
      if (!state_->pending.empty()) {
        std::swap(bytes, state_->pending);
        resume = std::exchange(state_->paused, false);
      } else if (state_->too_large) {
        co_return BodyStatus::TooLarge;
      } else if (state_->finished) {
        if (state_->error) {
          co_return fail(*state_->error);
        }
        co_return BodyStatus::End;
      }
    }
    if (!bytes.empty()) {
      if (resume) {
        transfer_->resume();
      }
      co_return BodyStatus::Data;
    }
    co_await state_->wait();
  }
}

std::expected<std::unique_ptr<HttpGet>, Error> HttpClient::get(asio::any_io_executor executor,
                                                               const std::string& url,
                                                               std::uint64_t max_body_bytes) const {
  const auto module = settings_.net_crypto();
  if (!module) {
    return std::unexpected(module.error());
  }
  const std::shared_ptr<const std::string> roots =
      settings_.trusted_roots ? settings_.trusted_roots() : std::make_shared<const std::string>();
  netcrypto::GetRequest request;
  request.url = url;
  request.total_timeout_ms = settings_.total_timeout.count();
  request.trusted_roots_pem = *roots;  // Copied by the client when the request is set up.
  auto wakeup = platform::WakeupPipe::create();
  if (!wakeup) {
    return fail(wakeup.error().message);
  }
  auto get = std::make_unique<HttpGet>(std::move(executor), max_body_bytes, std::move(*wakeup));
  std::string error;
  get->transfer_ = (*module)->start_get(request, *get->listener_, error);
  if (!get->transfer_) {
    return fail(error);
  }
  return get;
}

std::expected<netcrypto::NetCrypto*, Error> HttpClient::url_parser() const { return settings_.net_crypto(); }

}  // namespace kestrova::self_update
