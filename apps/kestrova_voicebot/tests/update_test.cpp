// End-to-end: a test build of the executable, whose updater takes its feed address, signing key and
// trusted authority from the environment, checks a loopback release feed while it runs a command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/platform/platform.hpp"
#include "kestrova/test_http_server/loopback_server.hpp"
#include "process.hpp"
#include "test_support.hpp"
#include "kestrova/text/text.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;
using kestrova::testing::TestCertificates;
using kestrova::text::read_file;
namespace support = kestrova::self_update::testing;

const std::string INSTALLED_NAME = std::string("kestrova-voicebot") + EXECUTABLE_SUFFIX;
const std::string BACKUP_NAME = INSTALLED_NAME + ".old";

// The lines of `all` that are also in `wanted`, in the order printed.
std::vector<std::string> only(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  std::vector<std::string> kept;
  std::ranges::copy_if(all, std::back_inserter(kept),
                       [&](const std::string& line) { return std::ranges::find(wanted, line) != wanted.end(); });
  return kept;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value());
    executable_ = support::install_copy(folder_.path(), KESTROVA_FEED_TEST_PATH, INSTALLED_NAME);
  }

  // Replaces the server by one over HTTPS, whose authority the test build trusts through its environment.
  void serve_over_https() {
    server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Https, &certificates_).value());
  }

  void route(const std::string& path, std::shared_ptr<const std::string> body, bool never_answer = false) {
    Response response;
    response.body = std::move(body);
    response.never_answer = never_answer;
    server_->route(path, response);
  }

  std::string feed_with(const std::string& version, const std::string& release) const {
    return support::signed_feed(key_, version, server_->url("/release"), release);
  }

  ProcessOptions options() const {
    ProcessOptions result;
    result.environment = {"KESTROVA_TEST_FEED_URL=" + server_->url("/feed.json"),
                          "KESTROVA_TEST_SIGNING_KEY=" + key_.public_hex(),
                          "KESTROVA_TEST_TRUSTED_ROOTS=" + authority_file_.string()};
    return result;
  }

  std::vector<std::string> args(std::vector<std::string> words) const {
    words.insert(words.begin(), "kestrova-voicebot");
    return words;
  }

  // Waits until the feed has been asked `more` more times than now. Checks run one after the
  // other, so two more requests mean that one whole check began and ended after this call.
  bool wait_for_more_checks(std::size_t more) const {
    return server_->wait_for_requests("/feed.json", server_->request_count("/feed.json") + more, 20s);
  }

  support::TempDir folder_;
  fs::path executable_;
  const TestCertificates certificates_ = kestrova::testing::make_test_certificates();
  const fs::path authority_file_ = [this] {
    const fs::path file = folder_.path() / "authority.pem";  // Outside bin/, so the swap never sees it.
    support::write_file(file, certificates_.ca_pem, fs::perms::owner_read | fs::perms::owner_write);
    return file;
  }();
  support::SigningKey key_ = support::generate_signing_key();
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(UpdateTest, ServeFindsAndInstallsASignedReleaseOnce) {
  // A program that ends with status 0 when run without arguments (see KESTROVA_RUNNABLE_RELEASE).
  const std::string release = read_file(KESTROVA_RUNNABLE_RELEASE).value();
  const std::string old = read_file(executable_).value();
  route("/release", std::make_shared<const std::string>(release));
  route("/feed.json", std::make_shared<const std::string>(feed_with("0.2.0", release)));
  const std::vector<std::string> update_lines = {
      "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false",
      "[OTA UPDATER] Securely downloading update binary v0.2.0 from " + server_->url("/release"),
      "[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" + std::to_string(release.size()) +
          " bytes)",
      "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + executable_.string(),
  };

  ChildProcess child(executable_.string(), args({"serve"}), options());
  child.read_stdout_lines(SERVE_LINES.size() + update_lines.size(), 20s);
  // Later checks find the same version and say nothing.
  ASSERT_TRUE(wait_for_more_checks(2));
  child.interrupt();
  const ProcessResult result = child.wait(10s);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> printed = lines_of(result.out);
  EXPECT_EQ(printed.size(), SERVE_LINES.size() + update_lines.size()) << result.out;
  EXPECT_EQ(only(printed, SERVE_LINES), SERVE_LINES);  // The update's lines may fall between them.
  EXPECT_EQ(only(printed, update_lines), update_lines);
  EXPECT_GE(server_->request_count("/feed.json"), 3U);
  EXPECT_EQ(server_->request_count("/release"), 1U);
  EXPECT_TRUE(read_file(executable_).value() == release);  // Compared whole, never printed.
  EXPECT_TRUE(read_file(folder_.path() / "bin" / BACKUP_NAME).value() == old);
  EXPECT_EQ(support::file_names(folder_.path() / "bin"), (std::vector<std::string>{INSTALLED_NAME, BACKUP_NAME}));
  EXPECT_EQ(run_process(executable_.string(), {"true"}).status, 0);  // The new file runs.
}

