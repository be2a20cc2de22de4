#include "test_support.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "kestrova/release_format/hex.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update::testing {

ConsoleSink CapturedConsole::sink() const {
  return [state = state_](platform::Stream stream, std::string_view line) {
    const std::lock_guard lock(state->mutex);
    state->lines.push_back(ConsoleLine{stream, std::string(line)});
    state->changed.notify_all();
  };
}

std::vector<ConsoleLine> CapturedConsole::lines() const {
  const std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool CapturedConsole::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->lines.size() >= count; });
}

ConsoleLine out(std::string text) { return ConsoleLine{platform::Stream::Out, std::move(text)}; }
ConsoleLine err(std::string text) { return ConsoleLine{platform::Stream::Err, std::move(text)}; }

void PrintTo(const ConsoleLine& line, std::ostream* os) {
  *os << (line.stream == platform::Stream::Err ? "err(\"" : "out(\"") << text::console_safe(line.text) << "\")";
}

std::string SigningKey::public_hex() const { return to_hex(public_key); }

std::string SigningKey::sign_hex(std::string_view message) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key.data());
  return to_hex(signature);
}

SigningKey generate_signing_key() {
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium cannot start");
  }
  SigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  return key;
}

std::string reference_sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return to_hex(digest);
}

TempDir::TempDir() {
  // A random name, made again in the rare case that it is taken: create_directory fails on nothing
  // that is there, so the answer "created" is what makes the folder ours.
  constexpr int ATTEMPTS = 100;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device entropy;
  std::mt19937_64 random(
      (std::uint64_t{entropy()} << 32) ^ entropy() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const std::filesystem::path candidate = base / ("self_update_test_" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::permissions(path, mode);
}

void set_environment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_environment(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct StallingServer::Impl {
  // A connection held open, with the request bytes read so far.
  struct Client {
    explicit Client(asio::ip::tcp::socket accepted) : socket(std::move(accepted)) {}
    asio::ip::tcp::socket socket;
    std::string request;
  };

  explicit Impl(std::string reply_bytes) : reply(std::move(reply_bytes)) {}

  void accept_next() {
    acceptor.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) {
        return;
      }
      auto client = std::make_shared<Client>(std::move(socket));
      clients.push_back(client);
      // Answers once the head is in; a client that leaves earlier is answered all the same.
      asio::async_read_until(client->socket, asio::dynamic_buffer(client->request), "\r\n\r\n",
                             [this, client](const std::error_code&, std::size_t) {
                               asio::async_write(client->socket, asio::buffer(reply),
                                                 [this, client](const std::error_code&, std::size_t) {
                                                   {
                                                     const std::lock_guard lock(mutex);
                                                     sent = true;
                                                   }
                                                   sent_changed.notify_all();
                                                 });
                             });
      accept_next();
    });
  }

  const std::string reply;
  std::uint16_t port = 0;
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<Client>> clients;  // Kept open until the server goes: the stall.
  std::mutex mutex;
  std::condition_variable sent_changed;
  bool sent = false;
  std::thread thread;
};

StallingServer::StallingServer(std::uint64_t declared_length, std::string first_part)
    : impl_(std::make_unique<Impl>("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_length) +
                                   "\r\n\r\n" + first_part)) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  try {
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(8);
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::system_error& failure) {
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + failure.what());
  }
  impl_->accept_next();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

StallingServer::~StallingServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string StallingServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

bool StallingServer::wait_until_sent(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->sent_changed.wait_for(lock, timeout, [&] { return impl_->sent; });
}

namespace {

// Plays a TransferScript on a thread of its own (see TransferScript).
class ScriptedTransfer final : public netcrypto::Transfer {
 public:
  ScriptedTransfer(TransferScript script, netcrypto::TransferListener& listener,
                   std::shared_ptr<FakeNetCrypto::Progress> progress)
      : script_(std::move(script)), listener_(listener), progress_(std::move(progress)), thread_([this] { run(); }) {}

  ~ScriptedTransfer() override {
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  ScriptedTransfer(const ScriptedTransfer&) = delete;
  ScriptedTransfer& operator=(const ScriptedTransfer&) = delete;

  void resume() override {
    {
      const std::lock_guard lock(mutex_);
      resumed_ = true;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    for (const std::string& target : script_.redirects) {
      // A scripted server stands in for one on loopback.
      if (auto refused = listener_.on_redirect(target, "127.0.0.1")) {
        listener_.on_finished(std::move(refused));
        return;
      }
    }
    if (!script_.status) {
      listener_.on_finished(script_.error);
      return;
    }
    if (listener_.on_head(*script_.status, script_.declared_length, false) ==
        netcrypto::TransferListener::HeadAction::Stop) {
      listener_.on_finished("Failure writing output to destination");
      return;
    }
    do {
      for (std::size_t index = 0; index < script_.body.size(); ++index) {
        if (script_.before_part) {
          script_.before_part(index);
        }
        if (!hand_over(script_.body[index])) {
          return;
        }
      }
    } while (script_.repeat_body);
    switch (script_.ending) {
      case TransferScript::Ending::Complete:
        listener_.on_finished(std::nullopt);
        return;
      case TransferScript::Ending::Fails:
        listener_.on_finished(script_.error);
        return;
      case TransferScript::Ending::Stalls: {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_; });
        return;
      }
    }
  }

