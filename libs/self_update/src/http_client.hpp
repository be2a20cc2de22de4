// The updater's HTTPS client: one GET at a time per request object, whose waits (response head,
// body bytes) are Asio suspension points, so that dropping the waiting task cancels the transfer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "net_crypto.hpp"
#include "net_crypto_module.hpp"
#include "platform.hpp"

namespace kestrova::self_update {

// The certificates the client trusts, as PEM text. Asked for when a request starts, never before.
using TrustedRoots = std::function<std::shared_ptr<const std::string>()>;

struct ClientSettings {
  std::chrono::milliseconds total_timeout{120'000};  // From sending the request to the end of the body.
  TrustedRoots trusted_roots{};
  NetCryptoProvider net_crypto = &loaded_net_crypto;  // Asked only when the client is used.
};

struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> declared_length;  // The Content-Length, when the response has one.
};

enum class BodyStatus { Data, End, TooLarge };

class HttpGet;

// Holds the settings only: the network libraries are loaded by the first request.
class HttpClient {
 public:
  explicit HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

  // Starts a GET of `url` whose completions run on `executor`. The body is cut off as soon as it
  // would pass `max_body_bytes`. Fails when the libraries cannot be loaded or the request set up.
  std::expected<std::unique_ptr<HttpGet>, Error> get(asio::any_io_executor executor, const std::string& url,
                                                     std::uint64_t max_body_bytes) const;

  // The client's URL parser (for the transport rule). Fails, with the loader's reason, when the
  // network interface cannot be had: no address can then be checked, and nothing can be sent.
  std::expected<netcrypto::NetCrypto*, Error> url_parser() const;

  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
};

// One request in flight. Destroying it cancels the transfer at once.
class HttpGet {
 public:
  struct State;
  HttpGet(asio::any_io_executor executor, std::uint64_t max_body_bytes, std::unique_ptr<platform::WakeupPipe> wakeup);
  ~HttpGet();
  HttpGet(const HttpGet&) = delete;
  HttpGet& operator=(const HttpGet&) = delete;

  // Waits for the final response's head. The error (with the client's text) means no response came.
  asio::awaitable<std::expected<ResponseHead, Error>> head();

  // Waits for body bytes and hands over all that arrived since the last call (replacing the
  // contents of `bytes`): Data with bytes, End when the body is complete, TooLarge when the next
  // bytes would have passed the limit (they are not handed over). The error is the client's,
  // e.g. a broken connection or the total timeout.
  asio::awaitable<std::expected<BodyStatus, Error>> read_body(std::vector<std::byte>& bytes);

 private:
  friend class HttpClient;
  class Listener;
  std::unique_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<netcrypto::Transfer> transfer_;  // Last: destroyed first, so the listener outlives it.
};

}  // namespace kestrova::self_update
