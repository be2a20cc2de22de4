// The signed release feed: a DSSE envelope (payload type, base64 payload, Ed25519 signatures over
// the pre-authentication encoding) whose statement names the offered release, or none, and the
// moment after which the feed is no longer believed. Signing the statement binds the record's
// version and address to the key; the expiry keeps a stale feed from hiding a newer release.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/error/error.hpp"
#include "kestrova/release_format/crypto.hpp"
#include "kestrova/release_format/update_metadata.hpp"

namespace kestrova::self_update {

inline constexpr std::string_view FEED_PAYLOAD_TYPE = "application/vnd.kestrova.release-feed+json";

struct FeedStatement {
  std::optional<UpdateMetadata> update{};  // None: no release is offered.
  std::chrono::sys_seconds expires{};
  // Grows with each feed a publisher signs; a running program refuses one lower than it has seen.
  std::uint64_t sequence = 0;

  friend bool operator==(const FeedStatement&, const FeedStatement&) = default;
};

// "DSSEv1 <bytes in type> <type> <bytes in payload> <payload>": what a signature covers.
std::string pre_authentication_encoding(std::string_view payload_type, std::span<const std::byte> payload);

// Reads "YYYY-MM-DDTHH:MM:SSZ" (UTC, exactly that form, a real calendar day, seconds 00 to 59).
std::expected<std::chrono::sys_seconds, Error> parse_utc_time(std::string_view text);
std::string format_utc_time(std::chrono::sys_seconds time);

// Reads the statement: a JSON object with the members `update` (a record or null) and `expires` (a
// time as parse_utc_time reads it), and optionally `sequence` (a non-negative integer, 0 when
// absent). Other members are skipped; a member given twice is refused.
std::expected<FeedStatement, Error> parse_feed_statement(std::string_view json_text);

// The statement as JSON, members in the order `update`, `expires`, `sequence`.
std::expected<std::string, Error> feed_statement_json(const FeedStatement& statement);

// Refuses a statement that expired at or before `now`: "release feed expired at <time>".
std::expected<void, Error> check_feed_expiry(const FeedStatement& statement, std::chrono::sys_seconds now);

// Opens a feed: checks that `envelope_text` is such an envelope with our payload type and at least
// one signature that verifies with `public_key_hex`, and only then reads the statement; a
// statement that expired at or before `now` is refused (check_feed_expiry). Each refusal is one
// line of reason, such as "release feed is not signed" or "release feed expired at
// 2026-01-01T00:00:00Z".
std::expected<FeedStatement, Error> open_signed_feed(std::string_view envelope_text, std::string_view public_key_hex,
                                                     std::chrono::sys_seconds now, const CryptoProvider& crypto);

// The envelope around `statement_json` with one signature, made by `sign` over the
// pre-authentication encoding (64 bytes of Ed25519 signature).
using FeedSigner = std::function<std::expected<std::vector<std::byte>, Error>(std::span<const std::byte> message)>;
std::expected<std::string, Error> seal_feed(std::string_view statement_json, const FeedSigner& sign,
                                            const CryptoProvider& crypto);

}  // namespace kestrova::self_update
