#include "kestrova/transport/http_client.hpp"

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/platform_wait.hpp"
#include "kestrova/release_format/transport_rule.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {
// The most body bytes one part hands over. It bounds how long the transfer may wait for the task
// to give back its view before the buffer can move, and how long the task goes between two
// suspensions (where shutdown may drop it).
constexpr std::size_t MAX_PART_BYTES = 1024 * 1024;

// The system provides a page of a new buffer when it is first written, which can cost as much as
// receiving the bytes for it (on our loopback benchmark it did). The task, which mostly waits for
// the transfer, writes to the pages just ahead of the body, so that the transfer thread finds them
// there: at most this far ahead of the body and never past its declared length, so that it holds
// next to no memory the body will not fill.
constexpr std::size_t PREPARE_AHEAD_BYTES = 1024 * 1024;
// What the task leaves to the transfer directly after the body: about one read.
constexpr std::size_t PREPARE_GAP_BYTES = 128 * 1024;
// What the task prepares at a time, between two parts.
constexpr std::size_t PREPARE_BYTES = 256 * 1024;
constexpr std::size_t PAGE_BYTES = 4096;  // Or a divisor of the page size: every page is written.

void write_every_page(std::span<std::byte> bytes) {
  for (std::size_t offset = 0; offset < bytes.size(); offset += PAGE_BYTES) {
    bytes[offset] = std::byte{0};
  }
  if (!bytes.empty()) {
    bytes.back() = std::byte{0};
  }
}

// A body at least this long, with its length declared, has its room faulted in by a thread of
// its own (PageFaulter) rather than by the task.
constexpr std::size_t FAULT_AHEAD_MIN_BYTES = 4 * 1024 * 1024;
// What the page faulter asks for at a time: how long it takes to stop.
constexpr std::size_t FAULT_STEP_BYTES = 2 * 1024 * 1024;

// Has the system provide the pages of a body's room, from its start on, while the body arrives.
// Every new page costs the thread that first writes to it a fault, about 60 ms for 150 MiB here,
// which the transfer thread paid beside receiving the bytes (the task's preparation, below, did
// not keep ahead of it). This thread takes them on instead, from the head on. It never reads or
// writes the bytes (platform::prefault_pages), so it needs no lock, and a page the transfer
// reaches first is simply there already.
class PageFaulter {
 public:
  explicit PageFaulter(std::span<std::byte> room) : thread_([this, room] { run(room); }) {}
  ~PageFaulter() {
    stop_.store(true);
    thread_.join();
  }
  PageFaulter(const PageFaulter&) = delete;
  PageFaulter& operator=(const PageFaulter&) = delete;

