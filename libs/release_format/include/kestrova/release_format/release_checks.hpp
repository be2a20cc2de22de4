// The checks a release passes on its way from its record to the swap, one function per check, in
// the updater's own words: the record's address, the release's size, its digest against the
// record, the record's signature, and the swap's second digest check. Each takes only what that
// check needs, so that a caller holding the release as a file (the publisher's release tool)
// judges it as the updater would.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kestrova/error/error.hpp"
#include "kestrova/release_format/crypto.hpp"
#include "kestrova/release_format/transport_rule.hpp"
#include "kestrova/release_format/update_metadata.hpp"

namespace kestrova::self_update {

// The largest release the updater takes and the release tool records: 150 MiB; exactly this much
// is allowed.
inline constexpr std::uint64_t MAX_UPDATE_BYTES = 157'286'400;

// Before anything is fetched: the transport rule for the record's address (`parser` may be null,
// see transport_allowed). The address is shown with its password masked.
std::expected<void, Error> check_release_address(const UpdateMetadata& record, netcrypto::Crypto* parser);

// A release whose length is known to be `size` bytes is held only up to `max_bytes`, a whole
// number of MiB as the message gives it.
std::expected<void, Error> check_release_size(std::uint64_t size, std::uint64_t max_bytes);

// The digest computed over the release against the record's `sha256`: white space around the
// record's text is ignored, and so is the case of its letters. The message shows the text untrimmed.
std::expected<void, Error> check_release_digest(std::string_view computed_sha256, const UpdateMetadata& record);

// The record's signature, made with the key of `signing_public_key` over the record's `sha256`
// exactly as received (not trimmed, not re-cased, not decoded). The cause says which check failed.
std::expected<void, Error> check_release_signature(const CryptoProvider& crypto,
                                                          std::string_view signing_public_key,
                                                          const UpdateMetadata& record);

// The swap's own check before it touches a file: the digest against `expected_sha256` as given,
// this time without removing white space (letter case still ignored).
std::expected<void, Error> check_swap_digest(std::string_view computed_sha256,
                                                    std::string_view expected_sha256);

}  // namespace kestrova::self_update
