#include "kestrova/release_format/digest_and_signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

using testing::generate_signing_key;

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

const NetCryptoProvider MODULE = &loaded_net_crypto;

TEST(Sha256HexTest, GivesLowercaseDigestText) {
  struct Case {
    std::string bytes, digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto got = sha256_hex(MODULE, bytes_of(c.bytes));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.digest);
  }
  // Piece by piece gives the same text.
  auto digest = Sha256Hex::start(MODULE);
  ASSERT_TRUE(digest.has_value());
  digest->update(bytes_of("a"));
  digest->update(bytes_of("bc"));
  EXPECT_EQ(digest->finish(), cases[1].digest);
}

TEST(VerifyUpdateSignatureTest, AcceptsASignatureOverTheMessage) {
  const auto key = generate_signing_key();
  const std::string message = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper_key = text::ascii_upper(key.public_hex());
  EXPECT_TRUE(verify_update_signature(MODULE, key.public_hex(), bytes_of(message), key.sign_hex(message)).has_value());
  EXPECT_TRUE(verify_update_signature(MODULE, upper_key, bytes_of(message), key.sign_hex(message)).has_value());
}

TEST(VerifyUpdateSignatureTest, NamesTheFirstCheckThatFails) {
  const auto key = generate_signing_key();
  const auto other = generate_signing_key();
  const std::string message = "digest text";
  const std::string good = key.sign_hex(message);
  std::string tampered = good;
  tampered[0] = tampered[0] == '0' ? '1' : '0';
  // S = the group order: out of range although every byte is hex.
  const std::string scalar_at_order = good.substr(0, 64) + "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // A small-order point (order 4), in canonical form: decodes, but no honest key is like it.
  const std::string small_order_key = "0000000000000000000000000000000000000000000000000000000000000080";
  const std::string not_on_curve_key = "0200000000000000000000000000000000000000000000000000000000000000";
  struct Case {
    std::string name, key_hex, signature_hex, message;
  };
  const Case cases[] = {
      {"odd key", key.public_hex() + "0", good, "Invalid public key hex: odd number of digits"},
      {"blank in key", std::string(" ").append(key.public_hex()), good, "Invalid public key hex: invalid character ' ' at position 0"},
      {"short key", key.public_hex().substr(0, 62), good, "Invalid Ed25519 public key length (must be 32 bytes)"},
      {"empty key", "", good, "Invalid Ed25519 public key length (must be 32 bytes)"},
      {"small-order key", small_order_key, good,
       "Invalid Ed25519 verifying key point: not the canonical encoding of a curve point of large order"},
      {"off-curve key", not_on_curve_key, good,
       "Invalid Ed25519 verifying key point: not the canonical encoding of a curve point of large order"},
      {"odd signature", key.public_hex(), good + "a", "Invalid signature hex: odd number of digits"},
      {"non-hex signature", key.public_hex(), std::string("zz").append(good.substr(2)),
       "Invalid signature hex: invalid character 'z' at position 0"},
      {"blank after signature", key.public_hex(), good + " ", "Invalid signature hex: invalid character ' ' at position 128"},
      {"empty signature", key.public_hex(), "", "Invalid Ed25519 signature length (must be 64 bytes)"},
      {"short signature", key.public_hex(), good.substr(0, 126), "Invalid Ed25519 signature length (must be 64 bytes)"},
      {"scalar out of range", key.public_hex(), scalar_at_order,
       "Ed25519 cryptographic signature mismatch: signature scalar out of range"},
      {"tampered", key.public_hex(), tampered,
       "Ed25519 cryptographic signature mismatch: the verification equation does not hold"},
      {"other key", other.public_hex(), good,
       "Ed25519 cryptographic signature mismatch: the verification equation does not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = verify_update_signature(MODULE, c.key_hex, bytes_of(message), c.signature_hex);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
  // The same signature over another message.
  const auto moved = verify_update_signature(MODULE, key.public_hex(), bytes_of("digest text "), good);
  EXPECT_FALSE(moved.has_value());
}

TEST(DigestAndSignatureTest, PassOnAnInterfaceThatCannotBeHadAfterTheirOwnChecks) {
  int asked = 0;
  const NetCryptoProvider missing = [&asked]() -> std::expected<netcrypto::NetCrypto*, Error> {
    ++asked;
    return std::unexpected(make_error("Failed to load the network and crypto module"));
  };
  EXPECT_EQ(sha256_hex(missing, bytes_of("abc")).error().message, "Failed to load the network and crypto module");
  EXPECT_EQ(Sha256Hex::start(missing).error().message, "Failed to load the network and crypto module");
  EXPECT_EQ(asked, 2);

  const auto key = generate_signing_key();
  const std::string signature = key.sign_hex("m");
  EXPECT_EQ(verify_update_signature(missing, "abc", bytes_of("m"), signature).error().message,
            "Invalid public key hex: odd number of digits");
  EXPECT_EQ(asked, 2);  // The key's text is judged first.
  EXPECT_EQ(verify_update_signature(missing, key.public_hex(), bytes_of("m"), signature).error().message,
            "Failed to load the network and crypto module");
}

}  // namespace
}  // namespace kestrova::self_update
