#include "download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kestrova/platform/platform.hpp"
#include "kestrova/test_http_server/loopback_server.hpp"
#include "kestrova/runtime/runtime.hpp"
#include "kestrova/text/text.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using kestrova::testing::LoopbackServer;
using kestrova::testing::make_test_certificates;
using kestrova::testing::Response;
using kestrova::testing::TestCertificates;
using testing::CapturedConsole;
using testing::ConsoleLine;
using testing::generate_signing_key;
using testing::out;
using testing::reference_sha256;
using testing::SigningKey;

constexpr std::string_view SIGNATURE_ABSENT =
    "[OTA SECURITY] CRITICAL: Update v0.2.0 rejected \u2014 Ed25519 signature absent. All OTA binaries MUST carry a "
    "server-signed Ed25519 signature. Unsigned binary discarded.";
constexpr std::string_view SIGNATURE_FAILED =
    "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. Possible supply-chain "
    "tampering detected.";

std::shared_ptr<const std::string> text(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

Response body_response(std::string bytes) {
  Response response;
  response.body = text(std::move(bytes));
  return response;
}

std::string release_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131) % 251);
  }
  return bytes;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(make_test_certificates()); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    http_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value());
    https_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Https, certificates_).value());
    runtime_ = std::make_unique<runtime::Runtime>(2);
  }

  void TearDown() override { runtime_->shutdown(); }

  // A client that trusts `roots` (the test authority unless given).
  static ClientSettings client_settings(std::optional<std::string> roots = std::nullopt) {
    ClientSettings settings;
    auto pem = std::make_shared<const std::string>(roots.value_or(certificates_->ca_pem));
    settings.trusted_roots = [pem] { return pem; };
    return settings;
  }

  UpdateMetadata signed_record(std::string url, std::string_view body) const {
    const std::string digest = reference_sha256(body);
    return UpdateMetadata{.version_available = "0.2.0", .download_url = std::move(url), .sha256 = digest,
                          .signature_hex = key_.sign_hex(digest)};
  }

  std::expected<VerifiedRelease, Error> download(UpdateMetadata record, const HttpClient* with = nullptr) {
    const DownloadContext context{
        .client = with ? *with : client_, .signing_public_key = key_.public_hex(), .console = console_.sink()};
    // Through an optional: the runtime hands a result over in a default-made value, and only the
    // download makes a VerifiedRelease.
    auto got = runtime_->block_on([&]() -> asio::awaitable<std::optional<std::expected<VerifiedRelease, Error>>> {
      co_return co_await download_and_verify(context, std::move(record));
    }());
    return std::move(*got);
  }

  static std::string as_text(const VerifiedRelease& buffer) {
    return {reinterpret_cast<const char*>(buffer.bytes().data()), buffer.size()};
  }

  static TestCertificates* certificates_;
  SigningKey key_ = generate_signing_key();
  CapturedConsole console_;
  std::unique_ptr<LoopbackServer> http_;
  std::unique_ptr<LoopbackServer> https_;
  std::unique_ptr<runtime::Runtime> runtime_;
  const HttpClient client_{client_settings()};
};

TestCertificates* DownloadTest::certificates_ = nullptr;

TEST_F(DownloadTest, FetchesAndVerifiesOverHttpAndHttpsInEveryFraming) {
  const std::string body = release_bytes(3 * 1024 * 1024 + 17);
  const Response::Framing framings[] = {Response::Framing::ContentLength, Response::Framing::Chunked,
                                        Response::Framing::CloseDelimited};
  int round = 0;
  for (LoopbackServer* server : {http_.get(), https_.get()}) {
    for (const auto framing : framings) {
      SCOPED_TRACE(round);
      const std::string path = "/app" + std::to_string(round);
      Response response;
      response.body = text(body);
      response.framing = framing;
      server->route(path, response);
      const std::string version = "0.2." + std::to_string(round++);
      UpdateMetadata record = signed_record(server->url(path), body);
      record.version_available = version;
      const auto before = console_.lines().size();

      const auto got = download(record);

      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(as_text(*got) == body);  // Compared whole, not printed.
      EXPECT_EQ(got->sha256(), reference_sha256(body));
      EXPECT_EQ(server->request_count(path), 1U);
      const auto lines = console_.lines();
      ASSERT_EQ(lines.size(), before + 2);
      EXPECT_EQ(lines[before], out("[OTA UPDATER] Securely downloading update binary v" + version + " from " +
                                   server->url(path)));
      EXPECT_EQ(lines[before + 1], out("[OTA UPDATER] SHA-256 integrity verified successfully for v" + version + " (" +
                                       std::to_string(body.size()) + " bytes)"));
    }
  }
}

