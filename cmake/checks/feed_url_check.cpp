// Configure-time check of the release feed address: exits 0 when the updater's own transport rule
// (compiled in from the release format's source) allows argv[1], 1 when it refuses it. Addresses
// are parsed by libcurl's URL interface, as in the program.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/release_format/transport_rule.hpp"

namespace {

using namespace kestrova::self_update::netcrypto;

// Only the URL parser: the rule needs nothing else.
class CurlUrlParser final : public Crypto {
 public:
  UrlParts parse_url(std::string_view url) override {
    UrlParts parts;
    CURLU* handle = curl_url();
    const std::string text(url);
    const unsigned int flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
    if (handle != nullptr && curl_url_set(handle, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK) {
      parts.parsed = true;
      parts.scheme = part(handle, CURLUPART_SCHEME);
      parts.host = part(handle, CURLUPART_HOST);
    }
    curl_url_cleanup(handle);
    return parts;
  }
  std::unique_ptr<Sha256> new_sha256() override { return nullptr; }
  bool is_valid_ed25519_point(std::span<const std::uint8_t, 32>) override { return false; }
  bool verify_ed25519(std::span<const std::uint8_t, 32>, std::span<const std::byte>,
                      std::span<const std::uint8_t, 64>) override {
    return false;
  }
  std::optional<std::vector<std::byte>> base64_decode(std::string_view) override { return std::nullopt; }
  std::string base64_encode(std::span<const std::byte>) override { return {}; }

 private:
  static std::string part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) {
      return {};
    }
    std::string copy(value);
    curl_free(value);
    return copy;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CurlUrlParser parser;
  return argc == 2 && kestrova::self_update::transport_allowed(argv[1], &parser) ? 0 : 1;
}