TEST_F(UpdateTest, ANotNewerReleasePrintsNothing) {
  // Over HTTPS: the test build trusts the authority named in its environment.
  serve_over_https();
  route("/feed.json", std::make_shared<const std::string>(feed_with("0.1.0", "not newer")));
  ChildProcess child(executable_.string(), args({"serve"}), options());
  child.read_stdout_lines(SERVE_LINES.size(), 10s);
  ASSERT_TRUE(wait_for_more_checks(2));
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(lines_of(result.out), SERVE_LINES);
  EXPECT_EQ(result.err, "");
  EXPECT_GE(server_->request_count("/feed.json"), 2U);
  EXPECT_EQ(server_->request_count("/release"), 0U);
}

TEST_F(UpdateTest, ChecksAndTheDownloadReuseConnectionsWhereTheServerKeepsThem) {
  const std::string release = read_file(KESTROVA_RUNNABLE_RELEASE).value();
  for (const auto transport : {LoopbackServer::Transport::Http, LoopbackServer::Transport::Https}) {
    const bool https = transport == LoopbackServer::Transport::Https;
    SCOPED_TRACE(https ? "https" : "http");
    if (https) {
      serve_over_https();
      fs::create_directory(folder_.path() / "https");
      executable_ = support::install_copy(folder_.path() / "https", KESTROVA_FEED_TEST_PATH, INSTALLED_NAME);
    }
    server_->keep_connections_open(true);
    route("/release", std::make_shared<const std::string>(release));
    route("/feed.json", std::make_shared<const std::string>(feed_with("0.2.0", release)));

    ChildProcess child(executable_.string(), args({"serve"}), options());
    child.read_stdout_lines(SERVE_LINES.size() + 4, 20s);  // Offered, downloaded, verified, swapped.
    ASSERT_TRUE(wait_for_more_checks(3));
    child.interrupt();
    const ProcessResult result = child.wait(10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(executable_).value() == release);
    // Checks follow one another, and one may be under way while the download runs: two
    // connections at most, against one per request without reuse.
    EXPECT_GE(server_->request_count("/feed.json") + server_->request_count("/release"), 5U);
    EXPECT_LE(server_->connection_count(), 2U);
  }
}

