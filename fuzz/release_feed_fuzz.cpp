// libFuzzer harness for the release feed reader: the envelope, its base64 and the statement. The
// first byte picks what the rest is fed to. Beyond the sanitizers' checks it traps when a result
// breaks the reader's promises.
//   0: an envelope from the network, checked against our key (almost always refused: no signature
//      an attacker can make verifies, so this walks the envelope and base64 checks);
//   1: a statement, sealed here with our own key first, so that the statement reader behind the
//      signature check is reached: the opened statement must be what the reader alone makes of it;
//   2: a time text, which must read back exactly as it is formatted;
//   3: base64 text, decoded and encoded again.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kestrova/release_format/crypto.hpp"
#include "kestrova/release_format/signed_feed.hpp"

namespace {

using namespace kestrova::self_update;

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// The crypto the reader uses, straight from libsodium; no network.
class SodiumOnly final : public netcrypto::Crypto {
 public:
  netcrypto::UrlParts parse_url(std::string_view) override { return {}; }
  std::unique_ptr<netcrypto::Sha256> new_sha256() override { return nullptr; }
  bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> key) override {
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
  }
  bool verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::byte> message,
                      std::span<const std::uint8_t, 64> signature) override {
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
  }
  std::optional<std::vector<std::byte>> base64_decode(std::string_view text) override {
    std::vector<std::byte> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
      return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
  }
  std::string base64_encode(std::span<const std::byte> bytes) override {
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
  }
};

struct Keys {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  std::string public_hex;
};

const Keys& keys() {
  static const Keys made = [] {
    Keys k{};
    require(sodium_init() >= 0);
    crypto_sign_keypair(k.public_key, k.secret_key);
    char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, k.public_key, sizeof k.public_key);
    k.public_hex = hex;
    return k;
  }();
  return made;
}

SodiumOnly crypto_instance;
const CryptoProvider provider = [] { return std::expected<netcrypto::Crypto*, kestrova::Error>(&crypto_instance); };
const auto NOW = std::chrono::sys_seconds{std::chrono::seconds{1'900'000'000}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)open_signed_feed(input, keys().public_hex, NOW, provider);
      break;
    case 1: {
      const auto sealed = seal_feed(
          input,
          [](std::span<const std::byte> message) -> std::expected<std::vector<std::byte>, kestrova::Error> {
            std::vector<std::byte> signature(crypto_sign_BYTES);
            crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                 keys().secret_key);
            return signature;
          },
          provider);
      require(sealed.has_value());
      const auto opened = open_signed_feed(*sealed, keys().public_hex, NOW, provider);
      const auto alone = parse_feed_statement(input);
      if (opened) {
        require(alone.has_value() && *alone == *opened && alone->expires > NOW);
      } else if (alone) {
        require(alone->expires <= NOW && opened.error().message == "release feed expired at " + format_utc_time(alone->expires));
      } else {
        require(opened.error().message == alone.error().message);
      }
      break;
    }
    case 2:
      if (const auto time = parse_utc_time(input)) {
        require(format_utc_time(*time) == input);
      }
      break;
    case 3:
      if (const auto bytes = crypto_instance.base64_decode(input)) {
        (void)crypto_instance.base64_encode(*bytes);
      }
      break;
  }
  return 0;
}
