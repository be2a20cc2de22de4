// Helpers shared by the updater's tests: captured console lines, signing keys made by the test,
// temporary folders, a server that stalls in the middle of a body, a network and crypto interface
// whose transfers play scripts, and updater settings for tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console_sink.hpp"
#include "kestrova/transport/net_crypto.hpp"
#include "kestrova/release_format/executable_format.hpp"
#include "kestrova/release_format/crypto.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/release_format/update_metadata.hpp"
#include "updater_settings.hpp"

namespace kestrova::self_update::testing {

struct ConsoleLine {
  platform::Stream stream;
  std::string text;
  friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

// Collects the lines an updater prints. Thread-safe.
class CapturedConsole {
 public:
  ConsoleSink sink() const;
  std::vector<ConsoleLine> lines() const;
  // Waits (at most `timeout`) until `count` lines have been printed; false on timeout.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ConsoleLine> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

ConsoleLine out(std::string text);
ConsoleLine err(std::string text);

// How GoogleTest shows these in a failure: as text, control characters escaped, not as bytes.
void PrintTo(const ConsoleLine& line, std::ostream* os);

// An Ed25519 key pair made for the test run.
struct SigningKey {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
  std::string public_hex() const;
  std::string sign_hex(std::string_view message) const;  // Detached signature, 128 hex digits.
};
SigningKey generate_signing_key();

// SHA-256 of `bytes` as lowercase hex, computed by the test itself.
std::string reference_sha256(std::string_view bytes);

// The shortest header that makes a file an executable of `system` (is_executable_for): an ELF
// header, or a DOS header pointing at a PE signature and a COFF header.
std::string executable_header(ExecutableSystem system);
// A stand-in release the swap takes: this system's header, then `body`.
std::string executable_image(std::string_view body);

// A new, empty folder of the system's temporary folder (readable by its owner only on POSIX), removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode);

// Sets the environment variable `name` of this process to `value` (not empty: on Windows an empty
// value removes the variable), or removes it, for the getenv calls that follow.
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

// Files in `folder`, by name.
std::vector<std::string> file_names(const std::filesystem::path& folder);

// Copies `executable` into `folder` as bin/NAME, alone in its bin folder and with nothing of ours
// beside it, as the one file is the whole program; returns the copy's path.
std::filesystem::path install_copy(const std::filesystem::path& folder, const std::filesystem::path& executable,
                                   const std::string& name);

// A release feed offering `version`, signed by `key` and current for a day: the record names
// `download_url`, carries the digest of `release` and `key`'s signature over that digest text.
std::string signed_feed(const SigningKey& key, const std::string& version, const std::string& download_url,
                        std::string_view release);

// The feed envelope around `statement_json`, signed by `key`.
std::string seal_statement(const SigningKey& key, std::string_view statement_json);

// `{"update": <record_json>, "expires": "<now + valid_for>"}`; `record_json` may be "null".
// A small x86-64 ELF file carrying `version` in its version note (found through its program
// headers), followed by `filler`: a release whose embedded version the swap reads.
std::string elf_with_version(std::string_view version, std::string_view filler = "");

std::string feed_statement(std::string_view record_json, std::chrono::seconds valid_for = std::chrono::hours(24));

// Answers every request with a 200 head declaring `declared_length` bytes, sends `first_part` of the
// body and then nothing more until stopped. Listens on 127.0.0.1.
class StallingServer {
 public:
  StallingServer(std::uint64_t declared_length, std::string first_part);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;
  std::string url(std::string_view path) const;
  // Waits (bounded) until the first part has been sent to a client.
  bool wait_until_sent(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;  // The Asio side: context, listener, the clients held open.
  std::unique_ptr<Impl> impl_;
};

// How a scripted transfer plays: its redirects, its head, the body's parts one by one, then its
// end. Like the module's transfers it runs on a thread of its own, asks the listener about each
// redirect's target, reads no body after the head's Stop, waits after the listener's Pause until
// resumed, ends after Abort, and stops at once when cancelled.
struct TransferScript {
  std::optional<std::string> setup_error{};  // Set: the GET cannot even be set up, for this reason.
  std::vector<std::string> redirects{};      // Targets the request is sent on to, in order, before the head.
  std::optional<int> status = 200;           // Empty: no response comes; the transfer fails with `error`.
  std::optional<std::uint64_t> declared_length{};
  std::vector<std::string> body{};
  bool repeat_body = false;  // Hands the parts over again and again, until cancelled.
  enum class Ending { Complete, Fails, Stalls } ending = Ending::Complete;  // Stalls: nothing more until cancelled.
  std::string error = "Recv failure: Connection reset by peer";  // The client's text when it fails.
  std::function<void(std::size_t index)> before_part{};  // Called on the transfer's thread before each part.
};

// The network and crypto interface for tests: the real URL parser, digests and signature
// checks (or the test's own parser), and GETs that play the script given to serve(). Counts the
// bytes digested and the listener's Pause answers, so that a test can wait until a download has
// got that far. Thread-safe once set up; must outlive every client that uses it.
class FakeNetCrypto final : public netcrypto::NetCrypto {
 public:
  FakeNetCrypto();

  void serve(TransferScript script) { script_ = std::move(script); }
  std::function<netcrypto::UrlParts(std::string_view)> parse_url_with;  // Unset: the real parser.

  // For ClientSettings::net_crypto: hands out this object.
  NetCryptoProvider provider();
  std::size_t gets_started() const { return gets_started_.load(); }
  // Waits (at most `timeout`) until digests have taken `bytes` bytes in all; false on timeout.
  bool wait_until_digested(std::uint64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits (at most `timeout`) until the listeners have answered Pause `count` times in all.
  bool wait_until_paused(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  std::unique_ptr<netcrypto::Transfer> start_get(const netcrypto::GetRequest& request,
                                                 netcrypto::TransferListener& listener, std::string& error) override;
  netcrypto::UrlParts parse_url(std::string_view url) override;
  std::unique_ptr<netcrypto::Sha256> new_sha256() override;
  bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> public_key) override;
  bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::byte> message,
                      std::span<const std::uint8_t, 64> signature) override;
  std::optional<std::vector<std::byte>> base64_decode(std::string_view text) override;
  std::string base64_encode(std::span<const std::byte> bytes) override;

  // Shared with the digests and transfers handed out, which may outlive this object's use.
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t digested_bytes = 0;
    std::size_t pauses = 0;
  };

 private:
  netcrypto::NetCrypto& module_;
  TransferScript script_;
  std::atomic<std::size_t> gets_started_{0};
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

// Settings for an updater under test: its lines go to `console`, it trusts `trusted_roots_pem`
// (may be empty), it verifies with `signing_public_key_hex`, it never checks a feed.
UpdaterSettings test_settings(const CapturedConsole& console, std::string signing_public_key_hex,
                              std::string trusted_roots_pem = {});

}  // namespace kestrova::self_update::testing

namespace kestrova {
// An error as its message, then each cause's message, in a failure's output.
void PrintTo(const Error& error, std::ostream* os);
}  // namespace kestrova

namespace kestrova::self_update {
// A record member by member, in a failure's output.
void PrintTo(const UpdateMetadata& record, std::ostream* os);
}  // namespace kestrova::self_update
