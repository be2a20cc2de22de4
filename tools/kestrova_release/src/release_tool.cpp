// The tool talks to the system directly (it is not part of the product): an exclusive create for
// the key file, plain reads of the key and release files.
#include "release_tool.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "hex.hpp"
#include "text.hpp"
#include "update_metadata.hpp"

namespace kestrova::release_tool {
namespace {

constexpr std::size_t READ_BYTES = 1024 * 1024;

std::string system_text(int code) { return std::strerror(code); }

// The failed system call as the cause of an error: the system's number and its text.
Error system_cause(int code) { return system_error(code, system_text(code)); }

bool start_sodium() { return sodium_init() >= 0; }

std::expected<void, Error> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int code = errno;
    if (code == EEXIST) {
      return fail(fmt::format("{} already exists; not overwriting it", path.string()), system_cause(code));
    }
    return fail(fmt::format("cannot create {}: {}", path.string(), system_text(code)), system_cause(code));
  }
  std::size_t done = 0;
  int code = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(path.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), system_text(code)), system_cause(code));
  }
  return {};
}

std::expected<std::string, Error> read_small_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return fail(fmt::format("cannot open {}", path.string()));
  }
  return text::read_stream(file);
}

std::expected<std::string, Error> file_sha256_hex(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return fail(fmt::format("cannot open {}", path.string()));
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("cannot start a SHA-256 digest");
  }
  std::vector<char> buffer(READ_BYTES);
  while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) {
    return fail(fmt::format("cannot read {}", path.string()));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return self_update::to_hex(digest);
}

}  // namespace

std::expected<std::string, Error> generate_key(const std::filesystem::path& key_file) {
  if (!start_sodium()) {
    return fail("cannot start libsodium");
  }
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  std::string text = self_update::to_hex(seed) + "\n";
  const auto written = write_new_file(key_file, text);
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(secret_key.data(), secret_key.size());
  sodium_memzero(text.data(), text.size());
  if (!written) {
    return std::unexpected(written.error());
  }
  return self_update::to_hex(public_key);
}

std::expected<std::string, Error> make_record(const RecordRequest& request) {
  if (!start_sodium()) {
    return fail("cannot start libsodium");
  }
  auto key_text = read_small_file(request.key_file);
  if (!key_text) {
    return std::unexpected(key_text.error());
  }
  std::string_view trimmed = *key_text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  auto seed = self_update::from_hex(trimmed);
  sodium_memzero(key_text->data(), key_text->size());
  if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
    return fail(fmt::format("{} is not a key file written by keygen", request.key_file.string()));
  }
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed->data());
  sodium_memzero(seed->data(), seed->size());

  const auto digest = file_sha256_hex(request.release_file);
  if (!digest) {
    sodium_memzero(secret_key.data(), secret_key.size());
    return std::unexpected(digest.error());
  }
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(digest->data()),
                       digest->size(), secret_key.data());
  sodium_memzero(secret_key.data(), secret_key.size());

  const self_update::UpdateMetadata record{request.version, request.download_url, *digest,
                                           self_update::to_hex(signature), request.mandatory};
  return self_update::update_metadata_json(record);
}

std::expected<std::string, Error> make_feed(std::string_view record_json) {
  const auto record = self_update::parse_update_metadata(record_json);
  if (!record) {
    return fail(fmt::format("not an update record: {}", record.error().message));
  }
  const auto text = self_update::update_metadata_json(*record);
  if (!text) {
    return std::unexpected(text.error());
  }
  nlohmann::ordered_json feed;
  feed["update"] = nlohmann::ordered_json::parse(*text);
  return feed.dump(2);
}

}  // namespace kestrova::release_tool
