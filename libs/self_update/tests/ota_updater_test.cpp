#include "ota_updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "binary_swap_fixture.hpp"
#include "kestrova/test_http_server/loopback_server.hpp"
#include "kestrova/transport/net_crypto.hpp"
#include "kestrova/release_format/rollout.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "release_feed.hpp"
#include "test_support.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/self_update/updater.hpp"

namespace kestrova::self_update {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;
using testing::CapturedConsole;
using testing::ConsoleLine;
using testing::err;
using testing::FakeNetCrypto;
using testing::out;
using testing::reference_sha256;
using testing::TransferScript;
using namespace std::chrono_literals;

bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // (The test itself links libcrypto and libsodium; only opening the network libraries brings libcurl.)
    if (line.find("libcurl") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(OtaUpdaterCreateTest, CostsNothingUntilChecksStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, so that no other test has loaded the libraries already. A feed is named,
  // but only start_release_checks would look at it.
  EXPECT_EXIT(
      {
        runtime::Runtime runtime(2);
        const auto built_in = create_updater(runtime, built_in_updater_settings());
        CapturedConsole console;
        UpdaterSettings settings = testing::test_settings(console, "");
        settings.feed_url = "http://127.0.0.1:9/feed.json";
        const auto configured = OtaUpdater::create(runtime, std::move(settings));
        UpdaterSettings without_feed = testing::test_settings(console, "");
        OtaUpdater::start_release_checks(OtaUpdater::create(runtime, std::move(without_feed)));
        const bool cheap = !runtime.workers_started() && !net_crypto_loaded() && !libcurl_mapped() &&
                           configured->current_version == "0.1.0" && console.lines().empty();
        std::exit(cheap ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class OtaUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value());
    executable_ = folder_.path() / "gateway";
    testing::write_file(executable_, "old executable", fs::perms::owner_all);
    Response never;
    never.never_answer = true;
    server_->route("/never", never);
    Response release;
    release.body = std::make_shared<const std::string>(release_);
    server_->route("/release", release);
  }

  void TearDown() override { runtime_->shutdown(); }

  // An updater of the executable in the test's folder. With `crypto`, its transfers are that
  // fake's; otherwise they are real ones, to the loopback server.
  std::shared_ptr<OtaUpdater> updater(FakeNetCrypto* crypto = nullptr,
                                      const std::function<void(UpdaterSettings&)>& adjust = {}) {
    UpdaterSettings settings = testing::test_settings(console_, key_.public_hex());
    settings.executable_path = [this] { return std::expected<fs::path, Error>(executable_); };
    settings.process_id = [] { return 77U; };
    if (crypto != nullptr) {
      settings.client.net_crypto = crypto->provider();
    }
    if (adjust) {
      adjust(settings);
    }
    return OtaUpdater::create(*runtime_, std::move(settings));
  }

  UpdateMetadata record(std::string version, std::string path, bool mandatory = false) const {
    const std::string digest = reference_sha256(release_);
    return UpdateMetadata{.version_available = std::move(version), .download_url = server_->url(path), .sha256 = digest,
                          .signature_hex = key_.sign_hex(digest), .mandatory = mandatory};
  }

  std::map<std::string, std::string> folder_contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& name : testing::file_names(folder_.path())) {
      contents[name] = text::read_file(folder_.path() / name).value();
    }
    return contents;
  }

  // Shuts the runtime down on another thread and says whether that ended within `bound`.
  bool shutdown_within(std::chrono::seconds bound) {
    auto done = std::async(std::launch::async, [this] { runtime_->shutdown(); });
    return done.wait_for(bound) == std::future_status::ready;
  }

  const std::string release_ = testing::executable_image("the new executable");
  const std::map<std::string, std::string> untouched_ = {{"gateway", "old executable"}};
  testing::SigningKey key_ = testing::generate_signing_key();
  testing::TempDir folder_;
  fs::path executable_;
  CapturedConsole console_;
  FakeNetCrypto crypto_;  // Before the runtime: outlives every task that may use it.
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(2);
};

TEST_F(OtaUpdaterTest, InstallsANewerReleaseOnce) {
  auto shared = updater();
  offer_update(shared, record("0.2.0", "/release"));
  offer_update(shared, record("0.2.0", "/release", true));  // Same version text: ignored.

  ASSERT_TRUE(console_.wait_for_lines(4));
  const std::vector<ConsoleLine> expected = {
      out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false"),
      out("[OTA UPDATER] Securely downloading update binary v0.2.0 from " + server_->url("/release")),
      out("[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" + std::to_string(release_.size()) +
          " bytes)"),
      out("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + executable_.string()),
  };
  runtime_->shutdown();
  EXPECT_EQ(console_.lines(), expected);
  EXPECT_EQ(server_->request_count("/release"), 1U);
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway", release_},
                                                                   {"gateway.old", "old executable"}}));
