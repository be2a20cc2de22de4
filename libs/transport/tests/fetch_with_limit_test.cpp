#include "kestrova/transport/fetch_with_limit.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/test_http_server/loopback_server.hpp"
#include "kestrova/runtime/runtime.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using Kind = FetchFailure::Kind;
using testing::FakeNetCrypto;
using testing::TransferScript;

constexpr std::uint64_t LIMIT = 10;

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Fetched {
  std::expected<void, FetchFailure> result;
  std::string kept;  // What the body buffer holds afterwards.
  std::string seen;  // What the observer was shown, in order.
  std::size_t capacity = 0;  // The body buffer's, afterwards.
};

class FetchWithLimitTest : public ::testing::Test {
 protected:
  Fetched fetch(TransferScript script, std::size_t limit = LIMIT, BodyObserver observer = {}) {
    crypto_.serve(std::move(script));
    ByteBuffer body(limit);
    std::string seen;
    auto result = runtime_.block_on([&]() -> asio::awaitable<std::expected<void, FetchFailure>> {
      co_return co_await fetch_with_limit(client_, co_await asio::this_coro::executor, "http://127.0.0.1/x", body,
                                          [&](std::span<const std::byte> part) {
                                            seen += text_of(part);
                                            if (observer) {
                                              observer(part);
                                            }
                                          });
    }());
    return Fetched{std::move(result), text_of(body.bytes()), std::move(seen), body.capacity()};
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
      {"after redirects the rule allows", {.redirects = {"https://elsewhere.example/x", "http://localhost:1/y"},
                                           .body = {"moved"}}, "moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetch(c.script);
    ASSERT_TRUE(got.result.has_value()) << static_cast<int>(got.result.error().kind);
    EXPECT_EQ(got.kept, c.body);
    EXPECT_EQ(got.seen, c.body);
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
      {"redirect to a plain-http host", {.redirects = {"http://10.0.0.1/x"}}, Kind::NotSent, 0,
       "Insecure redirect target rejected: http://10.0.0.1/x"},
      {"second redirect refused", {.redirects = {"https://h/x", "http://me:secret@127.0.0.2/x"}}, Kind::NotSent, 0,
       "Insecure redirect target rejected: http://me:***@127.0.0.2/x"},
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

TEST_F(FetchWithLimitTest, KeepsNothingPastTheLimit) {
  struct Case {
    std::string name;
    TransferScript script;
    std::string kept;
  };
  const Case cases[] = {
      // The head alone ends the transfer: not one byte of the body is taken.
      {"declared one past the limit", {.declared_length = LIMIT + 1, .body = {"x", "y"}}, ""},
      {"one byte past the limit", {.body = {"0123456789", "!"}}, "0123456789"},
      {"past the limit in one part", {.body = {"01234", "56789!"}}, "01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetch(c.script);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.kept, c.kept);
    EXPECT_EQ(got.seen, c.kept);
  }
}

TEST_F(FetchWithLimitTest, TheBufferGrowsUnderTheTransferWhileThePartsAreRead) {
  // The second part needs more room than the first one left while the task still reads the
  // first: the transfer must wait rather than move the bytes under the reader (which the address
  // sanitizer would see), and every byte must arrive once, in order.
  constexpr std::size_t PART = 64 * 1024;
  std::vector<std::string> parts;
  std::string whole;
  for (char letter = 'a'; letter <= 'p'; ++letter) {
    parts.emplace_back(PART, letter);
    whole += parts.back();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool first_seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  TransferScript script{.body = parts};
  script.before_part = [&](std::size_t index) {
    if (index == 1) {
      std::unique_lock lock(mutex);
      changed.wait_until(lock, deadline, [&] { return first_seen; });
    }
  };
  int calls = 0;
  const Fetched got = fetch(script, whole.size(), [&](std::span<const std::byte> part) {
    if (calls++ == 0) {
      EXPECT_EQ(part.size(), PART);
      {
        const std::lock_guard lock(mutex);
        first_seen = true;
      }
      changed.notify_all();
      EXPECT_TRUE(crypto_.wait_until_paused(1));  // The second part cannot be taken yet.
      EXPECT_EQ(text_of(part), parts[0]);         // The view is still the first part's bytes.
    }
  });
  ASSERT_TRUE(got.result.has_value()) << static_cast<int>(got.result.error().kind);
  EXPECT_TRUE(got.kept == whole);  // Compared whole, not printed.
  EXPECT_TRUE(got.seen == whole);
}

TEST_F(FetchWithLimitTest, EveryByteArrivesOnceWhileThePagesAheadAreWrittenTo) {
  // The task writes to the pages ahead of the body while the transfer appends: with and without a
  // declared length (which bounds how far ahead), in parts that are not whole pages.
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < 60; ++i) {
    parts.emplace_back(100'003, static_cast<char>('A' + i % 50));
    whole += parts.back();
  }
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "no declared length");
    TransferScript script{.body = parts};
    if (declared) {
      script.declared_length = whole.size();
    }
    const Fetched got = fetch(script, 2 * whole.size());
    ASSERT_TRUE(got.result.has_value()) << static_cast<int>(got.result.error().kind);
    EXPECT_TRUE(got.kept == whole);  // Compared whole, not printed.
    EXPECT_TRUE(got.seen == whole);
  }
}

TEST_F(FetchWithLimitTest, ADeclaredLengthWithinTheLimitGetsItsRoomAtOnce) {
  // The buffer takes the declared length whole before the first byte, so it never moves while the
  // body arrives: every part is a view into the same storage, in order. (The transfer may still
  // wait for pages the task is writing to ahead of it.)
  constexpr std::size_t PART = 100'003;
  constexpr std::size_t PARTS = 20;
  std::vector<std::string> parts;
  std::string whole;
  for (std::size_t i = 0; i < PARTS; ++i) {
    parts.emplace_back(PART, static_cast<char>('a' + i));
    whole += parts.back();
  }
  struct Case {
    std::string name;
    std::optional<std::uint64_t> declared;
    std::size_t limit;
    std::optional<std::size_t> capacity;  // Empty: grown by doubling, to somewhere within the limit.
  };
  const Case cases[] = {
      {"declared, within the limit", whole.size(), 4 * whole.size(), whole.size()},
      {"declared, exactly the limit", whole.size(), whole.size(), whole.size()},
      {"not declared", std::nullopt, 4 * whole.size(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferScript script{.declared_length = c.declared, .body = parts};
    const std::byte* next = nullptr;
    bool contiguous = true;
    const Fetched got = fetch(script, c.limit, [&](std::span<const std::byte> part) {
      contiguous = contiguous && (next == nullptr || part.data() == next);
      next = part.data() + part.size();
    });
    ASSERT_TRUE(got.result.has_value()) << static_cast<int>(got.result.error().kind);
    EXPECT_TRUE(got.kept == whole);  // Compared whole, not printed.
    if (c.capacity) {
      EXPECT_EQ(got.capacity, *c.capacity);
      EXPECT_TRUE(contiguous);
    } else {
      EXPECT_GE(got.capacity, whole.size());
      EXPECT_LE(got.capacity, c.limit);
    }
  }
}

TEST_F(FetchWithLimitTest, ReservesNothingForABodyItWillNotRead) {
  struct Case {
    std::string name;
    TransferScript script;
  };
  const Case cases[] = {
      {"declared one past the limit", {.declared_length = LIMIT * 1000 + 1, .body = {"x"}}},
      {"declared on an error page", {.status = 404, .declared_length = LIMIT * 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetch(c.script, LIMIT * 1000);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.kept, "");
    EXPECT_EQ(got.capacity, 0U);
  }
}

TEST_F(FetchWithLimitTest, ReportsAnInterfaceThatCannotBeHad) {
  const HttpClient client(ClientSettings{.net_crypto = [] {
    return std::expected<netcrypto::NetCrypto*, Error>(std::unexpected(make_error("no module here")));
  }});
  ByteBuffer body(LIMIT);
  const auto got = runtime_.block_on([&]() -> asio::awaitable<std::expected<void, FetchFailure>> {
    co_return co_await fetch_with_limit(client, co_await asio::this_coro::executor, "https://127.0.0.1/x", body);
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::NotSent);
  EXPECT_EQ(got.error().cause.message, "no module here");
  EXPECT_EQ(crypto_.gets_started(), 0U);
}

// The same fetch through the network module, against loopback servers.
class FetchOverTheNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::move(kestrova::testing::LoopbackServer::start(
                                                  kestrova::testing::LoopbackServer::Transport::Http)
                                                  .value()); }

  std::expected<void, FetchFailure> fetch(const std::string& url, ByteBuffer& body) { return fetch(client_, url, body); }
  std::expected<void, FetchFailure> fetch(const HttpClient& client, const std::string& url, ByteBuffer& body) {
    return runtime_.block_on([&]() -> asio::awaitable<std::expected<void, FetchFailure>> {
      co_return co_await fetch_with_limit(client, co_await asio::this_coro::executor, url, body);
    }());
  }

  std::unique_ptr<kestrova::testing::LoopbackServer> server_;
  const HttpClient client_{ClientSettings{}};
  runtime::Runtime runtime_{1};
};

TEST_F(FetchOverTheNetworkTest, ReadsNoBodyWhoseDeclaredLengthPassesTheLimit) {
  kestrova::testing::Response big;
  big.body = std::make_shared<const std::string>(4 * 1024 * 1024, 'x');
  server_->route("/big", big);
  ByteBuffer body(1024 * 1024);
  const auto got = fetch(server_->url("/big"), body);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::DeclaredTooLarge);
  EXPECT_EQ(body.size(), 0U);
}

TEST_F(FetchOverTheNetworkTest, FollowsAsManyRedirectsAsBeforeAndNoMore) {
  // /hop0 -> /hop1 -> ... -> /hop11, which has the body: eleven redirects from /hop0, ten from /hop1.
  for (int hop = 0; hop <= 10; ++hop) {
    server_->redirect("/hop" + std::to_string(hop), 302, "/hop" + std::to_string(hop + 1));
  }
  kestrova::testing::Response end;
  end.body = std::make_shared<const std::string>("arrived");
  server_->route("/hop11", end);

  ByteBuffer ten(LIMIT);
  ASSERT_TRUE(fetch(server_->url("/hop1"), ten).has_value());
  EXPECT_EQ(text_of(ten.bytes()), "arrived");

  ByteBuffer eleven(LIMIT);
  const auto refused = fetch(server_->url("/hop0"), eleven);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::NotSent);
  EXPECT_EQ(refused.error().cause.message, "Number of redirects hit maximum amount: Maximum (10) redirects followed");
  EXPECT_EQ(server_->request_count("/hop11"), 1U);  // Only the first fetch got there.
}

TEST_F(FetchOverTheNetworkTest, FollowsARedirectWithoutReadingItsBody) {
  // The redirect's body declares more than it sends and then breaks off: read, it would fail.
  kestrova::testing::Response moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers.emplace_back("Location", "/there");
  moved.body = std::make_shared<const std::string>("partial");
  moved.declared_length = 1024 * 1024;
  server_->route("/moved", moved);
  kestrova::testing::Response there;
  there.body = std::make_shared<const std::string>("arrived");
  server_->route("/there", there);
  ByteBuffer body(LIMIT);
  const auto got = fetch(server_->url("/moved"), body);
  ASSERT_TRUE(got.has_value()) << got.error().cause.message;
  EXPECT_EQ(text_of(body.bytes()), "arrived");
}

TEST_F(FetchOverTheNetworkTest, ARedirectFromOutsideNeverLeadsIntoTheHost) {
  using kestrova::testing::LoopbackServer;
  // The origin listens on 127.0.0.2, which this client takes for an address outside the host.
  const kestrova::testing::TestCertificates certificates = kestrova::testing::make_test_certificates();
  const HttpClient client(ClientSettings{
      .trusted_roots = [roots = std::make_shared<const std::string>(certificates.ca_pem)] { return roots; },
      .addresses_taken_as_remote = {"127.0.0.2"}});
  const auto origin = std::move(LoopbackServer::start(LoopbackServer::Transport::Http, nullptr, "127.0.0.2").value());
  // The host's own services: one reached by address, one by a name that resolves to loopback.
  const auto by_address = std::move(LoopbackServer::start(LoopbackServer::Transport::Https, &certificates).value());
  const auto by_name = std::move(LoopbackServer::start(LoopbackServer::Transport::Https, &certificates).value());
  kestrova::testing::Response secret;
  secret.body = std::make_shared<const std::string>("inside");
  for (LoopbackServer* inside : {server_.get(), by_address.get(), by_name.get()}) {
    inside->route("/admin/delete?all=1", secret);
  }
  const std::string path = "/admin/delete?all=1";
  const std::string https_port = std::to_string(by_address->port());
  struct Case {
    std::string name, location;
  };
  const Case cases[] = {
      {"plain http to 127.0.0.1", server_->url(path)},
      {"https to 127.0.0.1", by_address->url(path)},
      {"https to another loopback address", "https://127.9.9.9:" + https_port + path},
      {"https to IPv4-mapped loopback", "https://[::ffff:127.0.0.1]:" + https_port + path},
      {"https to ::1", "https://[::1]:" + https_port + path},
      {"https to a private address", "https://10.255.255.1:" + https_port + path},
      {"https to the link-local metadata address", "https://169.254.169.254" + path},
      {"https to a name for loopback", "https://localhost:" + std::to_string(by_name->port()) + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origin->redirect("/moved", 302, c.location);
    ByteBuffer body(LIMIT);
    const auto got = fetch(client, origin->url("/moved"), body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::NotSent);
    EXPECT_EQ(got.error().cause.message, "Insecure redirect target rejected: " + c.location);
  }
  // An address is refused before it is contacted; a name, once connected, before anything is sent.
  EXPECT_EQ(server_->connection_count(), 0U);
  EXPECT_EQ(by_address->connection_count(), 0U);
  EXPECT_EQ(by_name->requests().size(), 0U);

  // From a loopback origin, loopback stays allowed, by address and by name.
  server_->redirect("/moved", 302, by_name->url(path).replace(0, std::string("https://127.0.0.1").size(),
                                                              "https://localhost"));
  ByteBuffer body(LIMIT);
  ASSERT_TRUE(fetch(client, server_->url("/moved"), body).has_value());
  EXPECT_EQ(text_of(body.bytes()), "inside");
}

TEST_F(FetchOverTheNetworkTest, TakesTheHostNameFromSubjectAltNameOnly) {
  using kestrova::testing::LoopbackServer;
  using kestrova::testing::ServerNames;
  struct Case {
    ServerNames names;
    bool taken;
  };
  for (const Case& c : {Case{ServerNames::SubjectAltName, true}, Case{ServerNames::CommonNameOnly, false}}) {
    SCOPED_TRACE(c.taken ? "subjectAltName" : "common name only");
    const kestrova::testing::TestCertificates certificates = kestrova::testing::make_test_certificates(c.names);
    const HttpClient client(ClientSettings{
        .trusted_roots = [roots = std::make_shared<const std::string>(certificates.ca_pem)] { return roots; }});
    const auto server = std::move(LoopbackServer::start(LoopbackServer::Transport::Https, &certificates).value());
    kestrova::testing::Response answer;
    answer.body = std::make_shared<const std::string>("arrived");
    server->route("/x", answer);
    ByteBuffer body(LIMIT);
    const auto got = fetch(client, "https://localhost:" + std::to_string(server->port()) + "/x", body);
    EXPECT_EQ(got.has_value(), c.taken) << (got ? "" : got.error().cause.message);
    if (!got) {
      EXPECT_EQ(got.error().cause.message,
                "SSL: the server certificate names its host in its common name only, not in subjectAltName");
    }
    EXPECT_EQ(server->request_count("/x"), c.taken ? 1U : 0U);  // Refused before the request is sent.
  }
}

}  // namespace
}  // namespace kestrova::self_update
