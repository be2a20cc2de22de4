#include "release_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "kestrova/system_crypto/system_crypto.hpp"
#include "signing_key.hpp"
#include "test_support.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/release_format/update_metadata.hpp"

namespace kestrova::release_tool {
namespace {

namespace fs = std::filesystem;
namespace support = self_update::testing;
using self_update::UpdateMetadata;
using std::chrono::days;

const self_update::CryptoProvider CRYPTO = &system_crypto::loaded_crypto;
const std::string RELEASE = support::elf_with_version("0.2.0", "release bytes");
const std::string URL = "https://releases.example/kestrova-voicebot";
const std::chrono::sys_seconds NOW = self_update::parse_utc_time("2030-01-01T00:00:00Z").value();

std::string sign_hex(const SigningKey& key, std::string_view text) {
  const std::vector<std::byte> signature = key.sign(std::as_bytes(std::span(text)));
  std::string hex;
  for (const std::byte b : signature) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    hex += DIGITS[static_cast<unsigned>(b) >> 4];
    hex += DIGITS[static_cast<unsigned>(b) & 0xFU];
  }
  return hex;
}

std::string json_of(const UpdateMetadata& record) { return self_update::update_metadata_json(record).value(); }

// A folder with a key file in keygen's form and a release file beside it.
class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::write_file(key_file_, key_.seed_hex() + "\n", fs::perms::owner_read | fs::perms::owner_write);
    support::write_file(release_, RELEASE, fs::perms::owner_all);
  }

  // The record of the release as `key_` signs it: the digest of `release` (the release file's
  // bytes unless given), signed over exactly the `sha256` text.
  UpdateMetadata signed_record(std::optional<std::string> sha256 = std::nullopt) const {
    const std::string digest = sha256.value_or(support::reference_sha256(RELEASE));
    return {"0.2.0", URL, digest, sign_hex(key_, digest), false};
  }

  std::expected<std::string, Error> verify(const UpdateMetadata& record, const std::string& public_key) const {
    return verify_release({public_key, json_of(record), "record.json", release_}, CRYPTO);
  }

  support::TempDir folder_;
  const SigningKey key_ = SigningKey::generate().value();
  const fs::path key_file_ = folder_.path() / "release.key";
  const fs::path release_ = folder_.path() / "kestrova-voicebot";
};

TEST_F(ReleaseToolTest, KeygenWritesAKeyOnlyItsOwnerReadsAndNeverReplacesOne) {
  const fs::path key = folder_.path() / "new.key";
  const auto public_key = generate_key(key);
  ASSERT_TRUE(public_key.has_value()) << public_key.error().message;
  EXPECT_EQ(public_key->size(), 64U);
#ifndef _WIN32
  // Windows files have no permission bits; the key's folder's access rules apply to it there.
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(text::read_file(key).value().size(), 65U);  // 64 digits and a line break.
  EXPECT_EQ(public_key_of(key).value(), *public_key);
  EXPECT_EQ(support::file_names(folder_.path()),
            (std::vector<std::string>{"kestrova-voicebot", "new.key", "release.key"}));  // No staging file left.

  const std::string before = text::read_file(key).value();
  const auto again = generate_key(key);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, key.string() + " already exists; not overwriting it");
  EXPECT_TRUE(text::read_file(key).value() == before);
}

// The system's files, except that one operation fails with `code`.
class FailingFiles final : public platform::FileSystem {
 public:
  enum class Operation { Write, Link, Rename };
  FailingFiles(Operation failing, int code) : failing_(failing), code_(code) {}

