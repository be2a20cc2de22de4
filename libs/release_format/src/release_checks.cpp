/*
 * Judges a release step by step: its address, size, digest and signature, then the digest once
 * more for the swap. The checks share no state and none calls another, so a caller has to run each
 * one it relies on. The digest check ties the bytes to the record and the signature check ties the
 * record's digest to the key; it takes both to tie the bytes to the key.
 */
#include "kestrova/release_format/release_checks.hpp"

#include <fmt/format.h>

#include <utility>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/text/white_space.hpp"

namespace kestrova::self_update {

std::expected<void, Error> check_release_address(const UpdateMetadata& record, netcrypto::Crypto* parser) {
  if (!transport_allowed(record.download_url, parser)) {
    return fail(fmt::format("Insecure download URL rejected. OTA updates must be downloaded over HTTPS: {}",
                            text::remote_text(redact_password(record.download_url))));
  }
  return {};
}

// A size equal to the limit passes. The message divides in whole numbers, so a limit of 1.5 MiB is
// shown as 1 MB.
std::expected<void, Error> check_release_size(std::uint64_t size, std::uint64_t max_bytes) {
  constexpr std::uint64_t MEGABYTE = 1024 * 1024;
  if (size > max_bytes) {
    return fail(fmt::format("Update payload exceeds maximum allowed limit ({} MB)", max_bytes / MEGABYTE));
  }
  return {};
}

// Blanks around the record's digest and the case of its letters don't count: " AB12 " in the
// record matches a computed "ab12".
std::expected<void, Error> check_release_digest(std::string_view computed_sha256, const UpdateMetadata& record) {
  if (!text::equal_ignoring_ascii_case(computed_sha256, text::trim_white_space(record.sha256))) {
    return fail(fmt::format("Cryptographic integrity mismatch! Expected SHA-256: {}, Computed: {}",
                            text::remote_text(record.sha256), computed_sha256));
  }
  return {};
}

std::expected<void, Error> check_release_signature(const CryptoProvider& crypto,
                                                          std::string_view signing_public_key,
                                                          const UpdateMetadata& record) {
  if (!record.signature_hex) {
    return fail(fmt::format(
        "[OTA SECURITY] CRITICAL: Update v{} rejected \u2014 Ed25519 signature absent. All OTA binaries MUST carry a "
        "server-signed Ed25519 signature. Unsigned binary discarded.",
        text::remote_text(record.version_available)));
  }
  // What is signed is the digest's text as the record spells it, not the raw hash bytes or the
  // binary, so another spelling of the same digest needs another signature.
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

std::expected<void, Error> check_swap_digest(std::string_view computed_sha256,
                                                    std::string_view expected_sha256) {
  if (!text::equal_ignoring_ascii_case(computed_sha256, expected_sha256)) {
    return fail(fmt::format("Binary swap aborted: SHA-256 digest mismatch. Expected: {}, Got: {}",
                            text::remote_text(expected_sha256), computed_sha256));
  }
  return {};
}

}  // namespace kestrova::self_update
