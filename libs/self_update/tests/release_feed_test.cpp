#include "release_feed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using testing::FakeNetCrypto;
using testing::TransferScript;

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

class FetchReleaseFeedTest : public ::testing::Test {
 protected:
  std::expected<std::optional<UpdateMetadata>, Error> fetch(TransferScript script,
                                                            std::string url = "http://127.0.0.1:8/feed.json") {
    crypto_.serve(std::move(script));
    return runtime_.block_on(fetch_release_feed(client_, std::move(url)));
  }

  FakeNetCrypto crypto_;
  const HttpClient client_{ClientSettings{.net_crypto = crypto_.provider()}};
  runtime::Runtime runtime_{1};
};

TEST_F(FetchReleaseFeedTest, ReadsTheRecordOfTheWholeBody) {
  const auto got = fetch({.body = {R"({"update":{"version_available":"0.2.0",)",
                                   R"("download_url":"https://h/app","sha256":"abc"}})"}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (UpdateMetadata{"0.2.0", "https://h/app", "abc", std::nullopt, false}));
  EXPECT_EQ(fetch({.body = {std::string(MAX_FEED_BYTES - 2, ' '), "{}"}}).value(), std::nullopt);  // At the limit.
}

TEST_F(FetchReleaseFeedTest, SaysWhatWentWrong) {
  struct Case {
    std::string name;
    TransferScript script;
    std::string message;
    std::string cause;  // Empty: none.
  };
  const Case cases[] = {
      {"cannot be set up", {.setup_error = "cannot set URL: Malformed input to a URL function"},
       "Failed to send release feed request: cannot set URL: Malformed input to a URL function",
       "cannot set URL: Malformed input to a URL function"},
      {"no response", {.status = std::nullopt, .error = "Couldn't connect to server"},
       "Failed to send release feed request: Couldn't connect to server", "Couldn't connect to server"},
      {"redirect refused", {.redirects = {"http://me:secret@10.1.1.1/feed"}},
       "Failed to send release feed request: Insecure redirect target rejected: http://me:***@10.1.1.1/feed",
       "Insecure redirect target rejected: http://me:***@10.1.1.1/feed"},
      {"server error", {.status = 503}, "Release feed server returned HTTP error: 503 Service Unavailable", ""},
      {"declared too large", {.declared_length = MAX_FEED_BYTES + 1, .body = {"{}"}},
       "Release feed is larger than 1 MiB", ""},
      {"sent too large", {.body = {std::string(MAX_FEED_BYTES, ' '), " "}}, "Release feed is larger than 1 MiB", ""},
      {"broken body", {.body = {"{"}, .ending = TransferScript::Ending::Fails, .error = "Connection reset by peer"},
       "Error reading release feed: Connection reset by peer", "Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fetch(c.script);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().cause ? got.error().cause->message : "", c.cause);
  }
}

TEST_F(FetchReleaseFeedTest, AsksNothingOfAnAddressTheRuleRefuses) {
  const auto got = fetch({}, "http://me:secret@10.1.1.1/feed");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "Insecure release feed URL rejected. Release checks must use HTTPS: http://me:***@10.1.1.1/feed");
  EXPECT_EQ(crypto_.gets_started(), 0U);
}

}  // namespace
}  // namespace kestrova::self_update