  std::expected<void, Error> write_file(const fs::path& path, std::span<const std::byte> bytes, std::uint32_t mode,
                                        platform::Durability durability) override {
    return real_.write_file(path, bytes, mode, durability);
  }
  std::expected<void, Error> rename(const fs::path& from, const fs::path& to) override {
    if (failing_ == Operation::Rename) {
      return std::unexpected(platform::system_error(code_));
    }
    return real_.rename(from, to);
  }
  std::expected<void, Error> hard_link(const fs::path& target, const fs::path& link) override {
    if (failing_ == Operation::Link) {
      return std::unexpected(platform::system_error(code_));
    }
    return real_.hard_link(target, link);
  }
  std::expected<void, Error> remove(const fs::path& path) override { return real_.remove(path); }
  bool exists(const fs::path& path) override { return real_.exists(path); }
  std::expected<std::uint32_t, Error> permissions(const fs::path& path) override { return real_.permissions(path); }
  std::expected<void, Error> sync_directory(const fs::path& directory) override {
    return real_.sync_directory(directory);
  }
  std::expected<void, Error> create_file(const fs::path& path, std::span<const std::byte> bytes, std::uint32_t mode,
                                         platform::Durability durability) override {
    if (failing_ == Operation::Write) {
      static_cast<void>(real_.create_file(path, bytes.first(bytes.size() / 2), mode, durability));  // Half written.
      return std::unexpected(platform::system_error(code_));
    }
    return real_.create_file(path, bytes, mode, durability);
  }
  std::expected<void, Error> copy_file(const fs::path& from, const fs::path& to, std::uint32_t mode,
                                       platform::Durability durability) override {
    return real_.copy_file(from, to, mode, durability);
  }
  std::expected<std::uint64_t, Error> file_size(const fs::path& path) override { return real_.file_size(path); }
  std::expected<void, Error> read_file(const fs::path& path,
                                       const std::function<void(std::span<const std::byte>)>& on_chunk) override {
    return real_.read_file(path, on_chunk);
  }
  std::expected<std::vector<fs::path>, Error> list_directory(const fs::path& directory) override {
    return real_.list_directory(directory);
  }
  std::expected<platform::DirectoryLock, Error> lock_directory(const fs::path& directory,
                                                               std::chrono::milliseconds patience,
                                                               std::stop_token stop) override {
    return real_.lock_directory(directory, patience, std::move(stop));
  }

 private:
  Operation failing_;
  int code_;
  platform::FileSystem& real_ = platform::real_file_system();
};

#ifndef _WIN32
TEST_F(ReleaseToolTest, KeygenNeverWritesThroughWhatIsPlantedAtItsStagingName) {
  // Another user foresees the staging name and plants a link to a file of theirs there.
  const fs::path key = folder_.path() / "new.key";
  const fs::path planted = folder_.path() / "planted";
  support::write_file(planted, "", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path staging = folder_.path() / (".new.key." + std::to_string(platform::process_id()) + ".new");
  fs::create_symlink(planted, staging);

  const auto made = generate_key(key, platform::real_file_system());

  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, "cannot create " + key.string() + ": " + platform::system_error(EEXIST).message);
  EXPECT_EQ(text::read_file(planted).value(), "");  // No secret went there.
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::is_symlink(staging));
}
#endif

TEST_F(ReleaseToolTest, KeygenLeavesNoKeyBehindWhenAFileOperationFails) {
  const fs::path key = folder_.path() / "new.key";
  struct Case {
    FailingFiles::Operation operation;
    int code;
    std::string message;
  };
#ifdef _WIN32
  // The system's own numbers for the same failures (winerror.h).
  constexpr int NO_SPACE = 112, NOT_PERMITTED = 5, NAME_TAKEN = 183;
#else
  constexpr int NO_SPACE = ENOSPC, NOT_PERMITTED = EPERM, NAME_TAKEN = EEXIST;
#endif
  const Case cases[] = {
      {FailingFiles::Operation::Write, NO_SPACE,
       "cannot create " + key.string() + ": " + platform::system_error(NO_SPACE).message},
      {FailingFiles::Operation::Link, NOT_PERMITTED,
       "cannot create " + key.string() + ": " + platform::system_error(NOT_PERMITTED).message},
      // Another keygen made the file after the first look: it is kept.
      {FailingFiles::Operation::Link, NAME_TAKEN, key.string() + " already exists; not overwriting it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FailingFiles files(c.operation, c.code);
    const auto made = generate_key(key, files);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, c.message);
    EXPECT_EQ(support::file_names(folder_.path()), (std::vector<std::string>{"kestrova-voicebot", "release.key"}));
  }
}