#ifndef _WIN32
  // The release takes the running executable's permission bits (Windows files have none).
  EXPECT_EQ(fs::status(executable_).permissions(), fs::perms::owner_all);
#endif
}

TEST_F(OtaUpdaterTest, AnnouncesOnlyNewerVersionsNeverTriedBefore) {
  auto shared = updater();
  offer_update(shared, record("0.1.0", "/never", true));  // Not newer, even though mandatory.
  offer_update(shared, record("0.0.9", "/never"));
  offer_update(shared, record("v0.2.0", "/never", true));
  offer_update(shared, record("v0.2.0", "/never"));
  offer_update(shared, record("0.2.0", "/never"));  // Another text: another entry.

  ASSERT_TRUE(console_.wait_for_lines(3));
  ASSERT_TRUE(shutdown_within(10s));
  auto lines = console_.lines();
  std::erase_if(lines, [](const ConsoleLine& line) { return line.text.find("Securely downloading") != std::string::npos; });
  // The second task waits for the first, which never ends; both are announced in offer order.
  EXPECT_EQ(lines, (std::vector<ConsoleLine>{
                       out("[OTA UPDATER] New version available: vv0.2.0 (Current: v0.1.0) | Mandatory: true"),
                       out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false"),
                   }));
  EXPECT_TRUE(shared->was_attempted("v0.2.0"));
  EXPECT_TRUE(shared->was_attempted("0.2.0"));
  EXPECT_FALSE(shared->was_attempted("0.1.0"));
}

