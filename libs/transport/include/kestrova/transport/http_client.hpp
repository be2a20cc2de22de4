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
#include <span>
#include <string>
#include <vector>

#include "kestrova/transport/byte_buffer.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/transport/net_crypto.hpp"
#include "kestrova/release_format/crypto.hpp"
#include "kestrova/platform/platform_wait.hpp"

namespace kestrova::self_update {

// The certificates the client trusts, as PEM text. Asked for when a request starts, never before.
using TrustedRoots = std::function<std::shared_ptr<const std::string>()>;

struct ClientSettings {
  std::chrono::milliseconds total_timeout{120'000};  // From sending the request to the end of the body.
  TrustedRoots trusted_roots{};
  NetCryptoProvider net_crypto = &loaded_net_crypto;  // Asked only when the client is used.
  // For tests, whose servers are all on loopback: numeric addresses judged as if they were
  // public ones by the redirect rule (see HttpClient::get). Empty in the product.
  std::vector<std::string> addresses_taken_as_remote{};
  std::string user_agent{};  // Sent as User-Agent when not empty.
};

struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> declared_length;  // The Content-Length, when the response has one.
  std::optional<std::string> etag{};              // Its ETag and Last-Modified, for a later
  std::optional<std::string> last_modified{};     // conditional request.
};

enum class BodyStatus { Data, End, TooLarge };

struct BodyPart {
  BodyStatus status = BodyStatus::End;
  std::span<const std::byte> bytes{};  // Data: the body bytes that arrived since the last part.
};

class HttpGet;

// Holds the settings only: the network libraries are loaded by the first request.
class HttpClient {
 public:
  explicit HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

  // Starts a GET of `url` whose completions run on `executor`. The body goes straight into `body`
  // as it arrives, and is cut off as soon as it would pass body.limit(); a declared length past
  // the limit ends the transfer before any of the body is read. Each redirect's target must pass
  // the transport rule (transport_rule.hpp) before it is contacted. A redirect from a response
  // that came from anywhere but a loopback address must also lead to https, and never into the
  // host or its private networks (is_private_address): a target whose host is such an address is
  // not contacted, and one whose name resolves to such an address gets no request. A refused
  // target ends the transfer as "Insecure redirect target rejected: <address with its password as
  // stars>". From a loopback origin (a test's server) loopback targets stay allowed.
  // `body` must outlive the request and be left alone while it runs. Fails when the libraries cannot
  // be loaded or the request set up.
  // `headers` are further request header lines ("If-None-Match: ...").
  std::expected<std::unique_ptr<HttpGet>, Error> get(asio::any_io_executor executor, const std::string& url,
                                                     ByteBuffer& body, std::vector<std::string> headers = {}) const;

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
  HttpGet(ByteBuffer& body, netcrypto::NetCrypto& parser, std::unique_ptr<platform::Doorbell> doorbell,
          std::vector<std::string> addresses_taken_as_remote = {});
  ~HttpGet();
  HttpGet(const HttpGet&) = delete;
  HttpGet& operator=(const HttpGet&) = delete;

  // Waits for the final response's head. The error (with the client's text) means no response came.
  asio::awaitable<std::expected<ResponseHead, Error>> head();

  // Waits for body bytes and returns those that arrived since the last part (at most 1 MiB at a
  // time): Data with a view of them in the body buffer, valid until the next call; End when the
  // body is complete; TooLarge when the next bytes would have passed the limit (they are not
  // kept). Every call suspends at least once. The error is the client's, e.g. a broken connection
  // or the total timeout.
  asio::awaitable<std::expected<BodyPart, Error>> read_body();

 private:
  friend class HttpClient;
  class Listener;
  std::unique_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<netcrypto::Transfer> transfer_;  // Last: destroyed first, so the listener outlives it.
};

}  // namespace kestrova::self_update
