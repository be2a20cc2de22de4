// The checks a release passes on its way from its record to the swap, one function per check, in
// the updater's own words: the record's address, the release's size, its digest against the
// record, the record's signature, and the swap's second digest check. Each takes only what that
// check needs, so that a caller holding the release as a file (the publisher's release tool)
// judges it as the updater would.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "digest_and_signature.hpp"
#include "error.hpp"
#include "net_crypto.hpp"
#include "net_crypto_module.hpp"
#include "text.hpp"
#include "text_rules.hpp"
#include "transport_rule.hpp"
#include "update_metadata.hpp"

namespace kestrova::self_update {

// Before anything is fetched: the transport rule for the record's address (`parser` may be null,
// see transport_allowed). The address is shown with its password masked.
inline std::expected<void, Error> check_release_address(const UpdateMetadata& record, netcrypto::NetCrypto* parser) {
  if (!transport_allowed(record.download_url, parser)) {
    return fail(fmt::format("Insecure download URL rejected. OTA updates must be downloaded over HTTPS: {}",
                            redact_password(record.download_url)));
  }
  return {};
}

// A release whose length is known to be `size` bytes is held only up to `max_bytes`, a whole
// number of MiB as the message gives it.
inline std::expected<void, Error> check_release_size(std::uint64_t size, std::uint64_t max_bytes) {
  constexpr std::uint64_t MEGABYTE = 1024 * 1024;
  if (size > max_bytes) {
    return fail(fmt::format("Update payload exceeds maximum allowed limit ({} MB)", max_bytes / MEGABYTE));
  }
  return {};
}

// The digest computed over the release against the record's `sha256`: white space around the
// record's text is ignored, and so is the case of its letters. The message shows the text untrimmed.
inline std::expected<void, Error> check_release_digest(std::string_view computed_sha256, const UpdateMetadata& record) {
  if (!text::equal_ignoring_ascii_case(computed_sha256, trim_white_space(record.sha256))) {
    return fail(fmt::format("Cryptographic integrity mismatch! Expected SHA-256: {}, Computed: {}", record.sha256,
                            computed_sha256));
  }
  return {};
}

// The record's signature, made with the key of `signing_public_key` over the record's `sha256`
// exactly as received (not trimmed, not re-cased, not decoded). The cause says which check failed.
inline std::expected<void, Error> check_release_signature(const NetCryptoProvider& crypto,
                                                          std::string_view signing_public_key,
                                                          const UpdateMetadata& record) {
  if (!record.signature_hex) {
    return fail(fmt::format(
        "[OTA SECURITY] CRITICAL: Update v{} rejected \u2014 Ed25519 signature absent. All OTA binaries MUST carry a "
        "server-signed Ed25519 signature. Unsigned binary discarded.",
        record.version_available));
  }
  auto verified = verify_update_signature(crypto, signing_public_key, std::as_bytes(std::span(record.sha256)),
                                          *record.signature_hex);
  if (!verified) {
    return fail(
        "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. Possible "
        "supply-chain tampering detected.",
        std::move(verified.error()));
  }
  return {};
}

// The swap's own check before it touches a file: the digest against `expected_sha256` as given,
// this time without removing white space (letter case still ignored).
inline std::expected<void, Error> check_swap_digest(std::string_view computed_sha256,
                                                    std::string_view expected_sha256) {
  if (!text::equal_ignoring_ascii_case(computed_sha256, expected_sha256)) {
    return fail(fmt::format("Binary swap aborted: SHA-256 digest mismatch. Expected: {}, Got: {}", expected_sha256,
                            computed_sha256));
  }
  return {};
}

}  // namespace kestrova::self_update
