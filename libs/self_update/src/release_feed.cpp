#include "release_feed.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <set>

#include "byte_buffer.hpp"

#include "fetch_with_limit.hpp"
#include "http_status.hpp"
#include "transport_rule.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::string_view UPDATE_MEMBER = "update";

// The feed's words for a failed fetch.
Error describe(const FetchFailure& failure) {
  switch (failure.kind) {
    case FetchFailure::Kind::NotSent:
      return make_error(fmt::format("Failed to send release feed request: {}", failure.cause.message), failure.cause);
    case FetchFailure::Kind::HttpError:
      return make_error(fmt::format("Release feed server returned HTTP error: {}", status_text(failure.status)));
    case FetchFailure::Kind::DeclaredTooLarge:
    case FetchFailure::Kind::TooLarge:
      return make_error("Release feed is larger than 1 MiB");
    case FetchFailure::Kind::BodyBroken:
      return make_error(fmt::format("Error reading release feed: {}", failure.cause.message), failure.cause);
  }
  return make_error(fmt::format("Error reading release feed: {}", failure.cause.message), failure.cause);
}

}  // namespace

std::expected<std::optional<UpdateMetadata>, Error> parse_release_feed(std::string_view text) {
  const auto document = read_json(text);
  if (!document) {
    return fail(fmt::format("Invalid release feed: {}", document.error()));
  }
  if (!document->root.is_object()) {
    return fail(fmt::format("Invalid release feed: {}, expected an object", describe_json_value(document->root)));
  }
  std::set<std::string_view> seen;
  for (const std::string& key : document->keys_of(document->root)) {
    if (!seen.insert(key).second) {
      return fail(fmt::format("Invalid release feed: duplicate field `{}`", key));
    }
  }
  const auto member = document->root.find(UPDATE_MEMBER);
  if (member == document->root.end() || member->is_null()) {
    return std::optional<UpdateMetadata>();
  }
  auto record = read_update_metadata(*document, *member);
  if (!record) {
    return fail(fmt::format("Invalid update record in release feed: {}", record.error().message));
  }
  return std::optional<UpdateMetadata>(std::move(*record));
}

asio::awaitable<std::expected<std::optional<UpdateMetadata>, Error>> fetch_release_feed(const HttpClient& client,
                                                                                         std::string url) {
  netcrypto::NetCrypto* const parser = client.url_parser();
  if (!transport_allowed(url, parser)) {
    co_return fail(fmt::format("Insecure release feed URL rejected. Release checks must use HTTPS: {}",
                               redact_password(url)));
  }
  ByteBuffer body(MAX_FEED_BYTES);
  const auto fetched = co_await fetch_with_limit(client, co_await asio::this_coro::executor, url, body);
  if (!fetched) {
    co_return std::unexpected(describe(fetched.error()));
  }
  co_return parse_release_feed(std::string_view(reinterpret_cast<const char*>(body.bytes().data()), body.size()));
}

}  // namespace kestrova::self_update
