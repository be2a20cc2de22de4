#include "fetch_with_limit.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using Kind = FetchFailure::Kind;
using testing::FakeNetCrypto;
using testing::TransferScript;

constexpr std::uint64_t LIMIT = 10;

struct Fetched {
  std::expected<void, FetchFailure> result;
  std::string body;  // What the chunk sink took.
};

class FetchWithLimitTest : public ::testing::Test {
 protected:
  Fetched fetch(TransferScript script, ChunkSink sink = {}) {
    crypto_.serve(std::move(script));
    std::string body;
    if (!sink) {
      sink = [&body](std::span<const std::byte> chunk) {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
      };
    }
    auto result = runtime_.block_on([&]() -> asio::awaitable<std::expected<void, FetchFailure>> {
      co_return co_await fetch_with_limit(client_, co_await asio::this_coro::executor, "http://127.0.0.1/x", LIMIT,
                                          sink);
    }());
    return Fetched{std::move(result), std::move(body)};
  }

  FakeNetCrypto crypto_;
  HttpClient client_{ClientSettings{.net_crypto = crypto_.provider()}};
  runtime::Runtime runtime_{1};
};

TEST_F(FetchWithLimitTest, HandsOverTheWholeBodyUpToTheLimit) {
  struct Case {
    std::string name;
    TransferScript script;
    std::string body;
  };
  const Case cases[] = {
      {"in parts", {.body = {"abc", "", "defg"}}, "abcdefg"},
      {"exactly the limit", {.declared_length = LIMIT, .body = {"01234", "56789"}}, "0123456789"},
      {"no body", {.status = 204}, ""},
      {"any 2xx", {.status = 299, .body = {"x"}}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetch(c.script);
    ASSERT_TRUE(got.result.has_value()) << static_cast<int>(got.result.error().kind);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(FetchWithLimitTest, SaysWhichStepFailed) {
  struct Case {
    std::string name;
    TransferScript script;
    Kind kind;
    int status = 0;
    std::string cause{};
  };
  const Case cases[] = {
      {"cannot be set up", {.setup_error = "cannot set URL: Bad URL"}, Kind::NotSent, 0, "cannot set URL: Bad URL"},
      {"no response", {.status = std::nullopt, .error = "Couldn't connect"}, Kind::NotSent, 0, "Couldn't connect"},
      {"199", {.status = 199}, Kind::HttpError, 199},
      {"300", {.status = 300}, Kind::HttpError, 300},
      {"404", {.status = 404, .body = {"gone"}}, Kind::HttpError, 404},
      {"declared one past the limit", {.declared_length = LIMIT + 1, .body = {"x"}}, Kind::DeclaredTooLarge},
      {"one byte past the limit", {.body = {"0123456789", "!"}}, Kind::TooLarge},
      {"past the limit in one part", {.body = {"0123456789!"}}, Kind::TooLarge},
      {"broken body", {.body = {"abc"}, .ending = TransferScript::Ending::Fails, .error = "Connection reset"},
       Kind::BodyBroken, 0, "Connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetch(c.script);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().kind, c.kind);
    EXPECT_EQ(got.result.error().status, c.status);
    EXPECT_EQ(got.result.error().cause.message, c.cause);
  }
}

TEST_F(FetchWithLimitTest, EndsAsTooLargeWhenTheSinkRefusesBytes) {
  int calls = 0;
  const Fetched got = fetch({.body = {"abc"}}, [&calls](std::span<const std::byte>) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().kind, Kind::TooLarge);
  EXPECT_EQ(calls, 1);  // Nothing is offered after the refusal.
}

TEST_F(FetchWithLimitTest, ReportsAnInterfaceThatCannotBeHad) {
  const HttpClient client(ClientSettings{.net_crypto = [] {
    return std::expected<netcrypto::NetCrypto*, Error>(std::unexpected(make_error("no module here")));
  }});
  const auto got = runtime_.block_on([&]() -> asio::awaitable<std::expected<void, FetchFailure>> {
    co_return co_await fetch_with_limit(client, co_await asio::this_coro::executor, "https://127.0.0.1/x", LIMIT,
                                        [](std::span<const std::byte>) { return true; });
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::NotSent);
  EXPECT_EQ(got.error().cause.message, "no module here");
  EXPECT_EQ(crypto_.gets_started(), 0U);
}

}  // namespace
}  // namespace kestrova::self_update
