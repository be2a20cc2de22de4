/*
 * Derives an Ed25519 key pair from a 32-byte seed and signs with it through libsodium. A random
 * key takes the same path: generate draws a seed and passes it to from_seed, so it can be written
 * out with seed_hex and rebuilt later. One secret array serves both seed_hex and sign.
 */
#include "signing_key.hpp"

#include <sodium.h>

#include "kestrova/release_format/hex.hpp"

namespace kestrova::release_tool {
namespace {

// The header gives these sizes as plain numbers, so a libsodium that disagrees stops the build
// here instead of overrunning the arrays.
static_assert(crypto_sign_SEEDBYTES == SEED_BYTES);
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);

// sodium_init returns 1 when the library is already running, so repeated calls pass; only a
// negative result is a failure.
std::expected<void, Error> start_sodium() {
  if (sodium_init() < 0) {
    return fail("cannot start libsodium");
  }
  return {};
}

}  // namespace

std::expected<SigningKey, Error> SigningKey::generate() {
  if (auto started = start_sodium(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  std::array<std::uint8_t, SEED_BYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  auto key = from_seed(seed);
  // Clears the stack copy whether or not from_seed succeeded.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::expected<SigningKey, Error> SigningKey::from_seed(std::span<const std::uint8_t, SEED_BYTES> seed) {
  if (auto started = start_sodium(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  SigningKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), seed.data());
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : public_key_(other.public_key_), secret_key_(other.secret_key_) {
  // The arrays were copied, not emptied, so the source holds the secret until this line.
  sodium_memzero(other.secret_key_.data(), other.secret_key_.size());
}

SigningKey::~SigningKey() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::string SigningKey::seed_hex() const { return self_update::to_hex(std::span(secret_key_).first<SEED_BYTES>()); }

std::string SigningKey::public_key_hex() const { return self_update::to_hex(public_key_); }

std::vector<std::byte> SigningKey::sign(std::span<const std::byte> message) const {
  std::vector<std::byte> signature(crypto_sign_BYTES);
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_key_.data());
  return signature;
}

void wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

void wipe(std::span<std::uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

}  // namespace kestrova::release_tool