TEST_F(ReleaseToolTest, PublishingAFileNeverLeavesItPartlyWritten) {
#ifdef _WIN32
  constexpr int NO_SPACE = 112, NOT_PERMITTED = 5;
#else
  constexpr int NO_SPACE = ENOSPC, NOT_PERMITTED = EPERM;
#endif
  const fs::path feed = folder_.path() / "feed.json";
  support::write_file(feed, "the feed before", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    FailingFiles::Operation operation;
    int code;
  };
  const Case cases[] = {{FailingFiles::Operation::Write, NO_SPACE}, {FailingFiles::Operation::Rename, NOT_PERMITTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FailingFiles files(c.operation, c.code);
    const auto published = publish_file(feed, "the feed after", files);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().message,
              "cannot write " + feed.string() + ": " + platform::system_error(c.code).message);
    EXPECT_EQ(text::read_file(feed).value(), "the feed before");
    EXPECT_EQ(support::file_names(folder_.path()),
              (std::vector<std::string>{"feed.json", "kestrova-voicebot", "release.key"}));
  }
  ASSERT_TRUE(publish_file(feed, "the feed after").has_value());
  EXPECT_EQ(text::read_file(feed).value(), "the feed after");
  EXPECT_EQ(support::file_names(folder_.path()),
            (std::vector<std::string>{"feed.json", "kestrova-voicebot", "release.key"}));
}

TEST_F(ReleaseToolTest, ARecordPassesTheUpdatersChecks) {
  const auto json = make_record({key_file_, "0.2.0", URL, release_, true}, CRYPTO);
  ASSERT_TRUE(json.has_value()) << json.error().message;
  const auto record = self_update::parse_update_metadata(*json);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->version_available, "0.2.0");
  EXPECT_EQ(record->download_url, URL);
  EXPECT_TRUE(record->mandatory);
  EXPECT_EQ(record->sha256, support::reference_sha256(RELEASE));
  ASSERT_TRUE(record->signature_hex.has_value());
  EXPECT_TRUE(self_update::verify_update_signature(CRYPTO, key_.public_key_hex(),
                                                   std::as_bytes(std::span(record->sha256)), *record->signature_hex)
                  .has_value());
  EXPECT_EQ(verify_release({key_.public_key_hex(), *json, "record.json", release_}, CRYPTO).value(),
            "SHA-256 integrity and Ed25519 signature verified for v0.2.0 (" + std::to_string(RELEASE.size()) +
                " bytes)\nEmbedded version: 0.2.0");
}