  // Offers `part` until the listener takes it; false when the transfer ends instead.
  bool hand_over(std::string_view part) {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (cancelled_) {
          return false;
        }
      }
      switch (listener_.on_body(std::as_bytes(std::span(part)))) {
        case netcrypto::TransferListener::BodyAction::Continue:
          return true;
        case netcrypto::TransferListener::BodyAction::Abort:
          listener_.on_finished("Failure writing output to destination");
          return false;
        case netcrypto::TransferListener::BodyAction::Pause: {
          {
            const std::lock_guard counting(progress_->mutex);
            ++progress_->pauses;
          }
          progress_->changed.notify_all();
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return resumed_ || cancelled_; });
          resumed_ = false;
          break;
        }
      }
    }
  }

  const TransferScript script_;
  netcrypto::TransferListener& listener_;
  std::shared_ptr<FakeNetCrypto::Progress> progress_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  bool resumed_ = false;
  std::thread thread_;  // Last: starts when everything above is ready.
};

// The real digest, counting what it takes.
class CountingSha256 final : public netcrypto::Sha256 {
 public:
  CountingSha256(std::unique_ptr<netcrypto::Sha256> real, std::shared_ptr<FakeNetCrypto::Progress> progress)
      : real_(std::move(real)), progress_(std::move(progress)) {}

  void update(std::span<const std::byte> bytes) override {
    real_->update(bytes);
    {
      const std::lock_guard lock(progress_->mutex);
      progress_->digested_bytes += bytes.size();
    }
    progress_->changed.notify_all();
  }
  std::array<std::uint8_t, 32> finish() override { return real_->finish(); }

 private:
  std::unique_ptr<netcrypto::Sha256> real_;
  std::shared_ptr<FakeNetCrypto::Progress> progress_;
};

netcrypto::NetCrypto& module_or_throw() {
  const auto module = loaded_net_crypto();
  if (!module) {
    throw std::runtime_error(module.error().message);
  }
  return **module;
}

}  // namespace

FakeNetCrypto::FakeNetCrypto() : module_(module_or_throw()) {}

NetCryptoProvider FakeNetCrypto::provider() {
  return [this]() -> std::expected<netcrypto::NetCrypto*, Error> { return this; };
}

bool FakeNetCrypto::wait_until_digested(std::uint64_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_->mutex);
  return progress_->changed.wait_for(lock, timeout, [&] { return progress_->digested_bytes >= bytes; });
}

bool FakeNetCrypto::wait_until_paused(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_->mutex);
  return progress_->changed.wait_for(lock, timeout, [&] { return progress_->pauses >= count; });
}

std::unique_ptr<netcrypto::Transfer> FakeNetCrypto::start_get(const netcrypto::GetRequest&,
                                                              netcrypto::TransferListener& listener,
                                                              std::string& error) {
  ++gets_started_;
  if (script_.setup_error) {
    error = *script_.setup_error;
    return nullptr;
  }
  return std::make_unique<ScriptedTransfer>(script_, listener, progress_);
}

netcrypto::UrlParts FakeNetCrypto::parse_url(std::string_view url) {
  return parse_url_with ? parse_url_with(url) : module_.parse_url(url);
}

std::unique_ptr<netcrypto::Sha256> FakeNetCrypto::new_sha256() {
  return std::make_unique<CountingSha256>(module_.new_sha256(), progress_);
}

bool FakeNetCrypto::is_valid_ed25519_point(std::span<const std::uint8_t, 32> public_key) {
  return module_.is_valid_ed25519_point(public_key);
}

bool FakeNetCrypto::verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::byte> message,
                                   std::span<const std::uint8_t, 64> signature) {
  return module_.verify_ed25519(public_key, message, signature);
}

std::optional<std::vector<std::byte>> FakeNetCrypto::base64_decode(std::string_view text) {
  return module_.base64_decode(text);
}

std::string FakeNetCrypto::base64_encode(std::span<const std::byte> bytes) { return module_.base64_encode(bytes); }

UpdaterSettings test_settings(const CapturedConsole& console, std::string signing_public_key_hex,
                              std::string trusted_roots_pem) {
  UpdaterSettings settings;
  settings.first_check_spread = std::chrono::milliseconds(0);  // A test's first check comes at once.
  settings.signing_public_key = std::move(signing_public_key_hex);
  auto roots = std::make_shared<const std::string>(std::move(trusted_roots_pem));
  settings.client.trusted_roots = [roots] { return roots; };
  settings.console = console.sink();
  return settings;
}

