#include "release_feed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrova/runtime/runtime.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using testing::FakeNetCrypto;
using testing::TransferScript;

class FetchReleaseFeedTest : public ::testing::Test {
 protected:
  // The statement's record.
  std::expected<std::optional<UpdateMetadata>, Error> fetch(TransferScript script,
                                                            std::string url = "http://127.0.0.1:8/feed.json") {
    crypto_.serve(std::move(script));
    auto statement = runtime_.block_on(fetch_release_feed(client_, std::move(url), key_.public_hex()));
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    return std::move(statement->update);
  }
  std::string seal(std::string_view statement) const { return testing::seal_statement(key_, statement); }

  testing::SigningKey key_ = testing::generate_signing_key();
  FakeNetCrypto crypto_;
  const HttpClient client_{ClientSettings{.net_crypto = crypto_.provider()}};
  runtime::Runtime runtime_{1};
};

TEST_F(FetchReleaseFeedTest, ReadsTheRecordOfTheWholeSignedBody) {
  const std::string feed =
      seal(testing::feed_statement(R"({"version_available":"0.2.0","download_url":"https://h/app","sha256":"abc"})"));
  const std::size_t half = feed.size() / 2;
  const auto got = fetch({.body = {feed.substr(0, half), feed.substr(half)}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (UpdateMetadata{.version_available = "0.2.0", .download_url = "https://h/app", .sha256 = "abc"}));

  const std::string none = seal(testing::feed_statement("null"));
  const auto at_limit = fetch({.body = {std::string(MAX_FEED_BYTES - none.size(), ' '), none}});
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(*at_limit, std::nullopt);
}

TEST_F(FetchReleaseFeedTest, TakesOnlyACurrentFeedSignedByItsKey) {
  struct Case {
    std::string name, body, message;
  };
  const Case cases[] = {
      {"unsigned", R"({"update":null})", "release feed is not signed"},
      {"signed by another key",
       testing::seal_statement(testing::generate_signing_key(), testing::feed_statement("null")),
       "release feed signature is not valid"},
      {"expired a second ago", seal(testing::feed_statement("null", std::chrono::seconds(-1))),
       "release feed expired at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fetch({.body = {c.body}});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
  }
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