TEST_F(ReleaseToolTest, RecordSignsOnlyAnExecutableOfTheVersionItIsGiven) {
  // A PE32+ file for x64 without resources: the smallest Windows executable the check takes.
  const std::string pe = support::executable_header(self_update::ExecutableSystem::WindowsX64);
  struct Case {
    std::string name, contents, version;
    bool check_version;
    std::string message;  // Empty: signed.
  };
  const std::string file = release_.string();
  const Case cases[] = {
      {"the version it carries", support::elf_with_version("0.3.0"), "0.3.0", true, ""},
      {"mislabelled", support::elf_with_version("0.3.0"), "0.4.0", true, file + " is version 0.3.0, not 0.4.0"},
      {"another program's file", support::elf_with_version("7.1"), "0.4.0", false, ""},
      {"without a version", support::elf_with_version(""), "0.4.0", true,
       file + " carries no version, not 0.4.0 (--no-version-check for a file of another program)"},
      {"a Windows executable of another program", pe, "0.4.0", false, ""},
      {"empty", "", "0.4.0", false, file + " is empty"},
      {"not an executable", "#!/bin/sh\necho 0.4.0\n", "0.4.0", false,
       file + " is not an x86-64 Linux or x64 Windows executable"},
      {"an executable for another machine", support::elf_with_version("0.4.0").replace(18, 1, "\x28"), "0.4.0",
       false, file + " is not an x86-64 Linux or x64 Windows executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::write_file(release_, c.contents, fs::perms::owner_all);
    RecordRequest request{key_file_, c.version, URL, release_};
    request.check_version = c.check_version;
    const auto json = make_record(request, CRYPTO);
    if (c.message.empty()) {
      ASSERT_TRUE(json.has_value()) << json.error().message;
      EXPECT_EQ(self_update::parse_update_metadata(*json).value().version_available, c.version);
    } else {
      ASSERT_FALSE(json.has_value());
      EXPECT_EQ(json.error().message, c.message);
    }
  }
}

TEST_F(ReleaseToolTest, APatchFromAnEarlierReleaseGoesIntoTheRecordAndVerifiesByWhatItMakes) {
  const fs::path old_release = folder_.path() / "kestrova-voicebot-0.1.0";
  support::write_file(old_release, "release bytes of an earlier version", fs::perms::owner_all);
  const fs::path patch_file = folder_.path() / "from-0.1.0.zst";
  const std::string patch_url = "https://releases.example/from-0.1.0.zst";
  const auto entry_json = make_patch_file({old_release, patch_url, patch_file, release_}, CRYPTO);
  ASSERT_TRUE(entry_json.has_value()) << entry_json.error().message;
  const std::string patch = text::read_file(patch_file).value();
  const self_update::PatchEntry entry{.from_sha256 = support::reference_sha256(text::read_file(old_release).value()),
                                      .url = patch_url,
                                      .sha256 = support::reference_sha256(patch),
                                      .size = patch.size()};
  EXPECT_EQ(*entry_json, self_update::patch_entry_json(entry).value());

  const fs::path entry_file = folder_.path() / "from-0.1.0.json";
  support::write_file(entry_file, *entry_json, fs::perms::owner_read | fs::perms::owner_write);
  const auto record_json = make_record({.key_file = key_file_, .version = "0.2.0", .download_url = URL, .release_file = release_,
                                          .patch_entries = {entry_file}},
                                         CRYPTO);
  ASSERT_TRUE(record_json.has_value()) << record_json.error().message;
  EXPECT_EQ(self_update::parse_update_metadata(*record_json)->patches, std::vector{entry});

  const auto verify_patch = [&](const fs::path& from) {
    return verify_release({.public_key = key_.public_key_hex(), .record_json = *record_json,
                           .record_source = "record.json", .patch = patch_file, .from_release = from},
                          CRYPTO);
  };
  EXPECT_EQ(verify_patch(old_release).value(), "SHA-256 integrity and Ed25519 signature verified for v0.2.0 (" +
                                                   std::to_string(fs::file_size(release_)) +
                                                   " bytes)\nEmbedded version: 0.2.0");
  const auto other_base = verify_patch(release_);
  ASSERT_FALSE(other_base.has_value());
  EXPECT_EQ(other_base.error().message, "the record has no patch from " + release_.string() + " (SHA-256 " +
                                            support::reference_sha256(RELEASE) + ")");

  // An entry whose address the updater would not fetch is refused when the record is made.
  support::write_file(entry_file, R"({"from_sha256":")" + entry.from_sha256 + R"(","url":"http://evil.example/p",)" +
                                      R"("sha256":")" + entry.sha256 + R"(","size":5})",
                      fs::perms::owner_read | fs::perms::owner_write);
  const auto refused = make_record({.key_file = key_file_, .version = "0.2.0", .download_url = URL, .release_file = release_,
                                          .patch_entries = {entry_file}},
                                         CRYPTO);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, entry_file.string() +
                                         ": url \"http://evil.example/p\": the updater fetches only https:// "
                                         "addresses, and plain http:// ones from 127.0.0.1 or localhost");
}

