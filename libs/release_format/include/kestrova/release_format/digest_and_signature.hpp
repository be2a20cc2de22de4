// SHA-256 digest text and Ed25519 signature checks of a release (through the network and crypto interface).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/error/error.hpp"
#include "kestrova/release_format/crypto.hpp"

namespace kestrova::self_update {

// The SHA-256 of `bytes` as 64 lowercase hex digits. Fails only when `crypto` has no interface to give.
std::expected<std::string, Error> sha256_hex(const CryptoProvider& crypto, std::span<const std::byte> bytes);

// A digest computed piece by piece, as the bytes arrive.
class Sha256Hex {
 public:
  static std::expected<Sha256Hex, Error> start(const CryptoProvider& crypto);
  void update(std::span<const std::byte> bytes) { state_->update(bytes); }
  std::string finish();  // Once.

 private:
  explicit Sha256Hex(std::unique_ptr<netcrypto::Sha256> state) : state_(std::move(state)) {}
  std::unique_ptr<netcrypto::Sha256> state_;
};

// Checks an Ed25519 signature (RFC 8032) over `message`: the key and the signature are hex texts of
// 32 and 64 bytes. The error names the first check that failed. `crypto` is asked for its
// interface only once the key's text has been read.
std::expected<void, Error> verify_update_signature(const CryptoProvider& crypto, std::string_view public_key_hex,
                                                   std::span<const std::byte> message, std::string_view signature_hex);

}  // namespace kestrova::self_update
