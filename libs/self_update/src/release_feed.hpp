// Release discovery: one check of the signed release feed (see signed_feed.hpp for its form).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/error/error.hpp"
#include "kestrova/transport/http_client.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "kestrova/release_format/update_metadata.hpp"

namespace kestrova::self_update {

inline constexpr std::uint64_t MAX_FEED_BYTES = 1024 * 1024;

// What a process keeps of the last feed it took, so that the next check asks only whether it
// changed (If-None-Match with its ETag, else If-Modified-Since with its Last-Modified).
struct FeedCache {
  std::optional<FeedStatement> statement{};  // The last statement taken; none: ask unconditionally.
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
};

// One GET of the feed at `url` (at most MAX_FEED_BYTES) with `client`, under the transport rule,
// then the envelope opened as open_signed_feed does, with `signing_public_key` and the system
// clock's time when the body has arrived; returns the statement. The reason for a failure is
// printed whole: the client's error is part of it. `client` must outlive the task.
// With `cache`, the request is conditional on the statement kept there, and a 304 answer gives
// that statement again (still refused once it has expired); a statement taken is kept there with
// its answer's validators. `cache` must outlive the task.
asio::awaitable<std::expected<FeedStatement, Error>> fetch_release_feed(const HttpClient& client, std::string url,
                                                                        std::string signing_public_key,
                                                                        FeedCache* cache = nullptr);

}  // namespace kestrova::self_update
