#include "release_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "digest_and_signature.hpp"
#include "json_document.hpp"
#include "update_metadata.hpp"

namespace kestrova::release_tool {
namespace {

// The record of a feed in the tool's present, unsigned form: {"update": record}.
std::expected<std::optional<self_update::UpdateMetadata>, Error> unsigned_feed_record(const std::string& feed) {
  const auto document = self_update::read_json(feed);
  if (!document || !document->root.is_object() || !document->root.contains("update")) {
    return fail("not a feed: " + feed);
  }
  if (document->root.at("update").is_null()) {
    return std::optional<self_update::UpdateMetadata>();
  }
  auto record = self_update::read_update_metadata(*document, document->root.at("update"));
  if (!record) {
    return std::unexpected(record.error());
  }
  return std::optional<self_update::UpdateMetadata>(std::move(*record));
}

namespace fs = std::filesystem;

class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrova_release_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    release_ = folder_ / "kestrova-voicebot";
    std::ofstream(release_, std::ios::binary) << "release bytes";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the tool through the shell; returns its standard output and sets `status`.
  static std::string run(const std::string& arguments, int& status) {
    FILE* pipe = ::popen((std::string(KESTROVA_RELEASE_PATH) + " " + arguments + " 2>/dev/null").c_str(), "r");
    std::string output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
      output.append(buffer, got);
    }
    status = WEXITSTATUS(::pclose(pipe));
    return output;
  }

  fs::path folder_;
  fs::path release_;
};

TEST_F(ReleaseToolTest, WritesAPrivateKeyOnceAndSignsRecordsTheUpdaterAccepts) {
  const fs::path key = folder_ / "release.key";
  const auto public_key = generate_key(key);
  ASSERT_TRUE(public_key.has_value()) << public_key.error().message;
  EXPECT_EQ(public_key->size(), 64U);
  struct stat status {};
  ASSERT_EQ(::stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777U, 0600U);

  const auto again = generate_key(key);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, key.string() + " already exists; not overwriting it");

  const auto json = make_record({key, "0.2.0", "https://releases.example/kestrova-voicebot", release_, true});
  ASSERT_TRUE(json.has_value()) << json.error().message;
  const auto record = self_update::parse_update_metadata(*json);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->version_available, "0.2.0");
  EXPECT_EQ(record->download_url, "https://releases.example/kestrova-voicebot");
  EXPECT_TRUE(record->mandatory);
  const std::string bytes = "release bytes";
  const self_update::NetCryptoProvider crypto = &self_update::loaded_net_crypto;
  EXPECT_EQ(record->sha256, self_update::sha256_hex(crypto, std::as_bytes(std::span(bytes))).value());
  ASSERT_TRUE(record->signature_hex.has_value());
  EXPECT_TRUE(self_update::verify_update_signature(crypto, *public_key, std::as_bytes(std::span(record->sha256)),
                                                   *record->signature_hex)
                  .has_value());

  const auto feed = make_feed(*json);
  ASSERT_TRUE(feed.has_value()) << feed.error().message;
  const auto found = unsigned_feed_record(*feed);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, *record);
}

TEST_F(ReleaseToolTest, RefusesBadInputs) {
  const fs::path key = folder_ / "release.key";
  ASSERT_TRUE(generate_key(key).has_value());
  std::ofstream(folder_ / "not.key") << "1234\n";
  EXPECT_FALSE(make_record({folder_ / "not.key", "0.2.0", "https://h/x", release_, false}).has_value());
  EXPECT_FALSE(make_record({key, "0.2.0", "https://h/x", folder_ / "missing", false}).has_value());
  EXPECT_EQ(make_feed(R"({"version_available":"0.2.0"})").error().message,
            "not an update record: missing field `download_url`");
}

TEST_F(ReleaseToolTest, RunsAsACommand) {
  int status = -1;
  const std::string public_key = run("keygen --out " + (folder_ / "k").string(), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(public_key.size(), 65U);  // 64 digits and a line break.
  const std::string record = run("record --key " + (folder_ / "k").string() +
                                     " --version 0.2.0 --url https://h/app " + release_.string(),
                                 status);
  EXPECT_EQ(status, 0);
  std::ofstream(folder_ / "record.json") << record;
  const std::string feed = run("feed < " + (folder_ / "record.json").string(), status);
  EXPECT_EQ(status, 0);
  const auto found = unsigned_feed_record(feed);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->version_available, "0.2.0");
  run("keygen --out " + (folder_ / "k").string(), status);
  EXPECT_EQ(status, 1);
  run("record --key", status);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace kestrova::release_tool
