#include "kestrova/release_format/release_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrova::self_update {
namespace {

constexpr std::string_view DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The message of a failed check, or nothing when it passed.
std::optional<std::string> message_of(const std::expected<void, Error>& checked) {
  if (checked) {
    return std::nullopt;
  }
  return checked.error().message;
}

TEST(ReleaseChecksTest, SizeIsHeldToTheLimitInclusive) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  struct Case {
    std::uint64_t size, limit;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {0, MIB, std::nullopt},
      {MIB, MIB, std::nullopt},
      {MIB + 1, MIB, "Update payload exceeds maximum allowed limit (1 MB)"},
      {MAX_UPDATE_BYTES + 1, MAX_UPDATE_BYTES, "Update payload exceeds maximum allowed limit (150 MB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(message_of(check_release_size(c.size, c.limit)), c.message);
  }
}

// The record's digest is read trimmed of white space; the swap's second check takes it as given.
// Both ignore letter case.
TEST(ReleaseChecksTest, DigestChecksDifferOnlyInWhiteSpace) {
  struct Case {
    std::string recorded;
    bool record_check_passes, swap_check_passes;
    std::string shown;  // The recorded text as a failure shows it.
  };
  const Case cases[] = {
      {std::string(DIGEST), true, true, ""},
      {"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", true, true, ""},
      {" " + std::string(DIGEST) + "\n", true, false, " " + std::string(DIGEST) + "\\u{a}"},
      {"\u00a0" + std::string(DIGEST), true, false, "\u00a0" + std::string(DIGEST)},  // Unicode white space counts too.
      {std::string(DIGEST.substr(1)), false, false, std::string(DIGEST.substr(1))},
      {"", false, false, ""},
      {std::string(DIGEST) + std::string(2000, '0'), false, false, std::string(DIGEST) + std::string(960, '0') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    const UpdateMetadata record{.version_available = "0.2.0", .download_url = "https://example.test/r",
                                .sha256 = c.recorded};
    const auto recorded = check_release_digest(DIGEST, record);
    EXPECT_EQ(recorded.has_value(), c.record_check_passes);
    if (!recorded) {
      EXPECT_EQ(recorded.error().message, "Cryptographic integrity mismatch! Expected SHA-256: " + c.shown +
                                              ", Computed: " + std::string(DIGEST));
    }
    const auto swapped = check_swap_digest(DIGEST, c.recorded);
    EXPECT_EQ(swapped.has_value(), c.swap_check_passes);
    if (!swapped) {
      EXPECT_EQ(swapped.error().message, "Binary swap aborted: SHA-256 digest mismatch. Expected: " + c.shown +
                                             ", Got: " + std::string(DIGEST));
    }
  }
}

TEST(ReleaseChecksTest, AnUnsignedRecordIsRefusedWithoutAskingForTheCrypto) {
  bool asked = false;
  const CryptoProvider crypto = [&asked]() -> std::expected<netcrypto::Crypto*, Error> {
    asked = true;
    return std::unexpected(make_error("no crypto in this test"));
  };
  const UpdateMetadata record{.version_available = "0.2.0", .download_url = "https://example.test/r",
                              .sha256 = std::string(DIGEST)};
  EXPECT_EQ(message_of(check_release_signature(crypto, std::string(64, '0'), record)),
            "[OTA SECURITY] CRITICAL: Update v0.2.0 rejected \u2014 Ed25519 signature absent. All OTA binaries MUST "
            "carry a server-signed Ed25519 signature. Unsigned binary discarded.");
  EXPECT_FALSE(asked);
}

// Without a URL parser only the plain prefix rule applies; the refused address is shown with its
// password masked.
TEST(ReleaseChecksTest, AddressIsCheckedAndShownMasked) {
  const UpdateMetadata allowed{.version_available = "0.2.0", .download_url = "https://example.test/r",
                               .sha256 = std::string(DIGEST)};
  EXPECT_EQ(message_of(check_release_address(allowed, nullptr)), std::nullopt);
  const UpdateMetadata refused{.version_available = "0.2.0", .download_url = "ftp://deploy:hunter2@example.test/r",
                               .sha256 = std::string(DIGEST)};
  EXPECT_EQ(message_of(check_release_address(refused, nullptr)),
            "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: ftp://deploy:***@example.test/r");
}

}  // namespace
}  // namespace kestrova::self_update
