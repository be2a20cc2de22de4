// The release format's crypto: SHA-256 through libcrypto, Ed25519 and base64 through libsodium,
// URL parsing through libcurl's URL interface. The libraries are reached through
// crypto_libraries.hpp, opened when the crypto is first asked for, so that commands that need none
// of it never load them.
#include "kestrova/system_crypto/system_crypto.hpp"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "crypto_libraries.hpp"

namespace kestrova::system_crypto {
namespace {

using self_update::netcrypto::Crypto;
using self_update::netcrypto::Sha256;
using self_update::netcrypto::UrlParts;

class OpenSslSha256 final : public Sha256 {
 public:
  explicit OpenSslSha256(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, algorithm, nullptr) != 1) {
      throw std::bad_alloc();
    }
  }
  ~OpenSslSha256() override { EVP_MD_CTX_free(context_); }
  OpenSslSha256(const OpenSslSha256&) = delete;
  OpenSslSha256& operator=(const OpenSslSha256&) = delete;

  void update(std::span<const std::byte> bytes) override {
    EVP_DigestUpdate(context_, bytes.data(), bytes.size());
  }

  std::array<std::uint8_t, 32> finish() override {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return digest;
  }

 private:
  EVP_MD_CTX* context_;
};

class SystemCrypto final : public Crypto {
 public:
  SystemCrypto() {
    if (sodium_init() < 0) {
      throw std::bad_alloc();  // Only a system without a random source gets here.
    }
    // The first digest looks the algorithm up among libcrypto's providers and brings its code in
    // from the disk (about a millisecond, and 256 KiB of code, here). Done now, in the release
    // check that loads the crypto, rather than in the download that follows it. The algorithm is
    // looked up once and kept for the process (never freed: the crypto lives as long).
    if (const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr); fetched != nullptr) {
      sha256_ = fetched;
    }
    (void)OpenSslSha256(sha256_).finish();
  }

  UrlParts parse_url(std::string_view url) override {
    UrlParts parts;
    CURLU* handle = curl_url();
    if (handle == nullptr) {
      return parts;
    }
    const std::string text(url);
    // The flags curl's own transfer uses, so that the host seen here is the one it would connect to.
    const unsigned int flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
    if (text.find('\0') == std::string::npos && curl_url_set(handle, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK) {
      parts.parsed = true;
      const auto get = [handle](CURLUPart part) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) {
          return std::nullopt;
        }
        std::string copy(value);
        curl_free(value);
        return copy;
      };
      parts.scheme = get(CURLUPART_SCHEME).value_or("");
      parts.host = get(CURLUPART_HOST).value_or("");
      parts.password = get(CURLUPART_PASSWORD);
    }
    curl_url_cleanup(handle);
    return parts;
  }

  std::unique_ptr<Sha256> new_sha256() override { return std::make_unique<OpenSslSha256>(sha256_); }

  bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> public_key) override {
    return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
  }

  bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::byte> message,
                      std::span<const std::uint8_t, 64> signature) override {
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), public_key.data()) == 0;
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
    text.resize(text.size() - 1);  // The terminating zero.
    return text;
  }

 private:
  const EVP_MD* sha256_ = EVP_sha256();  // Looked up at each use, when the one fetch failed.
};

std::expected<Crypto*, Error> load() {
  const auto opened = open_crypto_libraries();
  if (!opened) {
    return std::unexpected(opened.error());
  }
  static SystemCrypto instance;
  return &instance;
}

}  // namespace

std::expected<Crypto*, Error> loaded_crypto() {
  static const std::expected<Crypto*, Error> instance = load();
  return instance;
}

}  // namespace kestrova::system_crypto
