#include "release_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;
using testing::CapturedConsole;
using testing::ConsoleLine;
using testing::err;
using testing::out;

TEST(ParseReleaseFeedTest, FindsTheRecordOrNone) {
  const UpdateMetadata record{"0.2.0", "https://h/app", "abc", "def", true};
  struct Case {
    std::string json;
    std::optional<UpdateMetadata> record;
  };
  const Case cases[] = {
      {R"({"update":{"version_available":"0.2.0","download_url":"https://h/app","sha256":"abc","signature_hex":"def","mandatory":true}})",
       record},
      {R"({"published":"today","update":["0.2.0","https://h/app","abc","def",true]})", record},
      {R"({"update":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Update":{"x":1}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = parse_release_feed(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.record);
  }
}

TEST(ParseReleaseFeedTest, ExplainsWhatIsWrong) {
  struct Case {
    std::string json, message;
  };
  const Case cases[] = {
      {R"([])", "Invalid release feed: an array, expected an object"},
      {R"({"update":null,"update":null})", "Invalid release feed: duplicate field `update`"},
      {R"({"update":1})", "Invalid update record in release feed: invalid type: an integer 1, expected struct UpdateMetadata"},
      {R"({"update":{"version_available":"v"}})", "Invalid update record in release feed: missing field `download_url`"},
      {R"({"update":{"version_available":"v","download_url":"u","sha256":"s","sha256":"t"}})",
       "Invalid update record in release feed: duplicate field `sha256`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = parse_release_feed(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
  const auto broken = parse_release_feed("{");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("Invalid release feed: ")) << broken.error().message;
}

class ReleaseFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value()); }
  void TearDown() override { runtime_->shutdown(); }

  std::shared_ptr<OtaUpdater> updater(std::string feed_url, std::chrono::seconds interval = std::chrono::hours(1)) {
    UpdaterSettings settings = testing::test_settings(console_, "");
    settings.feed_url = std::move(feed_url);
    settings.check_interval = interval;
    return OtaUpdater::create(*runtime_, std::move(settings));
  }

  void serve(const std::string& path, std::string body, int status = 200) {
    Response response;
    response.status = status;
    response.body = std::make_shared<const std::string>(std::move(body));
    server_->route(path, response);
  }

  CapturedConsole console_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(2);
};

TEST_F(ReleaseFeedTest, OffersTheRecordItFinds) {
  // The record's own address never answers: the check's effect is the announcement.
  Response never;
  never.never_answer = true;
  server_->route("/never", never);
  serve("/feed.json", R"({"update":{"version_available":"0.2.0","download_url":")" + server_->url("/never") +
                          R"(","sha256":"00","mandatory":true}})");
  const auto created = updater(server_->url("/feed.json"));

  ASSERT_TRUE(console_.wait_for_lines(2));
  EXPECT_EQ(console_.lines().front(),
            out("[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: true"));
  EXPECT_EQ(server_->request_count("/feed.json"), 1U);
}

TEST_F(ReleaseFeedTest, PrintsOneLineForAFailedCheck) {
  serve("/missing", "gone", 404);
  serve("/broken", "{\"update\":");
  serve("/huge", std::string(MAX_FEED_BYTES + 1, ' '));
  serve("/bad-record", R"({"update":{"version_available":"0.2.0"}})");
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

TEST_F(ReleaseFeedTest, ChecksAgainEveryInterval) {
  serve("/feed.json", R"({"update":null})");
  const auto created = updater(server_->url("/feed.json"), std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_->request_count("/feed.json") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(server_->request_count("/feed.json"), 2U);
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(ReleaseFeedTest, ANeverAnsweringFeedDoesNotHoldUpShutdown) {
  Response never;
  never.never_answer = true;
  server_->route("/feed.json", never);
  const auto created = updater(server_->url("/feed.json"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_->request_count("/feed.json") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto done = std::async(std::launch::async, [this] { runtime_->shutdown(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(console_.lines().empty());
}

}  // namespace
}  // namespace kestrova::self_update