TEST_F(OtaUpdaterTest, RunsOneUpdateTaskAtATimeAndNeverPutsAnOlderReleaseOverANewerOne) {
#ifdef _WIN32
  GTEST_SKIP() << "its releases are ELF files with a version note, which this system's swap refuses; the queue and "
                  "the version gate are the same code on both systems, the PE version reader has its own tests";
#endif
  // 0.3.0 answers late; 0.2.0, offered while it downloads, waits for it to end, then finds 0.3.0
  // at the path. Each release carries its version in its file, as builds do.
  const std::string newer = testing::elf_with_version("0.3.0", "newer");
  const std::string older = testing::elf_with_version("0.2.0", "older");
  Response slow;
  slow.body = std::make_shared<const std::string>(newer);
  slow.delay_before_head = 300ms;
  server_->route("/newer", slow);
  Response quick;
  quick.body = std::make_shared<const std::string>(older);
  server_->route("/older", quick);
  const auto signed_record = [this](std::string version, const std::string& path, const std::string& bytes) {
    const std::string digest = reference_sha256(bytes);
    return UpdateMetadata{.version_available = std::move(version), .download_url = server_->url(path),
                          .sha256 = digest, .signature_hex = key_.sign_hex(digest)};
  };
  auto shared = updater();
  offer_update(shared, signed_record("0.3.0", "/newer", newer));
  ASSERT_TRUE(server_->wait_for_requests("/newer", 1, 10s));
  offer_update(shared, signed_record("0.2.0", "/older", older));

  ASSERT_TRUE(console_.wait_for_lines(8));
  ASSERT_TRUE(shutdown_within(10s));
  EXPECT_EQ(console_.lines(),
            (std::vector<ConsoleLine>{
                out("[OTA UPDATER] New version available: v0.3.0 (Current: v0.1.0) | Mandatory: false"),
                out("[OTA UPDATER] Securely downloading update binary v0.3.0 from " + server_->url("/newer")),
                out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false"),
                out("[OTA UPDATER] SHA-256 integrity verified successfully for v0.3.0 (" +
                    std::to_string(newer.size()) + " bytes)"),
                out("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + executable_.string()),
                out("[OTA UPDATER] Securely downloading update binary v0.2.0 from " + server_->url("/older")),
                out("[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" +
                    std::to_string(older.size()) + " bytes)"),
                out("[OTA UPDATER] Update not applied: v0.3.0 is already installed (offered v0.2.0)"),
            }));
  EXPECT_EQ(folder_contents(),
            (std::map<std::string, std::string>{{"gateway", newer}, {"gateway.old", "old executable"}}));
}

TEST_F(OtaUpdaterTest, TextFromTheRecordCannotForgeOrBreakALine) {
  // A version made to print a report line of its own, retitle the terminal, rewrite the line,
  // reorder it and carry bytes that are not UTF-8; the address carries a C1 control and a line
  // separator.
  auto shared = updater();
  offer_update(shared, record("0.2.0\n[+] Sub-Engine 1: FAKE\x1b]0;owned\x07\rX\xff\u202E\u2066",
                              "/never\u009b\u2028"));
  ASSERT_TRUE(console_.wait_for_lines(2));
  ASSERT_TRUE(shutdown_within(10s));
  const auto lines = console_.lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0], out("[OTA UPDATER] New version available: v0.2.0\\u{a}[+] Sub-Engine 1: FAKE\\u{1b}]0;owned"
                          "\\u{7}\\u{d}X\uFFFD\\u{202e}\\u{2066} (Current: v0.1.0) | Mandatory: false"));
  EXPECT_EQ(lines[1].text, "[OTA UPDATER] Securely downloading update binary v0.2.0\\u{a}[+] Sub-Engine 1: FAKE"
                           "\\u{1b}]0;owned\\u{7}\\u{d}X\uFFFD\\u{202e}\\u{2066} from " +
                               server_->url("/never") + "\\u{9b}\\u{2028}");
  for (const ConsoleLine& line : lines) {
    EXPECT_TRUE(text::is_valid_utf8(line.text)) << line.text;
    EXPECT_EQ(line.text.find_first_of("\n\r\x1b\x07"), std::string::npos) << line.text;
  }
}

TEST_F(OtaUpdaterTest, LongTextFromOutsideIsCutWhileOurWordsStayWhole) {
  auto shared = updater();
  const std::string long_version = "v" + std::string(3000, '9');  // Not a version: never newer.
  runtime_->block_on(run_update_task(shared, record(long_version, "/never")));
  const std::string address = server_->url("/never?") + std::string(3000, 'q');
  offer_update(shared, record("0.2.0", address.substr(server_->url("").size())));
  ASSERT_TRUE(console_.wait_for_lines(3));
  ASSERT_TRUE(shutdown_within(10s));
  const auto lines = console_.lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0], err("[OTA UPDATER] Background download failed: Available version '" + long_version.substr(0, 1024) +
                          "\u2026' is not newer than current '0.1.0'"));
  EXPECT_EQ(lines[2], out("[OTA UPDATER] Securely downloading update binary v0.2.0 from " + address.substr(0, 1024) +
                          "\u2026"));
}

