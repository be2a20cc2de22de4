// Release discovery: the feed document, one check of it, and the checks repeated while the process runs.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "ota_updater.hpp"
#include "update_metadata.hpp"

namespace kestrova::self_update {

inline constexpr std::uint64_t MAX_FEED_BYTES = 1024 * 1024;

// Reads a feed document: a JSON object whose member `update` is an update record, null or absent
// (no release). Other members are skipped; a member given twice is refused.
std::expected<std::optional<UpdateMetadata>, Error> parse_release_feed(std::string_view text);

// One GET of the feed address with the updater's client and transport rule; returns its record.
asio::awaitable<std::expected<std::optional<UpdateMetadata>, Error>> fetch_release_feed(
    std::shared_ptr<OtaUpdater> updater);

// Checks the feed now and then every check interval, offering each record found; a failed check
// prints "[OTA UPDATER] Update check failed: " and the reason on standard error. Runs until the
// runtime drops it.
asio::awaitable<void> check_releases(std::shared_ptr<OtaUpdater> updater);

}  // namespace kestrova::self_update
