// The crypto interface the release format's checks go through (libcrypto, libsodium and libcurl's
// URL parser behind it in the product), got through a CryptoProvider so that tests can hand in a
// fake. Only standard types cross it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/error/error.hpp"

namespace kestrova::self_update::netcrypto {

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

// URL parsing, SHA-256, Ed25519 and base64: what the release format's checks need, and nothing of
// the network.
class Crypto {
 public:
  virtual ~Crypto() = default;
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

}  // namespace kestrova::self_update::netcrypto

namespace kestrova::self_update {

// Where a digest, a signature check or the transport rule gets its crypto interface from: the
// system's libraries in the product, a fake in tests. Called each time the interface is needed.
using CryptoProvider = std::function<std::expected<netcrypto::Crypto*, Error>()>;

}  // namespace kestrova::self_update