TEST_F(UpdateTest, OneShotCommandsAskTheFeedNothing) {
  // A feed that offers a release: any request would show in the count, and any offer in the output.
  const std::string release = read_file(KESTROVA_RUNNABLE_RELEASE).value();
  route("/release", std::make_shared<const std::string>(release));
  route("/feed.json", std::make_shared<const std::string>(feed_with("0.2.0", release)));
  struct Case {
    std::vector<std::string> words;
    int status;
  };
  const Case cases[] = {{{}, 0},
                        {{"demo"}, 0},
                        {{"send-otp", "--phone", "+15550100"}, 0},
                        {{"detect-deepfake"}, 0},
                        {{"--help"}, 0},
                        {{"demo", "x"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ProcessResult plain = run_voicebot(c.words);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run_process(executable_.string(), args(c.words), options());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, plain.out);
    EXPECT_EQ(result.err, plain.err);
    EXPECT_LT(took, 10s);  // A hang guard, not a timing.
  }
  EXPECT_EQ(server_->request_count("/feed.json"), 0U);
  EXPECT_EQ(server_->request_count("/release"), 0U);
  EXPECT_EQ(support::file_names(folder_.path() / "bin"), std::vector<std::string>{INSTALLED_NAME});
}

TEST_F(UpdateTest, CtrlCEndsServeAtOnceWhileACheckIsUnderWay) {
  route("/feed.json", nullptr, /*never_answer=*/true);
  ChildProcess child(executable_.string(), args({"serve"}), options());
  child.read_stdout_lines(SERVE_LINES.size(), 10s);
  ASSERT_TRUE(server_->wait_for_requests("/feed.json", 1, 10s));
  ASSERT_EQ(server_->request_count("/feed.json"), 1U);  // The check now waits on the server.
  const auto start = std::chrono::steady_clock::now();
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // A hang guard, not a timing.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(lines_of(result.out), SERVE_LINES);
  EXPECT_EQ(result.err, "");
}

TEST_F(UpdateTest, CtrlCEndsServeAtOnceUnderAFloodOfUnsignedSignatureEntries) {
  // 1 MiB of empty signature entries, answered to every check: no key is needed to send it.
  std::string flood = R"({"payloadType":"x","payload":"","signatures":[{})";
  while (flood.size() < 1024 * 1024 - 8) {
    flood += ",{}";
  }
  flood += "]}";
  route("/feed.json", std::make_shared<const std::string>(std::move(flood)));
  ChildProcess child(executable_.string(), args({"serve"}), options());
  child.read_stdout_lines(SERVE_LINES.size(), 10s);
  ASSERT_TRUE(wait_for_more_checks(3));
  const auto start = std::chrono::steady_clock::now();
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  // Each check costs milliseconds now; before, seconds of processor time that Ctrl+C waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(lines_of(result.out), SERVE_LINES);
  const std::vector<std::string> failures = lines_of(result.err);
  ASSERT_FALSE(failures.empty());
  for (const std::string& line : failures) {
    EXPECT_EQ(line, "[OTA UPDATER] Update check failed: release feed has too many signatures");
  }
}

// Another process of the install holds the folder's lock (this test's process, to serve another
// one): serve's swap waits for it, and Ctrl+C ends that wait and serve at once, the files as they were.
TEST_F(UpdateTest, CtrlCEndsServeAtOnceWhileTheSwapWaitsForTheFolderLock) {
  const std::string release = read_file(KESTROVA_RUNNABLE_RELEASE).value();
  const std::string old = read_file(executable_).value();
  route("/release", std::make_shared<const std::string>(release));
  route("/feed.json", std::make_shared<const std::string>(feed_with("0.2.0", release)));
  auto held = platform::real_file_system().lock_directory(executable_.parent_path(), 0ms);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  const std::vector<std::string> update_lines = {
      "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false",
      "[OTA UPDATER] Securely downloading update binary v0.2.0 from " + server_->url("/release"),
      "[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" + std::to_string(release.size()) +
          " bytes)",
  };

  ChildProcess child(executable_.string(), args({"serve"}), options());
  child.read_stdout_lines(SERVE_LINES.size() + update_lines.size(), 20s);
  std::this_thread::sleep_for(200ms);  // Well into the swap's wait, which would last 30 s.
  const auto start = std::chrono::steady_clock::now();
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_LT(took, 1s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> printed = lines_of(result.out);
  EXPECT_EQ(printed.size(), SERVE_LINES.size() + update_lines.size()) << result.out;
  EXPECT_EQ(only(printed, SERVE_LINES), SERVE_LINES);
  EXPECT_EQ(only(printed, update_lines), update_lines);
  EXPECT_TRUE(read_file(executable_).value() == old);
  *held = platform::DirectoryLock();  // On Windows its lock file goes with it.
  EXPECT_EQ(support::file_names(folder_.path() / "bin"), (std::vector<std::string>{INSTALLED_NAME}));
}

// A folder the program may not write: the swap could never go ahead, so the release is not fetched.
TEST_F(UpdateTest, AReadOnlyInstallFolderFailsTheUpdateBeforeItsDownload) {
#ifdef _WIN32
  GTEST_SKIP() << "a read-only folder is a matter of access lists there";
#else
  route("/release", std::make_shared<const std::string>("never fetched"));
  route("/feed.json", std::make_shared<const std::string>(feed_with("0.2.0", "never fetched")));
  const fs::path bin = executable_.parent_path();
  const std::string old = read_file(executable_).value();
  fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root may write any folder: serve then runs as nobody, who may still read what it needs.
  fs::path program = executable_;
  std::vector<std::string> words = args({"serve"});
  if (::geteuid() == 0) {
    fs::permissions(folder_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(authority_file_, fs::perms::others_read, fs::perm_options::add);
    program = "/usr/bin/setpriv";
    words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", executable_.string(), "serve"};
  }

  ChildProcess child(program, words, options());
  child.read_stdout_lines(SERVE_LINES.size() + 1, 20s);
  ASSERT_TRUE(wait_for_more_checks(2));
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  fs::permissions(bin, fs::perms::owner_all, fs::perm_options::add);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "[OTA UPDATER] Failed to apply binary swap: Failed to write new binary to staging path\n");
  EXPECT_EQ(only(lines_of(result.out), {"[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | "
                                        "Mandatory: false"})
                .size(),
            1U);
  EXPECT_EQ(server_->request_count("/release"), 0U);
  EXPECT_TRUE(read_file(executable_).value() == old);
  EXPECT_EQ(support::file_names(bin), (std::vector<std::string>{INSTALLED_NAME}));
#endif
}

TEST_F(UpdateTest, ServeStartedWithoutOutputStreamsWaitsForCtrlCWhileChecksFail) {
  // Each failed check writes a line to standard error. Were descriptor 2 taken by the Ctrl+C pipe,
  // the first such line would end serve as if Ctrl+C had come.
  route("/feed.json", nullptr);  // 404: every check fails.
  ProcessOptions closed = options();
  closed.without_output_streams = true;
  ChildProcess child(executable_.string(), args({"serve"}), closed);
  ASSERT_TRUE(server_->wait_for_requests("/feed.json", 3, 10s));
  EXPECT_TRUE(child.still_running_after(300ms));
  child.interrupt();
  const ProcessResult result = child.wait(10s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace kestrova::test
