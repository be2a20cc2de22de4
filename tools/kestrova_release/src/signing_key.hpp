// The release signer's Ed25519 key, which only the publisher's tool makes and uses: the updater
// only verifies, through its own code. The one place where the tool calls libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kestrova/error/error.hpp"

namespace kestrova::release_tool {

inline constexpr std::size_t SEED_BYTES = 32;

// Holds the secret key, and wipes it when destroyed or moved from.
class SigningKey {
 public:
  // A new key from the system's random source.
  static std::expected<SigningKey, Error> generate();
  // The key of a 32-byte seed, as keygen writes it (so one seed always gives the same key).
  static std::expected<SigningKey, Error> from_seed(std::span<const std::uint8_t, SEED_BYTES> seed);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&&) = delete;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // The seed as 64 lowercase hex digits: the secret itself, to be wiped by the caller after use.
  std::string seed_hex() const;
  // 64 lowercase hex digits: the value of the build setting KESTROVA_UPDATE_SIGNING_PUBLIC_KEY.
  std::string public_key_hex() const;
  // The detached Ed25519 signature (64 bytes) over `message`.
  std::vector<std::byte> sign(std::span<const std::byte> message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};  // libsodium's form: the seed, then the public key.
};

// Overwrite what held a secret, in a way the compiler does not drop.
void wipe(std::string& secret);
void wipe(std::span<std::uint8_t> secret);

}  // namespace kestrova::release_tool