std::string executable_header(ExecutableSystem system) {
  if (system == ExecutableSystem::LinuxX86_64) {
    std::string header(64, '\0');
    header.replace(0, 4, "\x7f" "ELF");
    header[4] = 2;    // 64-bit.
    header[5] = 1;    // Little-endian.
    header[6] = 1;    // Version.
    header[16] = 3;   // DYN, as a position-independent executable.
    header[18] = 62;  // EM_X86_64.
    return header;
  }
  std::string header(0x40 + 4 + 20 + 240, '\0');
  header.replace(0, 2, "MZ");
  header[0x3C] = 0x40;  // e_lfanew.
  header.replace(0x40, 2, "PE");
  header[0x44] = '\x64';  // Machine 0x8664, little-endian.
  header[0x45] = '\x86';
  header[0x40 + 20] = '\xf0';  // The optional header's size, 240 bytes,
  header[0x40 + 24] = '\x0b';  // and its magic, PE32+ (0x20b).
  header[0x40 + 25] = '\x02';
  return header;
}

std::string executable_image(std::string_view body) {
  return executable_header(THIS_EXECUTABLE_SYSTEM) + std::string(body);
}

std::filesystem::path install_copy(const std::filesystem::path& folder, const std::filesystem::path& executable,
                                   const std::string& name) {
  std::filesystem::create_directory(folder / "bin");
  const std::filesystem::path copy = folder / "bin" / name;
  std::filesystem::copy_file(executable, copy);
  return copy;
}

std::string signed_feed(const SigningKey& key, const std::string& version, const std::string& download_url,
                        std::string_view release) {
  const std::string digest = reference_sha256(release);
  return seal_statement(key, feed_statement(R"({"version_available":")" + version + R"(","download_url":")" +
                                            download_url + R"(","sha256":")" + digest + R"(","signature_hex":")" +
                                            key.sign_hex(digest) + R"("})"));
}

std::string seal_statement(const SigningKey& key, std::string_view statement_json) {
  const auto sealed = seal_feed(
      statement_json,
      [&key](std::span<const std::byte> message) -> std::expected<std::vector<std::byte>, Error> {
        const auto signature =
            from_hex(key.sign_hex(std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));
        const auto bytes = std::as_bytes(std::span(*signature));
        return std::vector<std::byte>(bytes.begin(), bytes.end());
      },
      &loaded_net_crypto);
  if (!sealed) {
    throw std::runtime_error("cannot seal a feed: " + sealed.error().message);
  }
  return *sealed;
}

std::string feed_statement(std::string_view record_json, std::chrono::seconds valid_for) {
  const auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + valid_for;
  return R"({"update":)" + std::string(record_json) + R"(,"expires":")" + format_utc_time(expires) + R"("})";
}

}  // namespace kestrova::self_update::testing

namespace kestrova {
void PrintTo(const Error& error, std::ostream* os) {
  *os << '"' << text::console_safe(error.message) << '"';
  for (const Error* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
    *os << " <- \"" << text::console_safe(cause->message) << '"';
  }
  if (error.system_code != 0) {
    *os << " (system error " << error.system_code << ")";
  }
}
}  // namespace kestrova

namespace kestrova::self_update {
void PrintTo(const UpdateMetadata& record, std::ostream* os) {
  *os << "{version_available: \"" << text::console_safe(record.version_available) << "\", download_url: \""
      << text::console_safe(record.download_url) << "\", sha256: \"" << text::console_safe(record.sha256)
      << "\", signature_hex: ";
  if (record.signature_hex) {
    *os << '"' << text::console_safe(*record.signature_hex) << '"';
  } else {
    *os << "none";
  }
  *os << ", mandatory: " << (record.mandatory ? "true" : "false");
  for (const PatchEntry& patch : record.patches) {
    *os << ", patch {from_sha256: \"" << text::console_safe(patch.from_sha256) << "\", url: \""
        << text::console_safe(patch.url) << "\", sha256: \"" << text::console_safe(patch.sha256)
        << "\", size: " << patch.size << "}";
  }
  for (const IgnoredPatch& ignored : record.ignored_patches) {
    *os << ", ignored patch: \"" << text::console_safe(ignored.reason) << "\"";
  }
  *os << "}";
}
namespace testing {
std::string elf_with_version(std::string_view version, std::string_view filler) {
  std::string out(64 + 56, '\0');
  const auto put = [&out](std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  out.replace(0, 4, "\x7f" "ELF");
  put(4, 2, 1);    // 64-bit
  put(5, 1, 1);    // little-endian
  put(16, 3, 2);   // ET_DYN
  put(18, 62, 2);  // x86-64
  put(32, 64, 8);  // One program header, after this header.
  put(54, 56, 2);
  put(56, 1, 2);
  put(64, 4, 4);  // PT_NOTE
  put(64 + 8, out.size(), 8);
  std::string note(12, '\0');
  const auto put_note = [&note](std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
      note[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  put_note(0, 9);
  put_note(4, static_cast<std::uint32_t>(version.size()));
  put_note(8, 1);
  note += std::string("Kestrova\0\0\0\0", 12);
  note += version;
  note.resize((note.size() + 3) & ~std::size_t{3});
  put(64 + 32, note.size(), 8);
  return out + note + std::string(filler);
}
}  // namespace testing

}  // namespace kestrova::self_update
