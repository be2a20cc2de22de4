// Whole-process tests: a stand-in application built with test settings finds, checks and installs a
// release from a loopback feed, and ends at once when the feed never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;

struct ProcessRun {
  int status;
  std::string out, err;
  std::chrono::milliseconds took;
};

class FeedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value());
    executable_ = testing::install_copy(folder_.path(), KESTROVA_FEED_PROBE_PATH, KESTROVA_NETCRYPTO_MODULE_PATH,
                                        "kestrova-voicebot");
  }

  void serve(const std::string& path, std::shared_ptr<const std::string> body, bool never_answer = false) {
    Response response;
    response.body = std::move(body);
    response.never_answer = never_answer;
    server_->route(path, response);
  }

  // Runs the copied probe for `milliseconds` with the feed at `feed_path`.
  ProcessRun run(long milliseconds, const std::string& feed_path) {
    const fs::path out = folder_.path() / "out.txt";
    const fs::path err = folder_.path() / "err.txt";  // Outside bin/, so the swap never sees them.
    const std::string command = "KESTROVA_TEST_FEED_URL=" + server_->url(feed_path) +
                                " KESTROVA_TEST_SIGNING_KEY=" + key_.public_hex() + " " + executable_.string() + " " +
                                std::to_string(milliseconds) + " > " + out.string() + " 2> " + err.string() +
                                " < /dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ProcessRun result{status, testing::read_file(out), testing::read_file(err), took};
    fs::remove(out);
    fs::remove(err);
    return result;
  }

  std::string feed_with(const std::string& version, const std::string& release) const {
    return testing::signed_feed(key_, version, server_->url("/release"), release);
  }

  testing::TempDir folder_;
  fs::path executable_;
  testing::SigningKey key_ = testing::generate_signing_key();
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(FeedProcessTest, InstallsASignedReleaseFromTheFeedOnce) {
  const std::string release = testing::read_file("/bin/true");
  const std::string old = testing::read_file(executable_);
  serve("/release", std::make_shared<const std::string>(release));
  serve("/feed.json", std::make_shared<const std::string>(feed_with("0.2.0", release)));

  // Checks every second: three checks or so, one announcement.
  const ProcessRun result = run(2500, "/feed.json");

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false\n"
                        "[OTA UPDATER] Securely downloading update binary v0.2.0 from " +
                            server_->url("/release") +
                            "\n"
                            "[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" +
                            std::to_string(release.size()) +
                            " bytes)\n"
                            "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                            executable_.string() + "\n");
  EXPECT_GE(server_->request_count("/feed.json"), 2U);
  EXPECT_EQ(server_->request_count("/release"), 1U);
  // Compared whole, printed never: they are executables.
  EXPECT_TRUE(testing::read_file(executable_) == release);
  EXPECT_TRUE(testing::read_file(folder_.path() / "bin" / "kestrova-voicebot.old") == old);
  EXPECT_EQ(testing::file_names(folder_.path() / "bin"),
            (std::vector<std::string>{"kestrova-voicebot", "kestrova-voicebot.old"}));
  EXPECT_EQ(std::system(executable_.c_str()), 0);  // The new file runs.
}

TEST_F(FeedProcessTest, SaysNothingOfAReleaseThatIsNotNewer) {
  serve("/feed.json", std::make_shared<const std::string>(feed_with("0.1.0", "x")));
  const ProcessRun result = run(300, "/feed.json");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_GE(server_->request_count("/feed.json"), 1U);  // The record was seen, and judged not newer.
  EXPECT_EQ(server_->request_count("/release"), 0U);
}

TEST_F(FeedProcessTest, EndsAtOnceWhileTheFeedNeverAnswers) {
  serve("/feed.json", nullptr, true);
  const ProcessRun result = run(0, "/feed.json");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_LT(result.took, std::chrono::seconds(10));  // Not the client's 120-second timeout.
}

}  // namespace
}  // namespace kestrova::self_update
