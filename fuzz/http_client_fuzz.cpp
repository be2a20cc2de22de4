// libFuzzer harness for the client's own HTTP handling: a scripted transfer plays redirects (each
// from an address, to a target), the connection's address, the final head (status, declared
// length) and the body in parts of any size, and honours the client's Pause by waiting for its
// resume, while fetch_with_limit reads the body on the runtime as the updater does. Beyond the
// sanitizers' checks it traps when a result breaks the client's promises: the body is the parts
// in order, never more than the limit; a refused redirect leaves it empty; each failure is the one
// the script called for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "kestrova/runtime/runtime.hpp"
#include "kestrova/system_crypto/system_crypto.hpp"
#include "kestrova/transport/fetch_with_limit.hpp"
#include "kestrova/transport/http_client.hpp"

namespace {

using namespace kestrova::self_update;
using netcrypto::TransferListener;

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// Reads the fuzzer's bytes as the script's numbers and texts; past the end, zeros and empty texts.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t number(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value = value << 8 | (at_ < size_ ? data_[at_++] : 0U);
    }
    return value;
  }
  std::string text() {
    const std::size_t length = std::min<std::size_t>(number(1), size_ - std::min(at_, size_));
    std::string taken(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return taken;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Addresses a response may come from or a connection lead to; or the input's own text.
constexpr std::string_view ADDRESSES[] = {"127.0.0.1", "::1", "203.0.113.7", "10.0.0.1", "::ffff:127.0.0.1",
                                          "169.254.169.254", "fe80::1%eth0", "2001:db8::1", ""};

struct Redirect {
  std::string from, to;
};

struct Script {
  std::vector<Redirect> redirects;
  std::string connected;
  int status = 200;
  std::optional<std::uint64_t> declared;
  std::vector<std::size_t> parts;
  std::optional<std::string> error;  // The transfer ends with this error after the body.
  std::size_t limit = 1;

  std::string address(Input& input) {
    const std::uint32_t pick = input.number(1);
    return pick < std::size(ADDRESSES) ? std::string(ADDRESSES[pick]) : input.text();
  }

  explicit Script(Input& input) {
    limit = 1 + input.number(3) % (2 * 1024 * 1024);
    for (std::uint32_t n = input.number(1) % 4; n > 0; --n) {
      std::string from = address(input);
      redirects.push_back({std::move(from), input.text()});
    }
    connected = address(input);
    status = static_cast<int>(input.number(2) % 1000);
    const std::uint32_t declaring = input.number(1) % 3;
    if (declaring == 1) {
      declared = input.number(3);
    } else if (declaring == 2) {
      declared = limit + input.number(1) % 2;  // At the limit, or one past it.
    }
    for (std::uint32_t n = input.number(1) % 24; n > 0; --n) {
      parts.push_back(input.number(3) % (512 * 1024 + 1));
    }
    if (input.number(1) % 4 == 0) {
      error = "Recv failure: Connection reset by peer";
    }
  }
};

// The byte at `offset` of the scripted body: any pattern that shows a byte out of place.
std::byte body_byte(std::size_t offset) { return static_cast<std::byte>(offset * 31 + offset / 251); }

class ScriptedTransfer final : public netcrypto::Transfer {
 public:
  ScriptedTransfer(const Script& script, TransferListener& listener)
      : script_(script), listener_(listener), thread_([this] { run(); }) {}
  ~ScriptedTransfer() override {
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ScriptedTransfer(const ScriptedTransfer&) = delete;
  ScriptedTransfer& operator=(const ScriptedTransfer&) = delete;

  void resume() override {
    {
      const std::lock_guard lock(mutex_);
      resumed_ = true;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    for (const Redirect& hop : script_.redirects) {
      if (auto refused = listener_.on_redirect(hop.to, hop.from)) {
        listener_.on_finished(std::move(refused));
        return;
      }
    }
    if (auto refused = listener_.on_connected(script_.connected)) {
      listener_.on_finished(std::move(refused));
      return;
    }
    if (listener_.on_head(script_.status, script_.declared, false) == TransferListener::HeadAction::Stop) {
      listener_.on_finished("Failure writing output to destination");
      return;
    }
    std::vector<std::byte> part;
    for (const std::size_t size : script_.parts) {
      part.resize(size);
      for (std::size_t i = 0; i < size; ++i) {
        part[i] = body_byte(taken_ + i);
      }
      for (;;) {
        const auto action = listener_.on_body(part);
        if (action == TransferListener::BodyAction::Continue) {
          taken_ += size;
          break;
        }
        if (action == TransferListener::BodyAction::Abort) {
          listener_.on_finished("Failure writing output to destination");
          return;
        }
        // Paused: offered again once resumed. A resume that never comes ends the run here (the
        // client's own waits are bounded by its timeout, which a fuzz run does not sit out).
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return resumed_ || cancelled_; })) {
          __builtin_trap();
        }
        if (cancelled_) {
          return;
        }
        resumed_ = false;
      }
    }
    listener_.on_finished(script_.error);
  }

  const Script& script_;
  TransferListener& listener_;
  std::size_t taken_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool resumed_ = false;
  bool cancelled_ = false;
  std::thread thread_;
};

// The system's URL parser (libcurl's, by soname) and a transfer that plays the script.
class ScriptedNetwork final : public netcrypto::NetCrypto {
 public:
  ScriptedNetwork(netcrypto::Crypto& crypto, const Script& script) : crypto_(crypto), script_(script) {}

  std::unique_ptr<netcrypto::Transfer> start_get(const netcrypto::GetRequest&, TransferListener& listener,
                                                 std::string&) override {
    return std::make_unique<ScriptedTransfer>(script_, listener);
  }
  netcrypto::UrlParts parse_url(std::string_view url) override { return crypto_.parse_url(url); }
  std::unique_ptr<netcrypto::Sha256> new_sha256() override { return nullptr; }
  bool is_valid_ed25519_point(std::span<const std::uint8_t, 32>) override { return false; }
  bool verify_ed25519(std::span<const std::uint8_t, 32>, std::span<const std::byte>,
                      std::span<const std::uint8_t, 64>) override {
    return false;
  }
  std::optional<std::vector<std::byte>> base64_decode(std::string_view) override { return std::nullopt; }
  std::string base64_encode(std::span<const std::byte>) override { return {}; }

 private:
  netcrypto::Crypto& crypto_;
  const Script& script_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrova::runtime::Runtime runtime(1);
  static netcrypto::Crypto* const crypto = [] {
    const auto loaded = kestrova::system_crypto::loaded_crypto();
    require(loaded.has_value());
    return *loaded;
  }();
  Input input(data, size);
  const Script script(input);
  ScriptedNetwork network(*crypto, script);
  const HttpClient client(ClientSettings{
      .net_crypto = [&network]() -> std::expected<netcrypto::NetCrypto*, kestrova::Error> { return &network; }});

  ByteBuffer body(script.limit);
  std::size_t seen = 0;
  bool in_order = true;
  const auto result = runtime.block_on([&]() -> asio::awaitable<std::expected<void, FetchFailure>> {
    auto fetched = co_await fetch_with_limit(client, co_await asio::this_coro::executor, "https://origin.test/x", body,
                                             [&](std::span<const std::byte> part) {
                                               for (std::size_t i = 0; i < part.size(); ++i) {
                                                 in_order = in_order && part[i] == body_byte(seen + i);
                                               }
                                               seen += part.size();
                                             });
    co_return fetched;
  }());
  require(in_order);
  require(body.size() <= script.limit);
  for (std::size_t i = 0; i < body.size(); ++i) {
    require(body.bytes()[i] == body_byte(i));
  }
  std::size_t total = 0;
  for (const std::size_t part : script.parts) {
    total += part;
  }
  const bool success_status = script.status >= 200 && script.status <= 299;
  if (result) {
    require(success_status && !script.error);
    require(body.size() == total && seen == total);
    require(!script.declared || *script.declared <= script.limit);
    return 0;
  }
  switch (result.error().kind) {
    case FetchFailure::Kind::NotSent:
      require(body.size() == 0);
      break;
    case FetchFailure::Kind::HttpError:
      require(!success_status && result.error().status == script.status);
      break;
    case FetchFailure::Kind::DeclaredTooLarge:
      require(script.declared && *script.declared > script.limit && body.size() == 0);
      break;
    case FetchFailure::Kind::TooLarge:
      require(total > script.limit);
      break;
    case FetchFailure::Kind::BodyBroken:
      require(script.error.has_value() || total > script.limit);
      break;
  }
  return 0;
}
