#include "release_feed.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "http_status.hpp"
#include "net_crypto.hpp"
#include "transport_rule.hpp"

namespace kestrova::self_update {
namespace {

// The feed's reasons are printed whole: the client's error is part of the line.
constexpr std::string_view UPDATE_MEMBER = "update";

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

asio::awaitable<std::expected<std::optional<UpdateMetadata>, Error>> fetch_release_feed(
    std::shared_ptr<OtaUpdater> updater) {
  const std::string& url = updater->settings().feed_url;
  const auto module = net_crypto();
  netcrypto::NetCrypto* parser = module ? *module : nullptr;
  if (!transport_allowed(url, parser)) {
    co_return fail(fmt::format("Insecure release feed URL rejected. Release checks must use HTTPS: {}",
                               redact_password(url, parser)));
  }
  auto request = updater->client.get(co_await asio::this_coro::executor, url, MAX_FEED_BYTES);
  if (!request) {
    co_return fail(fmt::format("Failed to send release feed request: {}", request.error().message), request.error());
  }
  const auto head = co_await (*request)->head();
  if (!head) {
    co_return fail(fmt::format("Failed to send release feed request: {}", head.error().message), head.error());
  }
  if (head->status < 200 || head->status > 299) {
    co_return fail(fmt::format("Release feed server returned HTTP error: {}", status_text(head->status)));
  }
  if (head->declared_length && *head->declared_length > MAX_FEED_BYTES) {
    co_return fail("Release feed is larger than 1 MiB");
  }
  std::string body;
  std::vector<std::byte> chunk;
  for (;;) {
    const auto part = co_await (*request)->read_body(chunk);
    if (!part) {
      co_return fail(fmt::format("Error reading release feed: {}", part.error().message), part.error());
    }
    if (*part == BodyStatus::End) {
      break;
    }
    if (*part == BodyStatus::TooLarge || chunk.size() > MAX_FEED_BYTES - body.size()) {
      co_return fail("Release feed is larger than 1 MiB");
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  request->reset();
  co_return parse_release_feed(body);
}

asio::awaitable<void> check_releases(std::shared_ptr<OtaUpdater> updater) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto found = co_await fetch_release_feed(updater);
    if (!found) {
      updater->print(platform::Stream::Err, "[OTA UPDATER] Update check failed: " + found.error().message);
    } else if (*found) {
      offer_update(updater, std::move(**found));
    }
    timer.expires_after(updater->settings().check_interval);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace kestrova::self_update
