#include "kestrova/release_format/update_metadata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::self_update {
namespace {

TEST(UpdateMetadataTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string json;
    UpdateMetadata record;
  };
  const Case cases[] = {
      {R"({"version_available":" 0.2.0 ","download_url":"https://h/x","sha256":"AB ","signature_hex":"cd","mandatory":true})",
       {" 0.2.0 ", "https://h/x", "AB ", "cd", true}},
      {R"({"sha256":"s","download_url":"u","version_available":"v"})", {"v", "u", "s", std::nullopt, false}},
      {R"({"version_available":"v","download_url":"u","sha256":"s","signature_hex":null,"mandatory":false})",
       {"v", "u", "s", std::nullopt, false}},
      {R"({"version_available":"v","download_url":"u","sha256":"s","signature_hex":"","extra":{"a":1,"a":2},"Mandatory":"x"})",
       {"v", "u", "s", "", false}},  // Unknown keys, and anything inside them, are skipped.
      {R"({"note":1,"version_available":"v","download_url":"u","sha256":"s","note":2})",
       {"v", "u", "s", std::nullopt, false}},  // Also when an unknown key is repeated.
      {R"({"version_available":"","download_url":"http://10.0.0.1/","sha256":"zz"})",
       {"", "http://10.0.0.1/", "zz", std::nullopt, false}},  // Judged later, not here.
      {R"(["v","u","s"])", {"v", "u", "s", std::nullopt, false}},
      {R"(["v","u","s",null])", {"v", "u", "s", std::nullopt, false}},
      {R"(["v","u","s","sig",true])", {"v", "u", "s", "sig", true}},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"days":2.5,"start":"2030-01-02T03:04:05Z","note":1}})",
       {.version_available = "v", .download_url = "u", .sha256 = "s",
        .rollout = Rollout{.start = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + std::chrono::hours(3) +
                                    std::chrono::minutes(4) + std::chrono::seconds(5),
                           .days = 2.5}}},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":null})",
       {.version_available = "v", .download_url = "u", .sha256 = "s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = parse_update_metadata(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.record);
  }
}

TEST(UpdateMetadataTest, ExplainsWhyARecordCannotBeRead) {
  struct Case {
    std::string json, message;
  };
  const Case cases[] = {
      {R"({"version_available":"v","download_url":"u"})", "missing field `sha256`"},
      {R"({"version_available":"v"})", "missing field `download_url`"},
      {R"({})", "missing field `version_available`"},
      {R"({"Version_available":"v","download_url":"u","sha256":"s"})", "missing field `version_available`"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","version_available":"w"})",
       "duplicate field `version_available`"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","mandatory":true,"mandatory":true})",
       "duplicate field `mandatory`"},
      // Values are read in document order: the type error comes before the later repeat.
      {R"({"mandatory":"yes","mandatory":true,"version_available":"v","download_url":"u","sha256":"s"})",
       "invalid type for `mandatory`: a string, expected a boolean"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","mandatory":null})",
       "invalid type for `mandatory`: null, expected a boolean"},
      {R"({"version_available":1,"download_url":"u","sha256":"s"})",
       "invalid type for `version_available`: an integer 1, expected a string"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","signature_hex":5})",
       "invalid type for `signature_hex`: an integer 5, expected a string or null"},
      {R"({"version_available":"v","download_url":null,"sha256":"s"})",
       "invalid type for `download_url`: null, expected a string"},
      {R"([])", "invalid length 0, expected struct UpdateMetadata with 5 elements"},
      {R"(["v","u"])", "invalid length 2, expected struct UpdateMetadata with 5 elements"},
      {R"(["v","u","s",null,false,1])", "invalid length 6, expected struct UpdateMetadata with 5 elements"},
      {R"(["v","u","s","sig",null])", "invalid type for `mandatory`: null, expected a boolean"},
      {R"([1,"u"])", "invalid type for `version_available`: an integer 1, expected a string"},
      {R"("v")", "invalid type: a string, expected struct UpdateMetadata"},
      {R"(null)", "invalid type: null, expected struct UpdateMetadata"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":7})",
       "invalid type for `rollout`: an integer 7, expected an object or null"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"days":1}})",
       "invalid `rollout`: missing field `start`"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"start":"2030-01-02T03:04:05Z"}})",
       "invalid `rollout`: missing field `days`"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"start":"tomorrow","days":1}})",
       "invalid `rollout`: `start` is not a time of the form YYYY-MM-DDTHH:MM:SSZ: \"tomorrow\""},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"start":1,"days":1}})",
       "invalid `rollout`: `start` is an integer 1, expected a string"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"start":"2030-01-02T03:04:05Z","days":-1}})",
       "invalid `rollout`: `days` is an integer -1, expected a non-negative number"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"start":"2030-01-02T03:04:05Z","days":"2"}})",
       "invalid `rollout`: `days` is a string, expected a non-negative number"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":{"start":"2030-01-02T03:04:05Z","days":1,"days":2}})",
       "invalid `rollout`: duplicate field `days`"},
      {R"({"version_available":"v","download_url":"u","sha256":"s","rollout":null,"rollout":null})",
       "duplicate field `rollout`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = parse_update_metadata(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(UpdateMetadataTest, RefusesTextThatIsNotJson) {
  for (const std::string text : {"", "{", R"({"version_available":"v",})", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    const auto got = parse_update_metadata(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find("parse error"), std::string::npos) << got.error().message;
  }
}

TEST(UpdateMetadataTest, WritesARecordThatReadsBack) {
  const UpdateMetadata records[] = {
      {"0.2.0", "https://releases.example/app", std::string(64, 'a'), std::string(128, 'b'), true},
      {"v0.3", "http://127.0.0.1:8080/x", "s", std::nullopt, false},
      {.version_available = "0.4.0", .download_url = "https://h/x", .sha256 = "s",
       .rollout = Rollout{.start = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2), .days = 0.25}},
  };
  for (const UpdateMetadata& record : records) {
    SCOPED_TRACE(record.version_available);
    const auto json = update_metadata_json(record);
    ASSERT_TRUE(json.has_value());
    EXPECT_TRUE(json->starts_with("{\n  \"version_available\""));
    const auto back = parse_update_metadata(*json);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, record);
  }
  EXPECT_FALSE(update_metadata_json({"\xff", "u", "s", std::nullopt, false}).has_value());
}

}  // namespace
}  // namespace kestrova::self_update