TEST_F(ReleaseToolTest, RecordSaysWhyItCannotSign) {
  support::write_file(folder_.path() / "short.key", "1234\n", fs::perms::owner_read);
  const fs::path huge = folder_.path() / "huge";
  support::write_file(huge, "", fs::perms::owner_read | fs::perms::owner_write);
  fs::resize_file(huge, self_update::MAX_UPDATE_BYTES + 1);  // Sparse: no disk space taken.
  const fs::path missing = folder_.path() / "root.key";
  struct Case {
    RecordRequest request;
    std::string message;
  };
  const Case cases[] = {
      {{missing, "0.2.0", URL, release_}, "cannot read " + missing.string() + ": No such file or directory"},
      {{folder_.path() / "short.key", "0.2.0", URL, release_},
       (folder_.path() / "short.key").string() + " is not a key file written by keygen"},
      {{release_, "0.2.0", URL, release_}, release_.string() + " is not a key file written by keygen"},
      {{key_file_, "0.2.0", URL, folder_.path() / "nothing"},
       "cannot read " + (folder_.path() / "nothing").string() + ": No such file or directory"},
      {{key_file_, "0.2.0", URL, huge},
       huge.string() + " has 157286401 bytes; the updater downloads at most 157286400"},
      {{key_file_, "v0.2.0", URL, release_},
       "version \"v0.2.0\": expected decimal numbers joined by single dots, such as 0.2.0"},
      {{key_file_, "0.2.0", "http://evil.example/k", release_},
       "address \"http://evil.example/k\": the updater fetches only https:// addresses, and plain http:// ones from "
       "127.0.0.1 or localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto record = make_record(c.request, CRYPTO);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message, c.message);
  }
}

TEST_F(ReleaseToolTest, AFeedOffersItsRecordUntilItExpires) {
  const UpdateMetadata record = signed_record();
  const auto feed = make_feed({key_file_, days(7), json_of(record), "record.json"}, NOW, CRYPTO);
  ASSERT_TRUE(feed.has_value()) << feed.error().message;
  const auto opened = self_update::open_signed_feed(*feed, key_.public_key_hex(), NOW, CRYPTO);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->update, record);
  EXPECT_EQ(self_update::format_utc_time(opened->expires), "2030-01-08T00:00:00Z");
  const auto statement =
      verify_feed(key_.public_key_hex(), *feed, "feed.json", NOW + days(7) - std::chrono::seconds(1), CRYPTO);
  ASSERT_TRUE(statement.has_value()) << statement.error().message;
  EXPECT_EQ(*statement, self_update::feed_statement_json(*opened).value());
  EXPECT_EQ(verify_feed(key_.public_key_hex(), *feed, "feed.json", NOW + days(7), CRYPTO).error().message,
            "release feed expired at 2030-01-08T00:00:00Z");

  const auto none = make_feed({key_file_, days(1), std::nullopt, ""}, NOW, CRYPTO);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  const auto nothing = self_update::open_signed_feed(*none, key_.public_key_hex(), NOW, CRYPTO);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_EQ(nothing->update, std::nullopt);
  EXPECT_EQ(self_update::format_utc_time(nothing->expires), "2030-01-02T00:00:00Z");
}

