// Release discovery: the feed document, and one check of it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http_client.hpp"
#include "update_metadata.hpp"

namespace kestrova::self_update {

inline constexpr std::uint64_t MAX_FEED_BYTES = 1024 * 1024;

// Reads a feed document: a JSON object whose member `update` is an update record, null or absent
// (no release). Other members are skipped; a member given twice is refused.
std::expected<std::optional<UpdateMetadata>, Error> parse_release_feed(std::string_view text);

// One GET of the feed at `url` (at most MAX_FEED_BYTES) with `client`, under the transport rule;
// returns its record. The reason for a failure is printed whole: the client's error is part of it.
// `client` must outlive the returned task.
asio::awaitable<std::expected<std::optional<UpdateMetadata>, Error>> fetch_release_feed(const HttpClient& client,
                                                                                         std::string url);

}  // namespace kestrova::self_update
