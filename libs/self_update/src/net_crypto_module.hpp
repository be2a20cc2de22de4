// The network and crypto interface (libcurl, libcrypto, libsodium behind it), got through a
// NetCryptoProvider so that tests can hand in a fake. Only standard types cross it: the code behind
// it knows nothing of Asio or of the updater.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::self_update::netcrypto {

// Called on the transfer's own thread, never two calls at once, never after the Transfer is destroyed.
class TransferListener {
 public:
  enum class HeadAction { ReadBody, Stop };
  enum class BodyAction { Continue, Pause, Abort };

  virtual ~TransferListener() = default;
  // Called before a redirect is followed, with the address the client resolved from its Location.
  // Empty: follow it. A text: the transfer ends with that text as its error, and the address is
  // never contacted.
  virtual std::optional<std::string> on_redirect(std::string_view next_url) = 0;
  // The final response's head: status and the declared body length (Content-Length), if any.
  // Called once, before any body bytes; not called when no response arrived. Stop ends the
  // transfer there: not one byte of the body is read.
  virtual HeadAction on_head(int status, std::optional<std::uint64_t> declared_length) = 0;
  // Body bytes in arrival order. Pause: the bytes were not taken; they are offered again after
  // Transfer::resume(). Abort: the bytes were not taken and the transfer ends.
  virtual BodyAction on_body(std::span<const std::byte> bytes) = 0;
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
  std::string_view trusted_roots_pem;  // PEM: the only certificates trusted (copied by start_get).
};

// What the URL parser finds in an address.
struct UrlParts {
  bool parsed = false;  // False: the address cannot be parsed; the other fields are empty.
  std::string scheme;
  std::string host;
  std::optional<std::string> password;  // As written in the address (still percent-encoded).
};

class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void update(std::span<const std::byte> bytes) = 0;
  virtual std::array<std::uint8_t, 32> finish() = 0;  // Once; the object is spent afterwards.
};

class NetCrypto {
 public:
  virtual ~NetCrypto() = default;
  // Starts a GET; returns null only when the client cannot be set up at all (`error` then says why).
  virtual std::unique_ptr<Transfer> start_get(const GetRequest& request, TransferListener& listener,
                                              std::string& error) = 0;
  virtual UrlParts parse_url(std::string_view url) = 0;
  virtual std::unique_ptr<Sha256> new_sha256() = 0;
  // True when the 32 bytes encode a point of the curve in canonical form, of large order.
  virtual bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> public_key) = 0;
  // Ed25519 verification that refuses small-order and non-canonical keys and out-of-range scalars.
  virtual bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::byte> message,
                              std::span<const std::uint8_t, 64> signature) = 0;
  // Standard base64 with padding (RFC 4648, section 4), nothing else: no blanks, no line breaks.
  // Null when `text` is not such a text.
  virtual std::optional<std::vector<std::byte>> base64_decode(std::string_view text) = 0;
  virtual std::string base64_encode(std::span<const std::byte> bytes) = 0;
};

// The process's one NetCrypto over the system's libraries. Only after open_net_crypto_libraries()
// has succeeded (loaded_net_crypto() sees to that).
NetCrypto& system_net_crypto();

}  // namespace kestrova::self_update::netcrypto
