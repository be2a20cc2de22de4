#include "kestrova/release_format/digest_and_signature.hpp"

#include <fmt/format.h>

#include "kestrova/release_format/hex.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

// The order of the Ed25519 group, little-endian: a signature's scalar half must be below it.
constexpr std::array<std::uint8_t, 32> GROUP_ORDER = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

bool scalar_in_range(std::span<const std::uint8_t, 32> scalar) {
  for (std::size_t i = scalar.size(); i-- > 0;) {
    if (scalar[i] != GROUP_ORDER[i]) {
      return scalar[i] < GROUP_ORDER[i];
    }
  }
  return false;  // Equal to the order.
}

}  // namespace

std::expected<Sha256Hex, Error> Sha256Hex::start(const CryptoProvider& crypto) {
  const auto module = crypto();
  if (!module) {
    return std::unexpected(module.error());
  }
  return Sha256Hex((*module)->new_sha256());
}

std::string Sha256Hex::finish() {
  const auto digest = state_->finish();
  return to_hex(digest);
}

std::expected<std::string, Error> sha256_hex(const CryptoProvider& crypto, std::span<const std::byte> bytes) {
  auto digest = Sha256Hex::start(crypto);
  if (!digest) {
    return std::unexpected(digest.error());
  }
  digest->update(bytes);
  return digest->finish();
}

std::expected<void, Error> verify_update_signature(const CryptoProvider& crypto, std::string_view public_key_hex,
                                                   std::span<const std::byte> message, std::string_view signature_hex) {
  const auto key = from_hex(public_key_hex);
  if (!key) {
    return fail(fmt::format("Invalid public key hex: {}", key.error()));
  }
  if (key->size() != PUBLIC_KEY_BYTES) {
    return fail("Invalid Ed25519 public key length (must be 32 bytes)");
  }
  const auto module = crypto();
  if (!module) {
    return std::unexpected(module.error());
  }
  const std::span<const std::uint8_t, PUBLIC_KEY_BYTES> key_bytes(key->data(), PUBLIC_KEY_BYTES);
  if (!(*module)->is_valid_ed25519_point(key_bytes)) {
    return fail("Invalid Ed25519 verifying key point: not the canonical encoding of a curve point of large order");
  }
  const auto signature = from_hex(signature_hex);
  if (!signature) {
    return fail(fmt::format("Invalid signature hex: {}", signature.error()));
  }
  if (signature->size() != SIGNATURE_BYTES) {
    return fail("Invalid Ed25519 signature length (must be 64 bytes)");
  }
  const std::span<const std::uint8_t, SIGNATURE_BYTES> signature_bytes(signature->data(), SIGNATURE_BYTES);
  if (!scalar_in_range(signature_bytes.subspan<32, 32>())) {
    return fail("Ed25519 cryptographic signature mismatch: signature scalar out of range");
  }
  if (!(*module)->verify_ed25519(key_bytes, message, signature_bytes)) {
    return fail("Ed25519 cryptographic signature mismatch: the verification equation does not hold");
  }
  return {};
}

}  // namespace kestrova::self_update
