#include "kestrova/release_format/signed_feed.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "kestrova/release_format/hex.hpp"
#include "kestrova/transport/net_crypto.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr sys_seconds EXPIRES = sys_days{std::chrono::year(2030) / 1 / 2} + 3h + 4min + 5s;  // 2030-01-02T03:04:05Z
const std::string RECORD = R"({"version_available":"0.2.0","download_url":"https://h/app","sha256":"abc","signature_hex":"def","mandatory":true})";

netcrypto::NetCrypto& crypto() {
  static netcrypto::NetCrypto* const loaded = [] {
    const auto module = loaded_net_crypto();
    if (!module) {
      ADD_FAILURE() << module.error().message;
      std::abort();
    }
    return *module;
  }();
  return *loaded;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// An envelope as a publisher (or an attacker) might write it, signed over the true PAE by `key`.
struct Envelope {
  std::string payload_type = std::string(FEED_PAYLOAD_TYPE);
  std::string statement = R"({"update":)" + RECORD + R"(,"expires":"2030-01-02T03:04:05Z"})";
  const testing::SigningKey* key = nullptr;

  std::string signature_base64() const {
    const std::string signature_hex = key->sign_hex(pre_authentication_encoding(payload_type, bytes_of(statement)));
    const auto signature = from_hex(signature_hex);
    return crypto().base64_encode(std::as_bytes(std::span(*signature)));
  }
  nlohmann::json json() const {
    return {{"payloadType", payload_type},
            {"payload", crypto().base64_encode(bytes_of(statement))},
            {"signatures", nlohmann::json::array({{{"keyid", ""}, {"sig", signature_base64()}}})}};
  }
};

TEST(SignedFeedTest, EncodesWhatTheSignatureCoversAsDsseDoes) {
  EXPECT_EQ(pre_authentication_encoding("http://example.com/HelloWorld", bytes_of("hello world")),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  EXPECT_EQ(pre_authentication_encoding("", bytes_of("")), "DSSEv1 0  0 ");
}

TEST(SignedFeedTest, ReadsUtcTimesOfOneFormOnly) {
  ASSERT_EQ(parse_utc_time("2030-01-02T03:04:05Z"), EXPIRES);
  EXPECT_EQ(format_utc_time(EXPIRES), "2030-01-02T03:04:05Z");
  EXPECT_EQ(parse_utc_time("2028-02-29T23:59:59Z"), sys_days{std::chrono::year(2028) / 2 / 29} + 23h + 59min + 59s);
  EXPECT_EQ(format_utc_time(sys_seconds{}), "1970-01-01T00:00:00Z");
  const std::string_view refused[] = {
      "", "2030-01-02T03:04:05", "2030-01-02 03:04:05Z", "2030-01-02T03:04:05z", "2030-1-02T03:04:05Z",
      "2030-01-02T03:04:05.0Z", "2030-01-02T03:04:05+00:00", "2029-02-29T00:00:00Z", "2030-13-01T00:00:00Z",
      "2030-00-01T00:00:00Z", "2030-01-32T00:00:00Z", "2030-01-02T24:00:00Z", "2030-01-02T03:60:00Z",
      "2030-01-02T03:04:60Z", "+030-01-02T03:04:05Z", "2030-01-02T03:04:0 Z",
  };
  for (const std::string_view text : refused) {
    SCOPED_TRACE(text);
    const auto got = parse_utc_time(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              "`expires` is not a time of the form YYYY-MM-DDTHH:MM:SSZ: \"" + std::string(text) + "\"");
  }
}

TEST(SignedFeedTest, ReadsAStatementAndSkipsMembersItDoesNotKnow) {
  const auto offered = parse_feed_statement(R"({"update":)" + RECORD + R"(,"expires":"2030-01-02T03:04:05Z"})");
  ASSERT_TRUE(offered.has_value()) << offered.error().message;
  EXPECT_EQ(*offered, (FeedStatement{.update = UpdateMetadata{.version_available = "0.2.0", .download_url = "https://h/app",
                                                            .sha256 = "abc", .signature_hex = "def", .mandatory = true},
                                  .expires = EXPIRES}));
  const auto as_array = parse_feed_statement(R"({"update":["0.2.0","https://h/app","abc","def",true],"expires":"2030-01-02T03:04:05Z"})");
  ASSERT_TRUE(as_array.has_value()) << as_array.error().message;
  EXPECT_EQ(*as_array, *offered);
  const auto none = parse_feed_statement(R"({"expires":"2030-01-02T03:04:05Z","update":null})");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, (FeedStatement{.expires = EXPIRES}));
  // A later publisher's members, of any type, are skipped; `sequence` is read where given.
  const auto grown = parse_feed_statement(
      R"({"update":null,"expires":"2030-01-02T03:04:05Z","note":{"a":[1]},"sequence":18446744073709551615})");
  ASSERT_TRUE(grown.has_value()) << grown.error().message;
  EXPECT_EQ(*grown, (FeedStatement{.expires = EXPIRES, .sequence = 18446744073709551615ULL}));
  // Written back with its sequence, it reads the same.
  const auto written = feed_statement_json(*grown);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({"update": null, "expires": "2030-01-02T03:04:05Z", "sequence": 18446744073709551615})");
  EXPECT_EQ(parse_feed_statement(*written).value(), *grown);

  struct Case {
    std::string json, message;
  };
  const Case cases[] = {
      {R"([])", "Invalid release feed statement: an array, expected an object"},
      {R"({"update":null})", "Invalid release feed statement: missing field `expires`"},
      {R"({"expires":"2030-01-02T03:04:05Z"})", "Invalid release feed statement: missing field `update`"},
      {R"({"update":null,"expires":"2030-01-02T03:04:05Z","sequence":-1})",
       "Invalid release feed statement: `sequence` is an integer -1, expected a non-negative integer"},
      {R"({"update":null,"expires":"2030-01-02T03:04:05Z","sequence":1.5})",
       "Invalid release feed statement: `sequence` is a number 1.5, expected a non-negative integer"},
      {R"({"update":null,"expires":"2030-01-02T03:04:05Z","sequence":"7"})",
       "Invalid release feed statement: `sequence` is a string, expected a non-negative integer"},
      {R"({"update":null,"expires":"2030-01-02T03:04:05Z","sequence":1,"sequence":2})",
       "Invalid release feed statement: duplicate field `sequence`"},
      {R"({"update":null,"update":null,"expires":"2030-01-02T03:04:05Z"})",
       "Invalid release feed statement: duplicate field `update`"},
      {R"({"update":null,"expires":1893553445})",
       "Invalid release feed statement: `expires` is an integer 1893553445, expected a string"},
      {R"({"update":null,"expires":"tomorrow"})",
       "Invalid release feed statement: `expires` is not a time of the form YYYY-MM-DDTHH:MM:SSZ: \"tomorrow\""},
      {R"({"update":{"version_available":"v"},"expires":"2030-01-02T03:04:05Z"})",
       "Invalid update record in release feed: missing field `download_url`"},
      {R"({"update":1,"expires":"2030-01-02T03:04:05Z"})",
       "Invalid update record in release feed: invalid type: an integer 1, expected struct UpdateMetadata"},
      {R"({"update":{"version_available":"v","download_url":"u","sha256":"s","sha256":"t"},"expires":"2030-01-02T03:04:05Z"})",
       "Invalid update record in release feed: duplicate field `sha256`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = parse_feed_statement(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

class OpenSignedFeedTest : public ::testing::Test {
 protected:
  std::expected<FeedStatement, Error> open(const std::string& text, sys_seconds now = EXPIRES - 1s) const {
    return open_signed_feed(text, key_.public_hex(), now, &loaded_net_crypto);
  }
  Envelope envelope() const { return Envelope{.key = &key_}; }

  testing::SigningKey key_ = testing::generate_signing_key();
  testing::SigningKey other_key_ = testing::generate_signing_key();
};

TEST_F(OpenSignedFeedTest, TakesAnEnvelopeSignedByOurKeyUntilItExpires) {
  const auto opened = open(envelope().json().dump());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->update, (UpdateMetadata{.version_available = "0.2.0", .download_url = "https://h/app", .sha256 = "abc",
                                            .signature_hex = "def", .mandatory = true}));

  // One good signature among others is enough.
  nlohmann::json several = envelope().json();
  Envelope by_other = envelope();
  by_other.key = &other_key_;
  several["signatures"] = nlohmann::json::array(
      {{{"keyid", "old"}, {"sig", by_other.signature_base64()}}, several["signatures"][0]});
  const auto also = open(several.dump());
  EXPECT_TRUE(also.has_value()) << also.error().message;

  // As many as sixteen entries are looked at, ours last.
  nlohmann::json sixteen = envelope().json();
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 15; ++i) {
    entries.push_back({{"keyid", "old"}, {"sig", by_other.signature_base64()}});
  }
  entries.push_back(sixteen["signatures"][0]);
  sixteen["signatures"] = entries;
  const auto last = open(sixteen.dump());
  EXPECT_TRUE(last.has_value()) << last.error().message;

  // A member of the envelope that this reader does not know is skipped.
  nlohmann::json extra = envelope().json();
  extra["comment"] = "hi";
  const auto grown = open(extra.dump());
  EXPECT_TRUE(grown.has_value()) << grown.error().message;
}

TEST_F(OpenSignedFeedTest, RefusesWhatIsNotSignedByOurKeyOrNoLongerCurrent) {
  Envelope by_other = envelope();
  by_other.key = &other_key_;
  Envelope other_type = envelope();
  other_type.payload_type = "application/json";
  Envelope long_type = envelope();
  long_type.payload_type = "x\u202E" + std::string(2000, 'y');
  Envelope not_a_statement = envelope();
  not_a_statement.statement = R"({"update":null})";

  nlohmann::json relabelled = envelope().json();  // A signature over one statement, another statement sent.
  relabelled["payload"] = crypto().base64_encode(bytes_of(R"({"update":null,"expires":"2030-01-02T03:04:05Z"})"));
  nlohmann::json bad_payload = envelope().json();
  bad_payload["payload"] = "eyJ1cGRhdGUiOm51bGx9?";
  nlohmann::json bad_sig = envelope().json();
  bad_sig["signatures"][0]["sig"] = "not base64";
  nlohmann::json no_signatures = envelope().json();
  no_signatures["signatures"] = nlohmann::json::array();
  // Refused before any entry is checked: ours comes first and would verify.
  nlohmann::json seventeen = envelope().json();
  for (int i = 0; i < 16; ++i) {
    seventeen["signatures"].push_back(nlohmann::json::object());
  }
  // A 1 MiB feed of empty entries: read without keeping what it cannot need.
  std::string flood = R"({"payloadType":"x","payload":"","signatures":[{})";
  while (flood.size() < 1024 * 1024 - 8) {
    flood += ",{}";
  }
  flood += "]}";
  const std::string deep = R"({"signatures":[{"sig":[[[[[[[]]]]]]]}]})";

  struct Case {
    std::string name, text, message;
    sys_seconds now = EXPIRES - 1s;
  };
  const Case cases[] = {
      {"the old unsigned feed", R"({"update":)" + RECORD + "}", "release feed is not signed"},
      {"no signatures", no_signatures.dump(), "release feed is not signed"},
      {"seventeen signatures, ours first", seventeen.dump(), "release feed has too many signatures"},
      {"a flood of empty signatures", flood, "release feed has too many signatures"},
      {"nested nine levels deep", deep, "Invalid release feed: nested more than 8 levels deep"},
      {"signed by another key", by_other.json().dump(), "release feed signature is not valid"},
      {"payload changed after signing", relabelled.dump(), "release feed signature is not valid"},
      {"signature not base64", bad_sig.dump(), "release feed signature is not valid"},
      {"payload not base64", bad_payload.dump(), "release feed payload is not valid base64"},
      {"another payload type", other_type.json().dump(),
       "release feed has payload type \"application/json\", expected \"application/vnd.kestrova.release-feed+json\""},
      {"a long payload type", long_type.json().dump(),
       "release feed has payload type \"x\\u{202e}" + std::string(1015, 'y') +
           "\u2026\", expected \"application/vnd.kestrova.release-feed+json\""},
      {"statement without expiry", not_a_statement.json().dump(),
       "Invalid release feed statement: missing field `expires`"},
      {"expired this second", envelope().json().dump(), "release feed expired at 2030-01-02T03:04:05Z", EXPIRES},
      {"expired long ago", envelope().json().dump(), "release feed expired at 2030-01-02T03:04:05Z",
       EXPIRES + std::chrono::days(400)},
      {"not JSON", "{", "Invalid release feed: [json.exception.parse_error.101] parse error at line 1, column 2: "
                        "syntax error while parsing object key - unexpected end of input; expected string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = open(c.text, c.now);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(OpenSignedFeedTest, OpensWhatSealFeedMade) {
  const FeedStatement statement{
      .update = UpdateMetadata{.version_available = "0.3.0", .download_url = "https://h/app", .sha256 = "abc"},
      .expires = EXPIRES};
  const auto json = feed_statement_json(statement);
  ASSERT_TRUE(json.has_value()) << json.error().message;
  const auto sealed = seal_feed(
      *json,
      [this](std::span<const std::byte> message) -> std::expected<std::vector<std::byte>, Error> {
        const auto signature = from_hex(key_.sign_hex(
            std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));
        const auto bytes = std::as_bytes(std::span(*signature));
        return std::vector<std::byte>(bytes.begin(), bytes.end());
      },
      &loaded_net_crypto);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  const auto opened = open(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(*opened, statement);
}

}  // namespace
}  // namespace kestrova::self_update