// A body long enough to arrive in many parts, and, with its length declared, to have its room
// faulted in ahead of the transfer: the digest computed beside the writing, and the file written
// ahead, hold exactly the body, in every framing.
TEST_F(DownloadTest, WritesALongBodyAheadWhileComputingItsDigest) {
  const std::string body = release_bytes(9 * 1024 * 1024 + 17);
  const Response::Framing framings[] = {Response::Framing::ContentLength, Response::Framing::Chunked,
                                        Response::Framing::CloseDelimited};
  int round = 0;
  for (const auto framing : framings) {
    SCOPED_TRACE(round);
    const std::string path = "/long" + std::to_string(round++);
    Response response;
    response.body = text(body);
    response.framing = framing;
    http_->route(path, response);
    const testing::TempDir folder;
    const DownloadContext context{.client = client_,
                                  .signing_public_key = key_.public_hex(),
                                  .console = console_.sink(),
                                  .write_ahead_files = &platform::real_file_system(),
                                  .write_ahead_directory = folder.path()};
    auto got = runtime_->block_on([&]() -> asio::awaitable<std::optional<std::expected<VerifiedRelease, Error>>> {
      co_return co_await download_and_verify(context, signed_record(http_->url(path), body));
    }());

    ASSERT_TRUE(got->has_value()) << got->error().message;
    const VerifiedRelease& release = **got;
    EXPECT_TRUE(as_text(release) == body);  // Compared whole, not printed.
    EXPECT_EQ(release.sha256(), reference_sha256(body));
    if (!platform::real_file_system().create_unnamed_file(folder.path())) {
      EXPECT_EQ(release.written_ahead(), nullptr);  // A system without unnamed files: the swap writes it.
      continue;
    }
    ASSERT_NE(release.written_ahead(), nullptr);
    ASSERT_TRUE(release.written_ahead()->publish(folder.path() / "named", 0600).has_value());
    const auto written = text::read_file(folder.path() / "named");
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(*written == body);
  }
}

