/*
 * Makes one check of the release feed and gives back either a statement or a printable error. The
 * URL must pass the transport rule before a request is made; the fetch then fills a size-limited
 * buffer, whose bytes are opened with the signing key. A cache, when given, supplies the request's
 * condition and is replaced only once a new statement has been opened, so a failed check leaves
 * the earlier one in place.
 */
#include "release_feed.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <span>
#include <vector>

#include "kestrova/transport/byte_buffer.hpp"
#include "kestrova/transport/fetch_with_limit.hpp"
#include "kestrova/transport/http_status.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "kestrova/release_format/transport_rule.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

constexpr int NOT_MODIFIED = 304;

// The feed's words for a failed fetch.
Error describe(const FetchFailure& failure) {
  switch (failure.kind) {
    case FetchFailure::Kind::NotSent:
      return make_error(fmt::format("Failed to send release feed request: {}", failure.cause.message), failure.cause);
    case FetchFailure::Kind::HttpError:
      return make_error(fmt::format("Release feed server returned HTTP error: {}", status_text(failure.status)));
    case FetchFailure::Kind::DeclaredTooLarge:
    case FetchFailure::Kind::TooLarge:
      // The size is written out here, so this text must change together with MAX_FEED_BYTES.
      return make_error("Release feed is larger than 1 MiB");
    case FetchFailure::Kind::BodyBroken:
      return make_error(fmt::format("Error reading release feed: {}", failure.cause.message), failure.cause);
  }
  // Reached only by a kind that has no case above.
  return make_error(fmt::format("Error reading release feed: {}", failure.cause.message), failure.cause);
}

}  // namespace

asio::awaitable<std::expected<FeedStatement, Error>> fetch_release_feed(const HttpClient& client, std::string url,
                                                                        std::string signing_public_key,
                                                                        FeedCache* cache) {
  const auto found_parser = client.url_parser();
  if (!found_parser) {
    co_return std::unexpected(
        describe(FetchFailure{.kind = FetchFailure::Kind::NotSent, .cause = found_parser.error()}));
  }
  netcrypto::NetCrypto* const parser = *found_parser;
  if (!transport_allowed(url, parser)) {
    co_return fail(fmt::format("Insecure release feed URL rejected. Release checks must use HTTPS: {}",
                               text::remote_text(redact_password(url))));
  }
  std::vector<std::string> conditions;
  // A 304 answer has no feed in it, so without a kept statement there would be nothing to return
  // and the request must stay unconditional.
  if (cache != nullptr && cache->statement) {
    if (cache->etag) {
      conditions.push_back("If-None-Match: " + *cache->etag);
    } else if (cache->last_modified) {
      conditions.push_back("If-Modified-Since: " + *cache->last_modified);
    }
  }
  ByteBuffer body(MAX_FEED_BYTES);
  ResponseHead head;
  // Noted before the vector is moved into the call below, after which its emptiness tells nothing.
  const bool conditional = !conditions.empty();
  const auto fetched = co_await fetch_with_limit(client, co_await asio::this_coro::executor, url, body, {},
                                                 std::move(conditions), &head);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A 304 arrives as an HttpError failure. It counts as "unchanged" only if a condition was sent,
  // which also guarantees that the cache and its statement exist; an unasked 304 is reported like
  // other HTTP errors.
  if (!fetched && conditional && fetched.error().kind == FetchFailure::Kind::HttpError &&
      fetched.error().status == NOT_MODIFIED) {
    // The feed taken last time, unchanged; its signature was checked then, its expiry is again.
    if (auto fresh = check_feed_expiry(*cache->statement, now); !fresh) {
      co_return std::unexpected(std::move(fresh.error()));
    }
    co_return *cache->statement;
  }
  if (!fetched) {
    co_return std::unexpected(describe(fetched.error()));
  }
  auto statement = open_signed_feed(std::string_view(reinterpret_cast<const char*>(body.bytes().data()), body.size()),
                                    signing_public_key, now, client.settings().net_crypto);
  // All three fields are replaced together, so a validator of an older answer is not kept beside a
  // newer statement.
  if (statement && cache != nullptr) {
    *cache = FeedCache{.statement = *statement, .etag = head.etag, .last_modified = head.last_modified};
  }
  co_return statement;
}

}  // namespace kestrova::self_update