 private:
  void run(std::span<std::byte> room) {
    for (std::size_t at = 0; at < room.size() && !stop_.load(); at += FAULT_STEP_BYTES) {
      if (!platform::prefault_pages(room.subspan(at, std::min(FAULT_STEP_BYTES, room.size() - at)))) {
        return;  // The system cannot: the transfer faults its pages itself, as without this thread.
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;  // Last: it starts once the flag is there.
};
}  // namespace

// Shared by the transfer thread (through the listener) and the waiting task. The transfer thread
// appends to the body under the mutex; the task reads the bytes it was handed, and writes to the
// pages it prepares, without it. That is safe because an append never touches bytes already
// there, never writes where the task prepares, and never moves the storage while the task holds
// a view or prepares (`lent`, `preparing`): an append that would have to pauses the transfer
// instead, and the task makes the room, or gives up the pages, and resumes it.
struct HttpGet::State {
  State(ByteBuffer& buffer, std::unique_ptr<platform::Doorbell> bell) : body(buffer), doorbell(std::move(bell)) {}

  std::mutex mutex;  // Guards everything below except the doorbell.
  std::optional<ResponseHead> head;
  ByteBuffer& body;
  std::size_t handed_over = 0;           // Body bytes already given to the task.
  bool lent = false;                     // The task holds a view of the body: it must not move.
  std::optional<std::size_t> room_wanted;  // The transfer is paused until this much room is made.
  std::size_t prepared_end = 0;            // The task has written to the pages below this offset.
  std::optional<std::size_t> preparing;    // The task writes to the pages from this offset on.
  bool encoded = false;  // The body is decoded as it arrives: it must never pause (see on_head).
  bool too_large = false;
  bool finished = false;
  bool waiting = false;  // The task found nothing to take and waits for a ring.
  std::optional<std::string> error;

  // Faults in the room of a long body whose length was declared, while the storage stays where
  // it is: stopped (and joined) before anything moves it.
  std::unique_ptr<PageFaulter> faulter;

  // Rung by the transfer thread only when the task waits, so a fast body costs one ring per wait
  // rather than one per callback. Ringing touches only the system's object, never an Asio one, so
  // the thread may go on ringing while the runtime shuts down and drops the waiting task.
  std::unique_ptr<platform::Doorbell> doorbell;

  // Under the mutex: whether the task is to be rung once the mutex is released.
  bool take_waiter() { return std::exchange(waiting, false); }
  void ring() { doorbell->ring(); }

  // Under the mutex: starts faulting in the next `count` bytes of room. Without a thread to do it,
  // the transfer faults them in itself.
  void start_faulter(std::size_t count) {
    try {
      faulter = std::make_unique<PageFaulter>(body.spare_capacity().first(count));
    } catch (const std::system_error&) {
      faulter.reset();
    }
  }

  // Under the mutex: whether the transfer must wait before it appends `count` bytes.
  bool must_wait_to_append(std::size_t count) const {
    const bool held = lent || preparing.has_value();
    return (held && !body.fits_in_place(count)) || (preparing && body.size() + count > *preparing);
  }

  // Under the mutex: the pages the task is to prepare next (and marks them `preparing`), or none.
  std::span<std::byte> claim_pages_to_prepare() {
    if (faulter) {
      return {};
    }
    const std::size_t size = body.size();
    std::size_t end = std::min(body.capacity(), size + PREPARE_AHEAD_BYTES);
    if (head && head->declared_length && *head->declared_length < end) {
      end = static_cast<std::size_t>(*head->declared_length);
    }
    const std::size_t from = std::max(prepared_end, size + PREPARE_GAP_BYTES);
    if (finished || encoded || from >= end) {
      return {};
    }
    end = std::min(end, from + PREPARE_BYTES);
    preparing = from;
    return body.spare_capacity().subspan(from - size, end - from);
  }

  // Under the mutex: the task is done with the pages it claimed; true when the transfer waited
  // for them and may go on now.
  bool release_prepared_pages(std::size_t end) {
    prepared_end = end;
    preparing.reset();
    if (room_wanted && body.fits_in_place(*room_wanted)) {
      room_wanted.reset();
      return true;
    }
    return false;
  }

  // Returns after the ring that follows `waiting = true` (or at once when it came already: the
  // doorbell keeps a ring that came before the wait began).
  asio::awaitable<void> wait() { return doorbell->wait(); }
};

class HttpGet::Listener final : public netcrypto::TransferListener {
 public:
  Listener(State& state, netcrypto::NetCrypto& parser, std::vector<std::string> taken_as_remote)
      : state_(state), parser_(parser), taken_as_remote_(std::move(taken_as_remote)) {}

  // Called on the transfer thread; the parser makes a handle of its own per call. A response from
  // outside the host may send the client on to https elsewhere outside, nowhere else: not into
  // the services that listen on the host or its private networks, whose addresses it could never
  // have reached itself. The target's host is judged here when it is an address, and the address
  // its name resolves to once it is connected (on_connected), before anything is sent there. An
  // origin the client cannot name counts as outside.
  std::optional<std::string> on_redirect(std::string_view next_url, std::string_view from_address) override {
    target_ = next_url;
    from_outside_ = !is_loopback_address(from_address) || taken_as_remote(from_address);
    if (!transport_allowed(next_url, &parser_)) {
      return refusal();
    }
    if (from_outside_) {
      const netcrypto::UrlParts parts = parser_.parse_url(next_url);
      if (!parts.parsed || parts.scheme != "https" || leads_inside(parts.host)) {
        return refusal();
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> on_connected(std::string_view address) override {
    if (from_outside_ && leads_inside(address)) {
      return refusal();
    }
    return std::nullopt;
  }

  void on_validators(std::optional<std::string> etag, std::optional<std::string> last_modified) override {
    etag_ = std::move(etag);
    last_modified_ = std::move(last_modified);
  }

  HeadAction on_head(int status, std::optional<std::uint64_t> declared_length, bool encoded) override {
    bool wake = false;
    HeadAction action = HeadAction::ReadBody;
    {
      const std::lock_guard lock(state_.mutex);
      state_.head = ResponseHead{status, declared_length, std::move(etag_), std::move(last_modified_)};
      state_.encoded = encoded;
      ByteBuffer& body = state_.body;
      // An encoded length past the limit means more bytes received than the limit allows.
      if (declared_length && *declared_length > body.limit()) {
        action = HeadAction::Stop;
      } else if (encoded && status >= 200 && status <= 299 && !state_.lent && !state_.preparing) {
        // A paused decoder keeps decoding what it has into memory of its own, as much as a gzip
        // bomb makes of it: so an encoded body gets room for the whole limit now (untouched room
        // costs no memory), never moves, and prepares no pages, so that it never has to pause.
        (void)body.reserve_more(body.limit() - body.size());
      } else if (declared_length && status >= 200 && status <= 299 && !state_.lent && !state_.preparing) {
        // The whole body's room at once: one allocation, and no move or pause while it arrives.
        // Untouched room costs no memory, and the length is within the limit.
        (void)body.reserve_more(static_cast<std::size_t>(*declared_length));
        if (*declared_length >= FAULT_AHEAD_MIN_BYTES && body.fits_in_place(*declared_length) && !state_.faulter) {
          state_.start_faulter(static_cast<std::size_t>(*declared_length));
        }
      }
      wake = state_.take_waiter();
    }
    if (wake) {
      state_.ring();
    }
    return action;
  }

  BodyAction on_body(std::span<const std::byte> bytes) override {
    bool wake = false;
    BodyAction action = BodyAction::Continue;
    {
      const std::lock_guard lock(state_.mutex);
      ByteBuffer& body = state_.body;
      if (bytes.size() > body.limit() - body.size()) {
        state_.too_large = true;
        action = BodyAction::Abort;
      } else if (state_.must_wait_to_append(bytes.size())) {
        state_.room_wanted = bytes.size();
        action = BodyAction::Pause;
      } else {
        if (!body.fits_in_place(bytes.size())) {
          state_.faulter.reset();  // The storage moves.
        }
        body.append(bytes);
      }
      wake = state_.take_waiter();
    }
    if (wake) {
      state_.ring();
    }
    return action;
  }

  BodyAction on_received(std::uint64_t received_bytes) override {
    const std::lock_guard lock(state_.mutex);
    if (received_bytes > state_.body.limit()) {
      state_.too_large = true;
      return BodyAction::Abort;
    }
    return BodyAction::Continue;
  }

  void on_finished(std::optional<std::string> error) override {
    bool wake = false;
    {
      const std::lock_guard lock(state_.mutex);
      state_.finished = true;
      state_.error = std::move(error);
      wake = state_.take_waiter();
    }
    if (wake) {
      state_.ring();
    }
  }

 private:
  bool taken_as_remote(std::string_view address) const {
    return std::ranges::find(taken_as_remote_, address) != taken_as_remote_.end();
  }
  bool leads_inside(std::string_view address) const {
    return is_private_address(address) && !taken_as_remote(address);
  }
  std::string refusal() const {
    return "Insecure redirect target rejected: " + text::remote_text(redact_password(target_));
  }

  State& state_;
  netcrypto::NetCrypto& parser_;
  const std::vector<std::string> taken_as_remote_;
  // The transfer thread's alone: the last redirect's target, and whether it came from outside.
  std::string target_;
  bool from_outside_ = false;
  std::optional<std::string> etag_;  // On the transfer thread, from on_validators to on_head.
  std::optional<std::string> last_modified_;
};

HttpGet::HttpGet(ByteBuffer& body, netcrypto::NetCrypto& parser, std::unique_ptr<platform::Doorbell> doorbell,
                 std::vector<std::string> addresses_taken_as_remote)
    : state_(std::make_unique<State>(body, std::move(doorbell))),
      listener_(std::make_unique<Listener>(*state_, parser, std::move(addresses_taken_as_remote))) {}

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
      state_->waiting = true;
    }
    co_await state_->wait();
  }
}

asio::awaitable<std::expected<BodyPart, Error>> HttpGet::read_body() {
  // Every call suspends at least once, also when bytes are already waiting: a body that arrives
  // faster than the task consumes it must not keep the task from being dropped at shutdown.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    bool resume = false;
    std::optional<std::expected<BodyPart, Error>> part;
    std::span<std::byte> to_prepare;
    {
      const std::lock_guard lock(state_->mutex);
      State& state = *state_;
      state.lent = false;  // The view handed out last time is given back: the body may move now.
      if (state.room_wanted) {
        // When the room cannot be had, the bytes offered again end the transfer as too large.
        if (!state.body.fits_in_place(*state.room_wanted)) {
          state.faulter.reset();  // The storage moves.
        }
        (void)state.body.reserve_more(*state.room_wanted);
        state.room_wanted.reset();
        resume = true;
      }
      if (state.handed_over < state.body.size()) {
        const std::size_t count = std::min(state.body.size() - state.handed_over, MAX_PART_BYTES);
        part = BodyPart{BodyStatus::Data, state.body.bytes().subspan(state.handed_over, count)};
        state.handed_over += count;
        state.lent = true;
        to_prepare = state.claim_pages_to_prepare();
      } else if (state.too_large) {
        part = BodyPart{BodyStatus::TooLarge};
      } else if (state.finished && state.error) {
        part = fail(*state.error);
      } else if (state.finished) {
        part = BodyPart{BodyStatus::End};
      } else {
        state.waiting = true;
      }
    }
    if (resume) {
      transfer_->resume();
    }
    if (!to_prepare.empty()) {
      write_every_page(to_prepare);
      bool waited = false;
      {
        const std::lock_guard lock(state_->mutex);
        waited = state_->release_prepared_pages(*state_->preparing + to_prepare.size());
      }
      if (waited) {
        transfer_->resume();
      }
    }
    if (part) {
      co_return std::move(*part);
    }
    co_await state_->wait();
  }
}

std::expected<std::unique_ptr<HttpGet>, Error> HttpClient::get(asio::any_io_executor executor,
                                                               const std::string& url, ByteBuffer& body,
                                                               std::vector<std::string> headers) const {
  const auto module = settings_.net_crypto();
  if (!module) {
    return std::unexpected(module.error());
  }
  netcrypto::GetRequest request;
  request.url = url;
  request.total_timeout_ms = settings_.total_timeout.count();
  request.trusted_roots_pem = settings_.trusted_roots ? settings_.trusted_roots() : nullptr;
  request.user_agent = settings_.user_agent;
  request.headers = std::move(headers);
  auto doorbell = platform::Doorbell::create(executor);
  if (!doorbell) {
    return fail(doorbell.error().message);
  }
  auto get = std::make_unique<HttpGet>(body, **module, std::move(*doorbell), settings_.addresses_taken_as_remote);
  std::string error;
  get->transfer_ = (*module)->start_get(request, *get->listener_, error);
  if (!get->transfer_) {
    return fail(error);
  }
  return get;
}

std::expected<netcrypto::NetCrypto*, Error> HttpClient::url_parser() const { return settings_.net_crypto(); }

}  // namespace kestrova::self_update
