#include "ota_updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "download.hpp"
#include "loopback_server.hpp"
#include "net_crypto.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;
using testing::CapturedConsole;
using testing::ConsoleLine;
using testing::err;
using testing::out;
using testing::reference_sha256;

bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // (The test itself links libcrypto and libsodium; only the module brings libcurl.)
    if (line.find("libcurl") != std::string::npos || line.find("kestrova_netcrypto") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(OtaUpdaterCreateTest, CostsNothingWithoutAFeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, so that no other test has loaded the module already.
  EXPECT_EXIT(
      {
        runtime::Runtime runtime(2);
        const auto built_in = OtaUpdater::create(runtime);
        CapturedConsole console;
        const auto configured = OtaUpdater::create(runtime, testing::test_settings(console, ""));
        const bool cheap = !runtime.workers_started() && !net_crypto_loaded() && !libcurl_mapped() &&
                           built_in->current_version == "0.1.0" && console.lines().empty();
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

  std::shared_ptr<OtaUpdater> updater() {
    UpdaterSettings settings = testing::test_settings(console_, key_.public_hex());
    settings.executable_path = [this] { return std::expected<fs::path, Error>(executable_); };
    settings.process_id = [] { return 77U; };
    return OtaUpdater::create(*runtime_, std::move(settings));
  }

  UpdateMetadata record(std::string version, std::string path, bool mandatory = false) const {
    const std::string digest = reference_sha256(release_);
    return UpdateMetadata{std::move(version), server_->url(path), digest, key_.sign_hex(digest), mandatory};
  }

  std::map<std::string, std::string> folder_contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& name : testing::file_names(folder_.path())) {
      contents[name] = testing::read_file(folder_.path() / name);
    }
    return contents;
  }

  // Shuts the runtime down on another thread and says whether that ended within `bound`.
  bool shutdown_within(std::chrono::seconds bound) {
    auto done = std::async(std::launch::async, [this] { runtime_->shutdown(); });
    return done.wait_for(bound) == std::future_status::ready;
  }

  const std::string release_ = "the new executable";
  testing::SigningKey key_ = testing::generate_signing_key();
  testing::TempDir folder_;
  fs::path executable_;
  CapturedConsole console_;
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
      out("[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (18 bytes)"),
      out("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + executable_.string()),
  };
  runtime_->shutdown();
  EXPECT_EQ(console_.lines(), expected);
  EXPECT_EQ(server_->request_count("/release"), 1U);
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway", release_},
                                                                   {"gateway.old", "old executable"}}));
  EXPECT_EQ(fs::status(executable_).permissions(), fs::perms::owner_all);
}

TEST_F(OtaUpdaterTest, AnnouncesOnlyNewerVersionsNeverTriedBefore) {
  auto shared = updater();
  offer_update(shared, record("0.1.0", "/never", true));  // Not newer, even though mandatory.
  offer_update(shared, record("0.0.9", "/never"));
  offer_update(shared, record("v0.2.0", "/never", true));
  offer_update(shared, record("v0.2.0", "/never"));
  offer_update(shared, record("0.2.0", "/never"));  // Another text: another entry.

  ASSERT_TRUE(console_.wait_for_lines(4));
  ASSERT_TRUE(shutdown_within(std::chrono::seconds(10)));
  auto lines = console_.lines();
  std::erase_if(lines, [](const ConsoleLine& line) { return line.text.find("Securely downloading") != std::string::npos; });
  // The two tasks run side by side: their announcements come in offer order.
  EXPECT_EQ(lines, (std::vector<ConsoleLine>{
                       out("[OTA UPDATER] New version available: vv0.2.0 (Current: v0.1.0) | Mandatory: true"),
                       out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false"),
                   }));
  EXPECT_TRUE(shared->was_attempted("v0.2.0"));
  EXPECT_TRUE(shared->was_attempted("0.2.0"));
  EXPECT_FALSE(shared->was_attempted("0.1.0"));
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
                out("[OTA UPDATER] SHA-256 integrity verified successfully for v0.3.0 (18 bytes)"),
                err("[OTA UPDATER] Failed to apply binary swap: Binary swap aborted: SHA-256 digest mismatch. "
                    "Expected: " + digest + " , Got: " + digest),
            }));
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway", "old executable"}}));
}

TEST_F(OtaUpdaterTest, ShutdownDropsATaskWaitingForAResponse) {
  offer_update(updater(), record("0.2.0", "/never"));
  ASSERT_TRUE(console_.wait_for_lines(2));

  EXPECT_TRUE(shutdown_within(std::chrono::seconds(10)));
  EXPECT_EQ(console_.lines().size(), 2U);
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway", "old executable"}}));
}

TEST_F(OtaUpdaterTest, ShutdownBetweenTwoChunksPrintsNothingAndTouchesNothing) {
  const testing::StallingServer stalling(2 * 64 * 1024, std::string(64 * 1024, 'x'));
  UpdateMetadata half = record("0.2.0", "/release");
  half.download_url = stalling.url("/release");
  offer_update(updater(), half);
  ASSERT_TRUE(console_.wait_for_lines(2));
  ASSERT_TRUE(stalling.wait_until_sent());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // Let the first chunk reach the task.

  EXPECT_TRUE(shutdown_within(std::chrono::seconds(10)));
  EXPECT_EQ(console_.lines().size(), 2U);
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway", "old executable"}}));
}

TEST_F(OtaUpdaterTest, ShutdownWhileABodyStreamsInPrintsNothingAndTouchesNothing) {
  // A body that keeps arriving faster than the task takes it, and would pass the size limit if
  // the task were left to run: it must still be dropped at its next wait.
  Response endless;
  endless.body = std::make_shared<const std::string>(MAX_UPDATE_BYTES + 1024 * 1024, 'x');
  endless.framing = Response::Framing::Chunked;
  server_->route("/endless", endless);
  offer_update(updater(), record("0.2.0", "/endless"));
  ASSERT_TRUE(console_.wait_for_lines(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  EXPECT_TRUE(shutdown_within(std::chrono::seconds(10)));
  EXPECT_EQ(console_.lines().size(), 2U);
  EXPECT_EQ(folder_contents(), (std::map<std::string, std::string>{{"gateway", "old executable"}}));
}

}  // namespace
}  // namespace kestrova::self_update