TEST_F(DownloadTest, RefusesWhatFailsAStep) {
  const std::string body = "the new executable";
  const std::string digest = reference_sha256(body);
  const std::string other_digest = reference_sha256("something else");
  const SigningKey other_key = generate_signing_key();
  std::string raw_digest;
  for (std::size_t i = 0; i < digest.size(); i += 2) {
    raw_digest.push_back(static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16)));
  }
  const auto with = [](int status) {
    Response response;
    response.status = status;
    response.reason = "Whatever";
    response.body = text("no");
    return response;
  };
  Response declared_over;
  declared_over.body = text(body);
  declared_over.declared_length = MAX_UPDATE_BYTES + 1;
  Response declared_at_limit;
  declared_at_limit.body = text(body);
  declared_at_limit.declared_length = MAX_UPDATE_BYTES;  // Accepted; the short body then breaks off.
  Response broken;
  broken.body = text(body);
  broken.close_after_bytes = 5;
  Response broken_chunked = broken;
  broken_chunked.framing = Response::Framing::Chunked;
  http_->redirect("/to-ftp", 302, "ftp://127.0.0.1/app");
  http_->redirect("/loop", 302, "/loop");

  struct Case {
    std::string name;
    std::optional<Response> response;  // Served at /app.
    std::function<void(UpdateMetadata&)> change;
    std::string message;
    bool announces_download;
  };
  const std::string app = http_->url("/app");
  const Case cases[] = {
      {"private address", {}, [](UpdateMetadata& r) { r.download_url = "http://10.0.0.1/app"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: http://10.0.0.1/app", false},
      {"password printed as stars", {}, [](UpdateMetadata& r) { r.download_url = "http://me:secret@10.0.0.1/app"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: http://me:***@10.0.0.1/app", false},
      {"look-alike host", {}, [](UpdateMetadata& r) { r.download_url = "http://localhost.example.com/"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: http://localhost.example.com/",
       false},
      {"loopback as user name", {}, [](UpdateMetadata& r) { r.download_url = "http://127.0.0.1@example.com/"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: http://127.0.0.1@example.com/",
       false},
      {"capital scheme", {}, [](UpdateMetadata& r) { r.download_url = "HTTPS://example.com/"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: HTTPS://example.com/", false},
      {"https alone", {}, [](UpdateMetadata& r) { r.download_url = "https://"; }, "Failed to send update download request",
       true},
      {"connection refused", {}, [](UpdateMetadata& r) { r.download_url = "http://127.0.0.1:1/app"; },
       "Failed to send update download request", true},
      {"redirect to ftp", {}, [this](UpdateMetadata& r) { r.download_url = http_->url("/to-ftp"); },
       "Failed to send update download request", true},
      {"redirect loop", {}, [this](UpdateMetadata& r) { r.download_url = http_->url("/loop"); },
       "Failed to send update download request", true},
      {"404", with(404), {}, "Update server returned HTTP error: 404 Not Found", true},
      {"304", with(304), {}, "Update server returned HTTP error: 304 Not Modified", true},
      {"599", with(599), {}, "Update server returned HTTP error: 599 <unknown status code>", true},
      {"declared one past the limit", declared_over, {}, "Update payload exceeds maximum allowed limit (150 MB)", true},
      {"declared at the limit", declared_at_limit, {}, "Error reading response chunk", true},
      {"broken body", broken, {}, "Error reading response chunk", true},
      {"broken chunked body", broken_chunked, {}, "Error reading response chunk", true},
      {"digest mismatch", {}, [&](UpdateMetadata& r) { r.sha256 = " " + other_digest; },
       "Cryptographic integrity mismatch! Expected SHA-256:  " + other_digest + ", Computed: " + digest, true},
      {"signature null", {}, [](UpdateMetadata& r) { r.signature_hex.reset(); }, std::string(SIGNATURE_ABSENT), true},
      {"signature empty", {}, [](UpdateMetadata& r) { r.signature_hex = ""; }, std::string(SIGNATURE_FAILED), true},
      {"other key", {}, [&](UpdateMetadata& r) { r.signature_hex = other_key.sign_hex(r.sha256); },
       std::string(SIGNATURE_FAILED), true},
      {"signed the file", {}, [&](UpdateMetadata& r) { r.signature_hex = key_.sign_hex(body); },
       std::string(SIGNATURE_FAILED), true},
      {"signed the raw digest", {}, [&](UpdateMetadata& r) { r.signature_hex = key_.sign_hex(raw_digest); },
       std::string(SIGNATURE_FAILED), true},
      {"signed the upper-case text", {},
       [&](UpdateMetadata& r) {
         const std::string upper = text::ascii_upper(r.sha256);
         r.signature_hex = key_.sign_hex(upper);
       },
       std::string(SIGNATURE_FAILED), true},
  };
  Response good;
  good.body = text(body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_->route("/app", c.response.value_or(good));
    UpdateMetadata record = signed_record(app, body);
    if (c.change) {
      c.change(record);
    }
    const auto before = console_.lines().size();

    const auto got = download(record);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
    std::vector<ConsoleLine> expected;
    if (c.announces_download) {
      expected.push_back(out("[OTA UPDATER] Securely downloading update binary v" + record.version_available + " from " +
                             record.download_url));
    }
    const auto lines = console_.lines();
    EXPECT_EQ(std::vector<ConsoleLine>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), expected);
  }
}

TEST_F(DownloadTest, ComparesTheDigestTrimmedAndWithoutRegardToCase) {
  const std::string body = release_bytes(1000);
  http_->route("/app", body_response(body));
  const std::string upper = text::ascii_upper(reference_sha256(body));
  const std::string texts[] = {upper, upper + " ", "\t" + reference_sha256(body) + "\u3000"};
  int round = 0;
  for (const std::string& sha : texts) {
    SCOPED_TRACE(sha);
    UpdateMetadata record = signed_record(http_->url("/app"), body);
    record.version_available = "0.3." + std::to_string(round++);
    record.sha256 = sha;
    record.signature_hex = key_.sign_hex(sha);  // Over the text exactly as received.
    const auto got = download(record);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(as_text(*got), body);
    EXPECT_EQ(got->sha256(), reference_sha256(body));  // The digest computed, not the record's text.
  }
}

TEST_F(DownloadTest, PrintsAPasswordInTheAddressAsStars) {
  const std::string body = "release";
  https_->route("/app", body_response(body));
  const std::string plain = https_->url("/app");
  const std::string with_password = "https://me:secret@" + plain.substr(std::string("https://").size());
  const auto got = download(signed_record(with_password, body));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(console_.lines().front(),
            out("[OTA UPDATER] Securely downloading update binary v0.2.0 from https://me:***@" +
                plain.substr(std::string("https://").size())));
}

TEST_F(DownloadTest, FollowsRedirectsToHttpsAndTrustsOnlyTheGivenAuthorities) {
  const std::string body = "release";
  https_->route("/app", body_response(body));
  http_->redirect("/moved", 301, https_->url("/app"));
  const auto got = download(signed_record(http_->url("/moved"), body));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(https_->request_count("/app"), 1U);
  // A hop is held to the rule of the address itself, which lets plain http to 127.0.0.1 through.
  http_->route("/app", body_response(body));
  https_->redirect("/down", 302, http_->url("/app"));
  const auto down = download(signed_record(https_->url("/down"), body));
  ASSERT_TRUE(down.has_value()) << down.error().message;
  EXPECT_EQ(http_->request_count("/app"), 1U);

  // A client that trusts another authority (or none) refuses the same server.
  const TestCertificates stranger = make_test_certificates();
  for (const std::string& roots : {stranger.ca_pem, std::string()}) {
    const HttpClient distrustful(client_settings(roots));
    const auto refused = download(signed_record(https_->url("/app"), body), &distrustful);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Failed to send update download request");
    ASSERT_TRUE(refused.error().cause);
    EXPECT_NE(refused.error().cause->message.find("SSL"), std::string::npos) << refused.error().cause->message;
  }
}

TEST_F(DownloadTest, NeverContactsARedirectTargetTheRuleRefuses) {
  // Plain http is allowed to 127.0.0.1 and localhost only: a server on 127.0.0.2 must see no
  // connection at all, whichever hop the redirect to it comes from.
  auto started = LoopbackServer::start(LoopbackServer::Transport::Http, nullptr, "127.0.0.2");
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::unique_ptr<LoopbackServer> elsewhere = std::move(*started);
  const std::string body = "release";
  elsewhere->route("/app", body_response(body));
  const std::string target = elsewhere->url("/app");
  const std::string authority = target.substr(std::string("http://").size());
  http_->redirect("/to-another-loopback", 302, target);
  https_->redirect("/to-plain-http", 301, target);
  https_->redirect("/to-plain-http-with-password", 307, "http://me:secret@" + authority);
  http_->redirect("/allowed-first", 308, https_->url("/to-plain-http"));
  struct Case {
    std::string name, url, refused;
  };
  const Case cases[] = {
      {"http to another loopback address", http_->url("/to-another-loopback"), target},
      {"https to plain http", https_->url("/to-plain-http"), target},
      {"password printed as stars", https_->url("/to-plain-http-with-password"), "http://me:***@" + authority},
      {"after a hop the rule allows", http_->url("/allowed-first"), target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = download(signed_record(c.url, body));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Failed to send update download request");
    ASSERT_TRUE(got.error().cause);
    EXPECT_EQ(got.error().cause->message, "Insecure redirect target rejected: " + c.refused);
    EXPECT_EQ(console_.lines().back(),
              out("[OTA UPDATER] Securely downloading update binary v0.2.0 from " + c.url));
  }
  EXPECT_EQ(https_->request_count("/to-plain-http"), 2U);  // Reached directly and after the first hop.
  EXPECT_EQ(elsewhere->connection_count(), 0U);
}

TEST_F(DownloadTest, EnforcesTheSizeLimitWithAndWithoutADeclaredLength) {
  const testing::TempDir folder;
  const auto at_limit = folder.path() / "at_limit";
  const auto over_limit = folder.path() / "over_limit";
  testing::write_file(at_limit, "", std::filesystem::perms::owner_read);
  testing::write_file(over_limit, "", std::filesystem::perms::owner_read);
  std::filesystem::resize_file(at_limit, MAX_UPDATE_BYTES);  // Zeros, without writing them.
  std::filesystem::resize_file(over_limit, MAX_UPDATE_BYTES + 1);
  struct Case {
    std::string name;
    std::filesystem::path file;
    Response::Framing framing;
    std::string message;
  };
  const std::string wrong_digest(64, '0');
  const Case cases[] = {
      // Past step 8: the (deliberately wrong) digest is what stops these.
      {"chunked at the limit", at_limit, Response::Framing::Chunked, "Cryptographic integrity mismatch!"},
      {"declared at the limit", at_limit, Response::Framing::ContentLength, "Cryptographic integrity mismatch!"},
      {"chunked past the limit", over_limit, Response::Framing::Chunked,
       "Update binary download exceeded 150 MB safety threshold. Download aborted."},
      {"unframed past the limit", over_limit, Response::Framing::CloseDelimited,
       "Update binary download exceeded 150 MB safety threshold. Download aborted."},
      {"declared past the limit", over_limit, Response::Framing::ContentLength,
       "Update payload exceeds maximum allowed limit (150 MB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    response.body_file = c.file.string();
    response.framing = c.framing;
    http_->route("/big", response);
    UpdateMetadata record = signed_record(http_->url("/big"), "");
    record.sha256 = wrong_digest;
    const auto got = download(record);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
  }
}

TEST_F(DownloadTest, GivesUpWhenTheTotalTimeoutRunsOut) {
  ClientSettings settings = client_settings();
  settings.total_timeout = std::chrono::milliseconds(300);
  const HttpClient impatient(std::move(settings));
  Response slow;
  slow.body = text("late");
  slow.delay_before_head = std::chrono::seconds(3);
  http_->route("/slow", slow);
  const auto before_head = download(signed_record(http_->url("/slow"), "late"), &impatient);
  ASSERT_FALSE(before_head.has_value());
  EXPECT_EQ(before_head.error().message, "Failed to send update download request");

  const testing::StallingServer stalling(10, "12345");
  const auto during_body = download(signed_record(stalling.url("/app"), "1234567890"), &impatient);
  ASSERT_FALSE(during_body.has_value());
  EXPECT_EQ(during_body.error().message, "Error reading response chunk");
}

TEST_F(DownloadTest, WithoutTheNetworkInterfaceFailsWithTheLoadersReasonAndSendsNothing) {
  const std::string reason = "libcurl.so.4: cannot open shared object file: No such file or directory";
  ClientSettings settings = client_settings();
  settings.net_crypto = [reason] {
    return std::expected<netcrypto::NetCrypto*, Error>(std::unexpected(make_error(reason)));
  };
  const HttpClient unloadable(std::move(settings));
  const std::string body = "release";
  http_->route("/app", body_response(body));
  https_->route("/app", body_response(body));

  // Over plain http too: an address the rule cannot check is not called insecure.
  for (const std::string& url : {http_->url("/app"), https_->url("/app")}) {
    SCOPED_TRACE(url);
    const auto got = download(signed_record(url, body), &unloadable);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Failed to send update download request");
    ASSERT_TRUE(got.error().cause);
    EXPECT_EQ(got.error().cause->message, reason);
  }
  EXPECT_TRUE(console_.lines().empty());  // Not even the announcement of a download.
  EXPECT_EQ(http_->request_count("/app"), 0U);
  EXPECT_EQ(https_->request_count("/app"), 0U);
}

}  // namespace
}  // namespace kestrova::self_update
