// The release cycle end to end, as a publisher and an installed program live it: the executable
// built at 0.1.0, 0.2.0 and 0.3.0 (its test build, whose updater takes its feed address and key
// from the environment), each release published with kestrova-release on a loopback server, and
// the one installed copy taking them one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/test_http_server/loopback_server.hpp"
#include "process.hpp"
#include "test_support.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;
using kestrova::text::read_file;
namespace support = kestrova::self_update::testing;

const std::string INSTALLED_NAME = std::string("kestrova-voicebot") + EXECUTABLE_SUFFIX;

class ReleaseCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value());
    fs::create_directory(publish_);
    fs::create_directory(folder_.path() / "install");
    executable_ = support::install_copy(folder_.path() / "install", KESTROVA_CYCLE_0_1_0, INSTALLED_NAME);
    const ProcessResult keygen = release_tool({"keygen", "--out", key_file_.string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    public_key_ = keygen.out.substr(0, keygen.out.find('\n'));
  }

  ProcessResult release_tool(std::vector<std::string> words) const {
    words.insert(words.begin(), "kestrova-release");
    return run_process(KESTROVA_RELEASE_PATH, words);
  }

  // Publishes the executable `build` as release `version`: the file at /releases/<version>, its
  // record made by the tool beside the key, and a feed offering it at /feed.json.
  void publish(const std::string& version, const fs::path& build, bool mandatory = false,
               const std::vector<std::string>& feed_options = {}) {
    const fs::path release = publish_ / ("kestrova-voicebot-" + version);
    fs::copy_file(build, release);
    Response file;
    file.body_file = release.string();
    server_->route("/releases/" + version, file);
    std::vector<std::string> record_words = {"record",
                                             "--key",
                                             key_file_.string(),
                                             "--version",
                                             version,
                                             "--url",
                                             server_->url("/releases/" + version),
                                             release.string()};
    if (mandatory) {
      record_words.push_back("--mandatory");
    }
#ifdef _WIN32
    // The Windows builds carry their version in a VERSIONINFO resource, which the cycle's builds do
    // not have yet.
    record_words.push_back("--no-version-check");
#endif
    const ProcessResult record = release_tool(record_words);
    ASSERT_EQ(record.status, 0) << record.err;
    support::write_file(record_file(version), record.out, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> feed_words = {"feed", "--key", key_file_.string()};
    feed_words.insert(feed_words.end(), feed_options.begin(), feed_options.end());
    feed_words.push_back(record_file(version).string());
    publish_feed(feed_words);
  }

  void publish_feed(const std::vector<std::string>& words) {
    const ProcessResult feed = release_tool(words);
    ASSERT_EQ(feed.status, 0) << feed.err;
    Response response;
    response.body = std::make_shared<const std::string>(feed.out);
    server_->route("/feed.json", response);
  }

  // The installed program's updater checks this test's feed and trusts its key.
  ProcessOptions installed_options() const {
    ProcessOptions options;
    options.environment = {"KESTROVA_TEST_FEED_URL=" + server_->url("/feed.json"),
                           "KESTROVA_TEST_SIGNING_KEY=" + public_key_};
    return options;
  }

  fs::path record_file(const std::string& version) const { return publish_ / ("record-" + version + ".json"); }

  // Runs the installed program's `serve` until it has printed its lines and `updates` more, and
  // its updater has checked the feed twice more after that (so that a check which would offer a
  // release again has been made); then Ctrl+C.
  ProcessResult serve(std::size_t updates) const {
    ChildProcess child(executable_.string(), {"kestrova-voicebot", "serve"}, installed_options());
    child.read_stdout_lines(SERVE_LINES.size() + updates, 20s);
    const bool checked = server_->wait_for_requests("/feed.json", server_->request_count("/feed.json") + 2, 20s);
    child.interrupt();
    ProcessResult result = child.wait(10s);
    EXPECT_TRUE(checked) << "the feed was not checked again";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return result;
  }

  // The lines of a successful update of the installed program to `version`.
  std::vector<std::string> update_lines(const std::string& version, const std::string& current, bool mandatory) {
    const std::string size = std::to_string(fs::file_size(publish_ / ("kestrova-voicebot-" + version)));
    return {"[OTA UPDATER] New version available: v" + version + " (Current: v" + current +
                ") | Mandatory: " + (mandatory ? "true" : "false"),
            "[OTA UPDATER] Securely downloading update binary v" + version + " from " +
                server_->url("/releases/" + version),
            "[OTA UPDATER] SHA-256 integrity verified successfully for v" + version + " (" + size + " bytes)",
            "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + executable_.string()};
  }

  bool same_file(const fs::path& a, const fs::path& b) const { return read_file(a).value() == read_file(b).value(); }

  support::TempDir folder_;
  const fs::path publish_ = folder_.path() / "publish";
  const fs::path key_file_ = folder_.path() / "release.key";  // Outside the install, as on a signing machine.
  std::string public_key_;
  fs::path executable_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(ReleaseCycleTest, TheInstalledProgramTakesEachPublishedReleaseOnce) {
  const fs::path bin = executable_.parent_path();
  const fs::path backup = bin / (INSTALLED_NAME + ".old");
  ASSERT_EQ(support::file_names(bin), std::vector<std::string>{INSTALLED_NAME});

  // 0.1.0 takes 0.2.0.
  ASSERT_NO_FATAL_FAILURE(publish("0.2.0", KESTROVA_CYCLE_0_2_0));
  const ProcessResult first = serve(4);
  EXPECT_EQ(updater_lines(first.out), update_lines("0.2.0", "0.1.0", false)) << first.out;
  EXPECT_EQ(support::file_names(bin), (std::vector<std::string>{INSTALLED_NAME, backup.filename().string()}));
  EXPECT_TRUE(same_file(executable_, KESTROVA_CYCLE_0_2_0));
  EXPECT_TRUE(same_file(backup, KESTROVA_CYCLE_0_1_0));
  // The installed file is the published release, as the tool checks it.
  const ProcessResult verified = release_tool(
      {"verify", "--public-key", public_key_, "--record", record_file("0.2.0").string(), executable_.string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(verified.out.starts_with("SHA-256 integrity and Ed25519 signature verified for v0.2.0 (" +
                                       std::to_string(fs::file_size(executable_)) + " bytes)\n"))
      << verified.out;
#ifndef _WIN32
  // Each build carries its own version (an ELF note).
  EXPECT_TRUE(verified.out.ends_with("\nEmbedded version: 0.2.0\n")) << verified.out;
  const ProcessResult inspected = release_tool({"inspect", executable_.string()});
  EXPECT_TRUE(inspected.out.starts_with("version: 0.2.0\nsystem: linux-x86_64\n")) << inspected.out;
#endif

  // 0.2.0, started against the same feed, finds nothing newer.
  const ProcessResult second = serve(0);
  EXPECT_EQ(lines_of(second.out), SERVE_LINES);
  EXPECT_EQ(server_->request_count("/releases/0.2.0"), 1U);
  EXPECT_TRUE(same_file(executable_, KESTROVA_CYCLE_0_2_0));

  // 0.2.0 takes 0.3.0, a mandatory release; the backup is now 0.2.0.
  ASSERT_NO_FATAL_FAILURE(publish("0.3.0", KESTROVA_CYCLE_0_3_0, /*mandatory=*/true));
  const ProcessResult third = serve(4);
  EXPECT_EQ(updater_lines(third.out), update_lines("0.3.0", "0.2.0", true)) << third.out;
  EXPECT_EQ(support::file_names(bin), (std::vector<std::string>{INSTALLED_NAME, backup.filename().string()}));
  EXPECT_TRUE(same_file(executable_, KESTROVA_CYCLE_0_3_0));
  EXPECT_TRUE(same_file(backup, KESTROVA_CYCLE_0_2_0));

  // Rolled back: the publisher offers nothing any more, and the backup is put back in place.
  ASSERT_NO_FATAL_FAILURE(publish_feed({"feed", "--key", key_file_.string(), "--none"}));
  fs::rename(backup, executable_);
  const ProcessResult rolled_back = serve(0);
  EXPECT_EQ(lines_of(rolled_back.out), SERVE_LINES);
  EXPECT_EQ(support::file_names(bin), std::vector<std::string>{INSTALLED_NAME});
  EXPECT_TRUE(same_file(executable_, KESTROVA_CYCLE_0_2_0));
  EXPECT_EQ(server_->request_count("/releases/0.3.0"), 1U);
}

TEST_F(ReleaseCycleTest, OneServeTakesASlowReleaseAndThenTheNewerOneOfferedDuringItsDownload) {
  const fs::path backup = executable_.parent_path() / (INSTALLED_NAME + ".old");
  // Both releases are published before serve starts, the feed offering 0.2.0; the feed offering
  // 0.3.0 is made now, to be put in place while 0.2.0 is awaited.
  ASSERT_NO_FATAL_FAILURE(publish("0.3.0", KESTROVA_CYCLE_0_3_0));
  const ProcessResult newer_feed =
      release_tool({"feed", "--key", key_file_.string(), "--sequence", "20", record_file("0.3.0").string()});
  ASSERT_EQ(newer_feed.status, 0) << newer_feed.err;
  ASSERT_NO_FATAL_FAILURE(publish("0.2.0", KESTROVA_CYCLE_0_2_0, false, {"--sequence", "10"}));
  // 0.2.0's answer starts late enough for the feed to offer 0.3.0 while it is awaited.
  Response slow;
  slow.body_file = (publish_ / "kestrova-voicebot-0.2.0").string();
  slow.delay_before_head = 3s;
  server_->route("/releases/0.2.0", slow);

  ChildProcess child(executable_.string(), {"kestrova-voicebot", "serve"}, installed_options());
  child.read_stdout_lines(SERVE_LINES.size() + 2, 20s);  // Offered 0.2.0, downloading it.
  Response offer_newer;
  offer_newer.body = std::make_shared<const std::string>(newer_feed.out);
  server_->route("/feed.json", offer_newer);
  const std::vector<std::string> two = update_lines("0.2.0", "0.1.0", false);
  const std::vector<std::string> three = update_lines("0.3.0", "0.1.0", false);
  const std::vector<std::string> expected = {two[0], two[1], three[0], two[2], two[3], three[1], three[2], three[3]};
  child.read_stdout_lines(SERVE_LINES.size() + expected.size(), 30s);

  // The earlier feed replayed (signed, not expired) is refused and brings nothing back.
  ASSERT_NO_FATAL_FAILURE(
      publish_feed({"feed", "--key", key_file_.string(), "--sequence", "10", record_file("0.2.0").string()}));
  const bool checked = server_->wait_for_requests("/feed.json", server_->request_count("/feed.json") + 2, 20s);
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  EXPECT_TRUE(checked) << "the feed was not checked again";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(updater_lines(result.out), expected) << result.out;
  const std::vector<std::string> errors = lines_of(result.err);
  EXPECT_FALSE(errors.empty());
  for (const std::string& line : errors) {
    EXPECT_EQ(line, "[OTA UPDATER] Update check failed: release feed sequence 10 is older than 20 already seen");
  }
  EXPECT_TRUE(same_file(executable_, KESTROVA_CYCLE_0_3_0));
  EXPECT_TRUE(same_file(backup, KESTROVA_CYCLE_0_2_0));
  EXPECT_EQ(server_->request_count("/releases/0.2.0"), 1U);
  EXPECT_EQ(server_->request_count("/releases/0.3.0"), 1U);
}

#ifndef _WIN32
TEST_F(ReleaseCycleTest, AnOlderReleaseNeverGoesOverANewerOneAtThePath) {
  // A 0.1.0 process runs while another process of the install has put 0.3.0 at the path; the feed
  // it checks still offers 0.2.0.
  ASSERT_NO_FATAL_FAILURE(publish("0.2.0", KESTROVA_CYCLE_0_2_0));
  server_->route("/feed.json", kestrova::testing::text_response(404, "Not Found"));  // Nothing offered yet.
  const fs::path newer = executable_.parent_path() / "newer";
  fs::copy_file(KESTROVA_CYCLE_0_3_0, newer);
  ChildProcess child(executable_.string(), {"kestrova-voicebot", "serve"}, installed_options());
  child.read_stdout_lines(SERVE_LINES.size(), 20s);
  fs::rename(newer, executable_);
  ASSERT_NO_FATAL_FAILURE(publish_feed({"feed", "--key", key_file_.string(), record_file("0.2.0").string()}));
  const std::vector<std::string> expected = {
      update_lines("0.2.0", "0.1.0", false)[0], update_lines("0.2.0", "0.1.0", false)[1],
      update_lines("0.2.0", "0.1.0", false)[2],
      "[OTA UPDATER] Update not applied: v0.3.0 is already installed (offered v0.2.0)"};
  child.read_stdout_lines(SERVE_LINES.size() + expected.size(), 20s);
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  EXPECT_EQ(result.status, 0);
  auto printed = updater_lines(result.out);
  // The 404s before the feed was published each printed a failed check on standard error only.
  EXPECT_EQ(printed, expected) << result.out;
  EXPECT_TRUE(same_file(executable_, KESTROVA_CYCLE_0_3_0));
  EXPECT_EQ(support::file_names(executable_.parent_path()), std::vector<std::string>{INSTALLED_NAME});
}
#endif

}  // namespace
}  // namespace kestrova::test