TEST_F(OtaUpdaterTest, AnUpdateTaskMarksItsVersionAndGoesOnlyForANewerOne) {
  auto shared = updater();
  struct Case {
    std::string version, line;
  };
  const Case cases[] = {
      {"0.1.0",
       "[OTA UPDATER] Background download failed: Available version '0.1.0' is not newer than current '0.1.0'"},
      {"v0.0.9",
       "[OTA UPDATER] Background download failed: Available version 'v0.0.9' is not newer than current '0.1.0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto before = console_.lines().size();
    runtime_->block_on(run_update_task(shared, record(c.version, "/release")));
    const auto lines = console_.lines();
    EXPECT_EQ(std::vector<ConsoleLine>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              std::vector<ConsoleLine>{err(c.line)});
    EXPECT_TRUE(shared->was_attempted(c.version));
  }
  EXPECT_EQ(server_->request_count("/release"), 0U);

  // A newer one is marked too, whatever becomes of it; offering it afterwards says nothing.
  runtime_->block_on(run_update_task(shared, record("0.2.0", "/release")));
  EXPECT_TRUE(shared->was_attempted("0.2.0"));
  const auto lines = console_.lines().size();
  offer_update(shared, record("0.2.0", "/release"));
  EXPECT_EQ(console_.lines().size(), lines);
  EXPECT_EQ(server_->request_count("/release"), 1U);
}

TEST_F(OtaUpdaterTest, PrintsOneLineForAFailedDownloadOrSwap) {
  auto shared = updater();
  UpdateMetadata unsigned_record = record("0.2.0", "/release");
  unsigned_record.signature_hex.reset();
  offer_update(shared, unsigned_record);
  ASSERT_TRUE(console_.wait_for_lines(3));

  // Signed with its blank: both download checks pass, the swap's exact comparison does not.
  UpdateMetadata blank = record("0.3.0", "/release");
  blank.sha256 += " ";
  blank.signature_hex = key_.sign_hex(blank.sha256);
  offer_update(shared, blank);
  ASSERT_TRUE(console_.wait_for_lines(7));
  runtime_->shutdown();

  const std::string digest = reference_sha256(release_);
  EXPECT_EQ(console_.lines(),
            (std::vector<ConsoleLine>{
                out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false"),
                out("[OTA UPDATER] Securely downloading update binary v0.2.0 from " + server_->url("/release")),
                err("[OTA UPDATER] Background download failed: [OTA SECURITY] CRITICAL: Update v0.2.0 rejected \u2014 "
                    "Ed25519 signature absent. All OTA binaries MUST carry a server-signed Ed25519 signature. Unsigned "
                    "binary discarded."),
                out("[OTA UPDATER] New version available: v0.3.0 (Current: v0.1.0) | Mandatory: false"),
                out("[OTA UPDATER] Securely downloading update binary v0.3.0 from " + server_->url("/release")),
                out("[OTA UPDATER] SHA-256 integrity verified successfully for v0.3.0 (" +
                    std::to_string(release_.size()) + " bytes)"),
                err("[OTA UPDATER] Failed to apply binary swap: Binary swap aborted: SHA-256 digest mismatch. "
                    "Expected: " + digest + " , Got: " + digest),
            }));
  EXPECT_EQ(folder_contents(), untouched_);
}

// A swap that could not go ahead fails before the download, which would be for nothing.
TEST_F(OtaUpdaterTest, FailsBeforeTheDownloadWhenTheSwapCouldNotGoAhead) {
  using testing::Op;
  using testing::Role;
  struct Case {
    std::string name;
    std::optional<testing::Fault> fault;  // Without: the executable's path cannot be resolved.
    std::string message;
  };
  const Case cases[] = {
      {"no executable path", std::nullopt, "Failed to resolve current running executable path"},
      {"no file can be made in the folder", testing::Fault{Op::CreateFile, Role::Probe, EACCES},
       "Failed to write new binary to staging path"},
      {"the executable may not be renamed", testing::Fault{Op::CheckRenamable, Role::Executable, EPERM},
       "Failed to rename currently running executable to .old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultyFileSystem files(executable_, {"old executable"});
    if (c.fault) {
      files.fail(c.fault->op, c.fault->role, c.fault->code, c.fault->nth);
    }
    const auto requests = server_->request_count("/release");
    const auto before = console_.lines().size();
    auto shared = updater(nullptr, [&](UpdaterSettings& settings) {
      settings.file_system = &files;
      if (!c.fault) {
        settings.executable_path = []() -> std::expected<fs::path, Error> { return fail("no /proc"); };
      }
    });

    runtime_->block_on(run_update_task(shared, record("0.2.0", "/release")));

    const std::vector<ConsoleLine> lines = console_.lines();
    EXPECT_EQ(std::vector<ConsoleLine>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              (std::vector<ConsoleLine>{err("[OTA UPDATER] Failed to apply binary swap: " + c.message)}));
    EXPECT_EQ(server_->request_count("/release"), requests);
    EXPECT_EQ(folder_contents(), untouched_);
  }
}

TEST_F(OtaUpdaterTest, ShutdownDropsATaskWaitingForAResponse) {
  offer_update(updater(), record("0.2.0", "/never"));
  ASSERT_TRUE(console_.wait_for_lines(2));

  EXPECT_TRUE(shutdown_within(10s));
  EXPECT_EQ(console_.lines().size(), 2U);
  EXPECT_EQ(folder_contents(), untouched_);
}

TEST_F(OtaUpdaterTest, ShutdownBetweenTwoChunksPrintsNothingAndTouchesNothing) {
  crypto_.serve({.declared_length = 2 * 64 * 1024,
                 .body = {std::string(64 * 1024, 'x')},
                 .ending = TransferScript::Ending::Stalls});
  offer_update(updater(&crypto_), record("0.2.0", "/release"));
  ASSERT_TRUE(console_.wait_for_lines(2));
  ASSERT_TRUE(crypto_.wait_until_digested(64 * 1024));  // The first chunk has reached the task.

  EXPECT_TRUE(shutdown_within(10s));
  EXPECT_EQ(console_.lines().size(), 2U);
  EXPECT_EQ(folder_contents(), untouched_);
}

TEST_F(OtaUpdaterTest, ShutdownWhileABodyStreamsInPrintsNothingAndTouchesNothing) {
  // A body that keeps arriving faster than the task takes it, and would pass the size limit if
  // the task were left to run: it must still be dropped at its next wait.
  crypto_.serve({.body = {std::string(64 * 1024, 'x')}, .repeat_body = true});
  offer_update(updater(&crypto_), record("0.2.0", "/release"));
  ASSERT_TRUE(console_.wait_for_lines(2));
  ASSERT_TRUE(crypto_.wait_until_digested(8 * 1024 * 1024));  // Several parts in: it streams.

  EXPECT_TRUE(shutdown_within(10s));
  EXPECT_EQ(console_.lines().size(), 2U);
  EXPECT_EQ(folder_contents(), untouched_);
}

// The repeated checks of the release feed, against a loopback server.
class ReleaseCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value()); }
  void TearDown() override { runtime_->shutdown(); }

  // With `crypto`, the client gets its network interface there; otherwise the real one.
  std::shared_ptr<OtaUpdater> updater(std::string feed_url, std::chrono::milliseconds interval = 1h,
                                      NetCryptoProvider crypto = {}) {
    UpdaterSettings settings = testing::test_settings(console_, key_.public_hex());
    settings.feed_url = std::move(feed_url);
    settings.check_interval = interval;
    if (crypto) {
      settings.client.net_crypto = std::move(crypto);
    }
    auto created = OtaUpdater::create(*runtime_, std::move(settings));
    OtaUpdater::start_release_checks(created);
    return created;
  }

  void serve(const std::string& path, std::string body, int status = 200) {
    Response response;
    response.status = status;
    response.body = std::make_shared<const std::string>(std::move(body));
    server_->route(path, response);
  }

  std::string seal(std::string_view statement) const { return testing::seal_statement(key_, statement); }

  testing::SigningKey key_ = testing::generate_signing_key();
  CapturedConsole console_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(2);
};

