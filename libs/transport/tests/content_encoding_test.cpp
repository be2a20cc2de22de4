// Bodies in a content encoding, through libcurl against the loopback server: decoded as they
// arrive, every limit on the decoded bytes and on the bytes received.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <random>
#include <string>

#include "kestrova/runtime/runtime.hpp"
#include "kestrova/test_http_server/encoded_body.hpp"
#include "kestrova/test_http_server/loopback_server.hpp"
#include "kestrova/transport/fetch_with_limit.hpp"

namespace kestrova::self_update {
namespace {

using Kind = FetchFailure::Kind;
using kestrova::testing::ContentEncoding;
using kestrova::testing::encoded_response;
using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;

constexpr ContentEncoding ENCODINGS[] = {ContentEncoding::Gzip, ContentEncoding::Zstd};
constexpr Response::Framing FRAMINGS[] = {Response::Framing::ContentLength, Response::Framing::Chunked};

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string compressible(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + " of a release that compresses well\n";
  }
  text.resize(size);
  return text;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator() & 0xFFU);
  }
  return bytes;
}

class ContentEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value()); }

  std::expected<void, FetchFailure> fetch(const std::string& path, ByteBuffer& body) {
    return runtime_.block_on([&]() -> asio::awaitable<std::expected<void, FetchFailure>> {
      co_return co_await fetch_with_limit(client_, co_await asio::this_coro::executor, server_->url(path), body);
    }());
  }

  std::string serve(ContentEncoding encoding, Response::Framing framing, std::string_view plain) {
    Response response = encoded_response(encoding, plain);
    response.framing = framing;
    std::string path = "/";
    path += kestrova::testing::encoding_name(encoding);
    path += framing == Response::Framing::Chunked ? "/chunked" : "/length";
    server_->route(path, response);
    return path;
  }

  std::unique_ptr<LoopbackServer> server_;
  const HttpClient client_{ClientSettings{}};
  runtime::Runtime runtime_{1};
};

TEST_F(ContentEncodingTest, AsksForZstdAndGzipAndDecodesEitherUpToTheLimit) {
  const std::size_t limit = 512 * 1024;
  const std::string plain = compressible(limit);
  for (const ContentEncoding encoding : ENCODINGS) {
    for (const Response::Framing framing : FRAMINGS) {
      const std::string path = serve(encoding, framing, plain);
      SCOPED_TRACE(path);
      ByteBuffer body(limit);  // Exactly the decoded size; the declared length is far less.
      const auto got = fetch(path, body);
      ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error().kind) << " " << got.error().cause.message;
      EXPECT_EQ(text_of(body.bytes()), plain);
      EXPECT_LT(server_->body_bytes_sent(path), plain.size() / 4);
    }
  }
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    const auto accept = std::ranges::find(request.headers, std::string("Accept-Encoding"),
                                          &std::pair<std::string, std::string>::first);
    ASSERT_NE(accept, request.headers.end()) << request.target;
    EXPECT_EQ(accept->second, "zstd, gzip");
  }
}

TEST_F(ContentEncodingTest, ABombIsCutOffAtTheLimitOfDecodedBytes) {
  // 64 MiB of zeros, a few KiB encoded, against a 1 MiB limit: the body never holds, nor
  // has room for, more than the limit.
  const std::size_t limit = 1024 * 1024;
  const std::string zeros(64U * 1024U * 1024U, '\0');
  for (const ContentEncoding encoding : ENCODINGS) {
    for (const Response::Framing framing : FRAMINGS) {
      const std::string path = serve(encoding, framing, zeros);
      SCOPED_TRACE(path);
      ByteBuffer body(limit);
      const auto got = fetch(path, body);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, Kind::TooLarge);
      EXPECT_LE(body.capacity(), limit);
    }
  }
}

TEST_F(ContentEncodingTest, TheBytesReceivedAreHeldToTheLimitToo) {
  // Random bytes grow a little when encoded: decoded they fit the limit, received they do not.
  const std::size_t limit = 256 * 1024;
  const std::string plain = random_bytes(limit);
  for (const ContentEncoding encoding : ENCODINGS) {
    const std::string chunked = serve(encoding, Response::Framing::Chunked, plain);
    SCOPED_TRACE(chunked);
    ByteBuffer unbounded_length(limit);
    const auto cut = fetch(chunked, unbounded_length);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, Kind::TooLarge);

    const std::string declared = serve(encoding, Response::Framing::ContentLength, plain);
    ByteBuffer declared_length(limit);
    const auto refused = fetch(declared, declared_length);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::DeclaredTooLarge);
    EXPECT_EQ(declared_length.size(), 0U);
  }
}

TEST_F(ContentEncodingTest, AnEncodingItCannotDecodeEndsTheBodyWithItsName) {
  struct Case {
    std::string encoding;
    std::string cause;  // Empty: the body arrives as it was sent.
  };
  const Case cases[] = {
      {"identity", ""},
      {"br", "the server sent the body in the content encoding \"br\", which was not asked for and cannot be decoded"},
      {"identity, compress",
       "the server sent the body in the content encoding \"compress\", which was not asked for and cannot be "
       "decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    Response response;
    response.body = std::make_shared<const std::string>("as sent");
    response.headers.emplace_back("Content-Encoding", c.encoding);
    server_->route("/odd", response);
    ByteBuffer body(1024);
    const auto got = fetch("/odd", body);
    if (c.cause.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().cause.message;
      EXPECT_EQ(text_of(body.bytes()), "as sent");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::BodyBroken);
    EXPECT_EQ(got.error().cause.message, c.cause);
    EXPECT_EQ(body.size(), 0U);
  }
}

}  // namespace
}  // namespace kestrova::self_update