TEST_F(ReleaseToolTest, AFeedRefusesARecordTheUpdaterWouldNotTake) {
  const SigningKey other = SigningKey::generate().value();
  UpdateMetadata unsigned_record = signed_record();
  unsigned_record.signature_hex.reset();
  UpdateMetadata old_style_version = signed_record();
  old_style_version.version_available = "v0.2.0";
  UpdateMetadata ftp = signed_record();
  ftp.download_url = "ftp://x";
  UpdateMetadata signed_by_other = signed_record();
  signed_by_other.signature_hex = sign_hex(other, signed_by_other.sha256);
  UpdateMetadata empty_patch = signed_record();
  empty_patch.patches = {{.from_sha256 = std::string(64, 'a'), .url = URL, .sha256 = std::string(64, 'b'), .size = 0}};
  struct Case {
    std::string json, message;
  };
  const Case cases[] = {
      {"{\"version_available\": ", "standard input is not an update record: it is not valid JSON"},
      {"{\"version_available\": \"0.2.0\"}", "standard input is not an update record: missing field `download_url`"},
      {"[1]",
       "standard input is not an update record: invalid type for `version_available`: an integer 1, "
       "expected a string"},
      {json_of(old_style_version),
       "standard input: version_available \"v0.2.0\": expected decimal numbers joined by single dots, such as 0.2.0"},
      {json_of(ftp),
       "standard input: download_url \"ftp://x\": the updater fetches only https:// addresses, and plain http:// "
       "ones from 127.0.0.1 or localhost"},
      {json_of(unsigned_record),
       "standard input: the record is not signed, and the updater takes only signed releases"},
      {json_of(signed_by_other), "standard input: the record's signature does not verify with the key in " +
                                     key_file_.string() +
                                     ": Ed25519 cryptographic signature mismatch: the "
                                     "verification equation does not hold"},
      {json_of(empty_patch), "standard input: patch 1: `size` is not an integer from 1 to 157286400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto feed = make_feed({key_file_, days(7), c.json, "standard input"}, NOW, CRYPTO);
    ASSERT_FALSE(feed.has_value());
    EXPECT_EQ(feed.error().message, c.message);
  }
}

TEST_F(ReleaseToolTest, VerifyAnswersAsTheUpdaterWould) {
  const SigningKey other = SigningKey::generate().value();
  const std::string digest = support::reference_sha256(RELEASE);
  std::string upper_digest = digest;
  std::ranges::transform(upper_digest, upper_digest.begin(),
                         [](char c) { return c >= 'a' ? static_cast<char>(c - 32) : c; });
  UpdateMetadata changed = signed_record(support::reference_sha256("other bytes"));
  UpdateMetadata unsigned_record = signed_record();
  unsigned_record.signature_hex.reset();
  UpdateMetadata empty_signature = signed_record();
  empty_signature.signature_hex = "";
  UpdateMetadata signed_by_other = signed_record();
  signed_by_other.signature_hex = sign_hex(other, digest);
  UpdateMetadata signed_over_bytes = signed_record();
  signed_over_bytes.signature_hex = sign_hex(key_, RELEASE);
  UpdateMetadata insecure = signed_record();
  insecure.download_url = "http://user:secret@evil.example/k";
  struct Case {
    std::string name;
    UpdateMetadata record;
    std::string message;  // Empty: verified.
  };
  const std::string forged =
      "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. Possible "
      "supply-chain tampering detected.";
  const Case cases[] = {
      {"as signed", signed_record(), ""},
      {"upper-case digest", signed_record(upper_digest), ""},
      {"another release", changed,
       "Cryptographic integrity mismatch! Expected SHA-256: " + changed.sha256 + ", Computed: " + digest},
      {"unsigned", unsigned_record,
       "[OTA SECURITY] CRITICAL: Update v0.2.0 rejected \u2014 Ed25519 signature absent. All OTA binaries MUST carry "
       "a server-signed Ed25519 signature. Unsigned binary discarded."},
      {"empty signature", empty_signature, forged},
      {"another key", signed_by_other, forged},
      {"signed over the file", signed_over_bytes, forged},
      {"insecure address", insecure,
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: http://user:***@evil.example/k"},
      // The download's check ignores the blank, the swap's does not: the updater never installs it.
      {"blank after the digest", signed_record(digest + " "),
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + digest + " , Got: " + digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify(c.record, key_.public_key_hex());
    if (c.message.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error().message;
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().message, c.message);
    }
  }
  EXPECT_EQ(verify(signed_record(), other.public_key_hex()).error().message, forged);  // Built with another key.
  const auto missing = verify_release(
      {key_.public_key_hex(), json_of(signed_record()), "record.json", folder_.path() / "nothing"}, CRYPTO);
  EXPECT_EQ(missing.error().message,
            "cannot read " + (folder_.path() / "nothing").string() + ": No such file or directory");
  const auto not_json = verify_release({key_.public_key_hex(), "{", "record.json", release_}, CRYPTO);
  EXPECT_EQ(not_json.error().message, "record.json is not an update record: it is not valid JSON");
}

TEST_F(ReleaseToolTest, VerifyFeedRefusesWhatTheReleaseCheckRefuses) {
  const SigningKey other = SigningKey::generate().value();
  const std::string feed = make_feed({key_file_, days(7), json_of(signed_record()), "r"}, NOW, CRYPTO).value();
  struct Case {
    std::string name, envelope, public_key, message;
  };
  const Case cases[] = {
      {"another key", feed, other.public_key_hex(), "release feed signature is not valid"},
      {"unsigned, old form", "{\"update\": null}", key_.public_key_hex(), "release feed is not signed"},
      {"other payload type",
       R"({"payloadType": "text/plain", "payload": "e30=", "signatures": [{"keyid": "", "sig": "AAAA"}]})",
       key_.public_key_hex(),
       "release feed has payload type \"text/plain\", expected \"application/vnd.kestrova.release-feed+json\""},
      {"no JSON", "feed", key_.public_key_hex(), "feed.json is not a release feed: it is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = verify_feed(c.public_key, c.envelope, "feed.json", NOW, CRYPTO);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, c.message);
  }
}

}  // namespace
}  // namespace kestrova::release_tool