TEST_F(ReleaseCheckTest, OffersTheRecordItFinds) {
  // The record's own address never answers: the check's effect is the announcement.
  Response never;
  never.never_answer = true;
  server_->route("/never", never);
  serve("/feed.json", seal(testing::feed_statement(R"({"version_available":"0.2.0","download_url":")" +
                                                    server_->url("/never") + R"(","sha256":"00","mandatory":true})")));
  const auto created = updater(server_->url("/feed.json"));

  ASSERT_TRUE(console_.wait_for_lines(2));
  EXPECT_EQ(console_.lines().front(),
            out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: true"));
  EXPECT_EQ(server_->request_count("/feed.json"), 1U);
}

TEST_F(ReleaseCheckTest, PrintsOneLineForAFailedCheck) {
  serve("/missing", "gone", 404);
  serve("/broken", "{\"update\":");
  serve("/huge", std::string(MAX_FEED_BYTES + 1, ' '));
  serve("/bad-record", seal(testing::feed_statement(R"({"version_available":"0.2.0"})")));
  serve("/unsigned", R"({"update":null})");
  serve("/expired", seal(R"({"update":null,"expires":"2020-02-03T04:05:06Z"})"));
  serve("/other-key", testing::seal_statement(testing::generate_signing_key(), testing::feed_statement("null")));
  struct Case {
    std::string url, line;
  };
  const Case cases[] = {
      {server_->url("/missing"),
       "[OTA UPDATER] Update check failed: Release feed server returned HTTP error: 404 Not Found"},
      {"http://me:secret@10.1.1.1/feed",
       "[OTA UPDATER] Update check failed: Insecure release feed URL rejected. Release checks must use HTTPS: "
       "http://me:***@10.1.1.1/feed"},
      {server_->url("/huge"), "[OTA UPDATER] Update check failed: Release feed is larger than 1 MiB"},
      {server_->url("/bad-record"),
       "[OTA UPDATER] Update check failed: Invalid update record in release feed: missing field `download_url`"},
      {server_->url("/unsigned"), "[OTA UPDATER] Update check failed: release feed is not signed"},
      {server_->url("/expired"), "[OTA UPDATER] Update check failed: release feed expired at 2020-02-03T04:05:06Z"},
      {server_->url("/other-key"), "[OTA UPDATER] Update check failed: release feed signature is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = console_.lines().size();
    const auto created = updater(c.url);
    ASSERT_TRUE(console_.wait_for_lines(before + 1));
    EXPECT_EQ(console_.lines().back(), err(c.line));
  }
  const auto before = console_.lines().size();
  const auto created = updater(server_->url("/broken"));
  ASSERT_TRUE(console_.wait_for_lines(before + 1));
  EXPECT_TRUE(console_.lines().back().text.starts_with("[OTA UPDATER] Update check failed: Invalid release feed: "));
}

TEST_F(ReleaseCheckTest, SaysWhyWhenTheNetworkLibrariesCannotBeLoaded) {
  const std::string reason = "libcurl.so.4: cannot open shared object file: No such file or directory";
  const NetCryptoProvider missing = [reason] {
    return std::expected<netcrypto::NetCrypto*, Error>(std::unexpected(make_error(reason)));
  };
  serve("/feed.json", R"({"update":null})");
  // A loopback address, which the transport rule needs the URL parser for, and an https one.
  for (const std::string& url : {server_->url("/feed.json"), std::string("https://127.0.0.1:9/feed.json")}) {
    SCOPED_TRACE(url);
    const auto before = console_.lines().size();
    const auto created = updater(url, 1h, missing);
    ASSERT_TRUE(console_.wait_for_lines(before + 1));
    EXPECT_EQ(console_.lines().back(),
              err("[OTA UPDATER] Update check failed: Failed to send release feed request: " + reason));
  }
  EXPECT_EQ(server_->request_count("/feed.json"), 0U);
}

TEST(CheckDelayTest, SpreadsTheFirstCheckAndEachLaterOne) {
  struct Case {
    std::string name;
    std::chrono::milliseconds interval, first_spread;
    bool first;
    double unit;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"first, at once", 1h, 60s, true, 0.0, 0ms},
      {"first, a tenth of the interval at most", 10min, 60s, true, 0.5, 30s},
      {"first, never beyond a minute", 24h, 60s, true, 0.999999, 60s},
      {"first, in a test build", 100ms, 60s, true, 0.5, 5ms},
      {"first, not spread", 1h, 0ms, true, 0.9, 0ms},
      {"later, the shortest", 1h, 60s, false, 0.0, 54min},
      {"later, the middle", 1h, 0ms, false, 0.5, 1h},
      {"later, the longest", 1h, 60s, false, 0.999999, 3'959'999ms},  // Just short of 1.1 times.
      {"later, in a test build", 100ms, 60s, false, 0.0, 90ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_delay(c.interval, c.first_spread, c.first, c.unit), c.delay);
  }
}

TEST_F(ReleaseCheckTest, ChecksAgainEveryInterval) {
  serve("/feed.json", seal(testing::feed_statement("null")));
  const auto created = updater(server_->url("/feed.json"), 20ms);
  EXPECT_TRUE(server_->wait_for_requests("/feed.json", 3, 20s));
  EXPECT_TRUE(console_.lines().empty());
  // Each request says who asks.
  for (const auto& request : server_->requests()) {
    const auto agent = std::ranges::find(request.headers, "User-Agent",
                                         [](const auto& header) { return header.first; });
    ASSERT_NE(agent, request.headers.end());
    EXPECT_EQ(agent->second, "kestrova-voicebot/0.1.0 (" + std::string(platform::os_name()) + "; x86_64)");
  }
}

TEST_F(ReleaseCheckTest, RefusesAFeedOfALowerSequenceThanOneItTook) {
  const auto statement = [](std::uint64_t sequence) {
    return feed_statement_json(
               {.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 24h,
                .sequence = sequence})
        .value();
  };
  serve("/feed.json", seal(statement(5)));
  const auto created = updater(server_->url("/feed.json"), 20ms);
  ASSERT_TRUE(server_->wait_for_requests("/feed.json", 2, 20s));
  serve("/feed.json", seal(statement(4)));  // Replayed: older than the one taken.
  ASSERT_TRUE(console_.wait_for_lines(1));
  serve("/feed.json", seal(statement(5)));  // The same one again: taken.
  ASSERT_TRUE(server_->wait_for_requests("/feed.json", server_->request_count("/feed.json") + 2, 20s));
  const auto lines = console_.lines();
  ASSERT_FALSE(lines.empty());
  for (const ConsoleLine& line : lines) {
    EXPECT_EQ(line, err("[OTA UPDATER] Update check failed: release feed sequence 4 is older than 5 already seen"));
  }
  const auto before = lines.size();
  ASSERT_TRUE(server_->wait_for_requests("/feed.json", server_->request_count("/feed.json") + 2, 20s));
  EXPECT_EQ(console_.lines().size(), before);
}

TEST_F(ReleaseCheckTest, OffersAStagedReleaseFromThisInstallsPlaceOn) {
  const fs::path executable = "/opt/kestrova/bin/kestrova-voicebot";
  const std::string machine = "0123456789abcdef0123456789abcdef";
  const double place = rollout_place(reference_sha256(rollout_place_input(machine, executable.string()))).value();
  ASSERT_GT(place, 0.01);  // 0.55 for this machine and path.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Response never;
  never.never_answer = true;
  server_->route("/never", never);
  struct Case {
    std::string name;
    Rollout rollout;
    bool offered;
  };
  const Case cases[] = {
      {"starts a day ahead", {.start = now + 24h, .days = 0}, false},
      {"started a day ago, all at once", {.start = now - 24h, .days = 0}, true},
      // A day ago, over so many days that this place's turn is two days in, or half a day in.
      {"this place's turn to come", {.start = now - 24h, .days = 2 / place}, false},
      {"this place's turn come", {.start = now - 24h, .days = 0.5 / place}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/feed-" + std::to_string(&c - cases);
    UpdateMetadata record{.version_available = "0.2.0", .download_url = server_->url("/never"), .sha256 = "00",
                          .rollout = c.rollout};
    serve(path, seal(testing::feed_statement(update_metadata_json(record).value())));
    UpdaterSettings settings = testing::test_settings(console_, key_.public_hex());
    settings.feed_url = server_->url(path);
    settings.check_interval = 20ms;
    settings.executable_path = [executable] { return std::expected<fs::path, Error>(executable); };
    settings.machine_id = [machine] { return machine; };
    const auto created = OtaUpdater::create(*runtime_, std::move(settings));
    const auto before = console_.lines().size();
    OtaUpdater::start_release_checks(created);
    ASSERT_TRUE(server_->wait_for_requests(path, 3, 20s));
    if (c.offered) {
      ASSERT_TRUE(console_.wait_for_lines(before + 1));
      EXPECT_EQ(console_.lines()[before],
                out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false"));
    } else {
      EXPECT_EQ(console_.lines().size(), before);
    }
    runtime_->shutdown();
    runtime_ = std::make_unique<runtime::Runtime>(2);
  }
}

TEST_F(ReleaseCheckTest, AsksOnlyWhetherTheFeedChangedSinceTheLastAnswer) {
  Response never;
  never.never_answer = true;
  server_->route("/never", never);
  const std::string feed = seal(testing::feed_statement(R"({"version_available":"0.2.0","download_url":")" +
                                                        server_->url("/never") + R"(","sha256":"00"})"));
  struct Case {
    std::string validator;  // The answer's header, and the request header that comes back with it.
    std::string value, condition;
  };
  const Case cases[] = {
      {"ETag", "\"v1\"", "If-None-Match"},
      {"Last-Modified", "Wed, 02 Jan 2030 03:04:05 GMT", "If-Modified-Since"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validator);
    const std::string path = "/conditional-" + c.validator;
    // The server's thread may answer after this case (or the test) has ended: the answer owns what it reads.
    server_->set_fallback([c, feed](const kestrova::testing::RecordedRequest& request) {
      Response response;
      const auto asked = std::ranges::find(request.headers, c.condition, [](const auto& h) { return h.first; });
      if (asked != request.headers.end() && asked->second == c.value) {
        response.status = 304;
        response.reason = "Not Modified";
      } else {
        response.body = std::make_shared<const std::string>(feed);
      }
      response.headers = {{c.validator, c.value}};
      return response;
    });
    const auto before = console_.lines().size();
    const auto created = updater(server_->url(path), 20ms);
    ASSERT_TRUE(server_->wait_for_requests(path, 4, 20s));
    // The first answer offers the release; the 304s after it say nothing and offer nothing more.
    const auto lines = console_.lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false"));
    std::size_t conditional = 0;
    for (const auto& request : server_->requests()) {
      if (request.target == path &&
          std::ranges::find(request.headers, std::pair<std::string, std::string>(c.condition, c.value)) !=
              request.headers.end()) {
        ++conditional;
      }
    }
    EXPECT_GE(conditional, 3U);  // All but the first.
    runtime_->shutdown();
    runtime_ = std::make_unique<runtime::Runtime>(2);
  }
}

TEST_F(ReleaseCheckTest, ANeverAnsweringFeedDoesNotHoldUpShutdown) {
  Response never;
  never.never_answer = true;
  server_->route("/feed.json", never);
  const auto created = updater(server_->url("/feed.json"));
  ASSERT_TRUE(server_->wait_for_requests("/feed.json", 1, 20s));
  auto done = std::async(std::launch::async, [this] { runtime_->shutdown(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(console_.lines().empty());
}

}  // namespace
}  // namespace kestrova::self_update
