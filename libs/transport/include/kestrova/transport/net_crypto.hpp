// The network and crypto interface: GET requests on a thread of their own, beside the release
// format's crypto. Its libraries are opened on the first call, then shared by the process. Only
// standard types cross it: the code behind it knows nothing of Asio or of the updater.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/error/error.hpp"
#include "kestrova/release_format/crypto.hpp"

namespace kestrova::self_update::netcrypto {

// Called on the transfer's own thread, never two calls at once, never after the Transfer is destroyed.
class TransferListener {
 public:
  enum class HeadAction { ReadBody, Stop };
  enum class BodyAction { Continue, Pause, Abort };

  virtual ~TransferListener() = default;
  // Called before a redirect is followed, with the address the client resolved from its Location
  // and the numeric address (IPv4 or IPv6, as the client reports it) that the redirecting response
  // came from. Empty: follow it. A text: the transfer ends with that text as its error, and the
  // address is never contacted.
  virtual std::optional<std::string> on_redirect(std::string_view next_url, std::string_view from_address) = 0;
  // Called for every request once its connection is there (made, or an open one taken again,
  // TLS included) and before a byte of the request is sent, with the numeric address it leads to,
  // so that a name is judged by what it resolved to. Empty: send it. A text: nothing is sent, and
  // the transfer ends with that text as its error.
  virtual std::optional<std::string> on_connected(std::string_view address) = 0;
  // The final response's head: status and the declared body length (Content-Length), if any.
  // `encoded`: the body comes in a content encoding (gzip, zstd) that the transfer decodes, so
  // on_body sees more bytes than come off the wire and `declared_length` counts the encoded ones.
  // Called once, before any body bytes; not called when no response arrived. Stop ends the
  // transfer there: not one byte of the body is read.
  virtual HeadAction on_head(int status, std::optional<std::uint64_t> declared_length, bool encoded) = 0;
  // The final response's ETag and Last-Modified values (trimmed), if it has them; called just
  // before on_head.
  virtual void on_validators(std::optional<std::string> etag, std::optional<std::string> last_modified) {
    (void)etag;
    (void)last_modified;
  }
  // Body bytes in arrival order, decoded. Pause: the bytes were not taken; they are offered again
  // after Transfer::resume(). Abort: the bytes were not taken and the transfer ends. An encoded
  // body is never to be paused: its decoder would go on decoding into memory of its own.
  virtual BodyAction on_body(std::span<const std::byte> bytes) = 0;
  // An encoded body only: the bytes of it received so far, before decoding, called as they come
  // (also when they decode to nothing yet). Pause is taken as Continue; Abort ends the transfer.
  virtual BodyAction on_received(std::uint64_t received_bytes) = 0;
  // The transfer ended: `error` is empty on success, else the client's error text (or the text
  // on_redirect answered). Called once, last.
  virtual void on_finished(std::optional<std::string> error) = 0;
};

// One GET in flight on a thread of its own. Destroying it cancels the transfer and joins the thread,
// which returns at once whatever the network does.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Takes body bytes again after the listener answered Pause. Safe from any thread.
  virtual void resume() = 0;
};

struct GetRequest {
  std::string url;
  std::int64_t total_timeout_ms = 120'000;  // From sending the first request to the end of the last body.
  std::int64_t max_redirects = 10;          // Redirects followed at most; one more ends the transfer.
  // PEM: the only certificates trusted. Read in place, not copied: the transfer keeps it.
  std::shared_ptr<const std::string> trusted_roots_pem{};
  std::string user_agent{};            // Sent as User-Agent when not empty.
  std::vector<std::string> headers{};  // Further request header lines, "Name: value".
};

class NetCrypto : public Crypto {
 public:
  // Starts a GET; returns null only when the client cannot be set up at all (`error` then says why).
  // The request asks for the body in zstd or gzip (those of them the client can decode), and a
  // body in either is decoded as it arrives, also when it was not asked for; a final response in
  // any other content encoding ends the transfer after its head, with the encoding named.
  virtual std::unique_ptr<Transfer> start_get(const GetRequest& request, TransferListener& listener,
                                              std::string& error) = 0;
};

}  // namespace kestrova::self_update::netcrypto

namespace kestrova::self_update {

// Where a client, a digest or a signature check gets its network and crypto interface from:
// loaded_net_crypto in the product, a fake in tests. Called each time the interface is needed.
using NetCryptoProvider = std::function<std::expected<netcrypto::NetCrypto*, Error>()>;

// The system's NetCrypto, opening libcurl, libcrypto and libsodium by their sonames on the first
// call. Fails with the loader's reason when one of them cannot be opened or lacks a function; that
// answer then holds for the rest of the process.
std::expected<netcrypto::NetCrypto*, Error> loaded_net_crypto();

// True once loaded_net_crypto() has opened the libraries (for tests of start-up cost).
bool net_crypto_loaded();

}  // namespace kestrova::self_update
