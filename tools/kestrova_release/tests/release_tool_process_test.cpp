// The tool as a publisher runs it: what goes to which stream, with which status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/platform/platform.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "kestrova/system_crypto/system_crypto.hpp"
#include "kestrova/test_process/test_process.hpp"
#include "test_support.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/release_format/update_metadata.hpp"

namespace kestrova::release_tool {
namespace {

namespace fs = std::filesystem;
namespace support = self_update::testing;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

class ReleaseToolProcessTest : public ::testing::Test {
 protected:
  // Runs the tool in the test's folder with `words`, `input` on its standard input; killed after
  // 30 seconds, so that a hang fails the test instead of stopping the suite.
  ToolRun run(const std::vector<std::string>& words, const std::string& input = "") const {
    std::vector<std::string> args{"kestrova-release"};
    args.insert(args.end(), words.begin(), words.end());
    test::ProcessOptions options;
    options.input = input;
    options.working_directory = folder_.path();
    options.timeout = std::chrono::seconds(30);
    const test::ProcessResult result = test::run_process(KESTROVA_RELEASE_PATH, args, options);
    return {result.exited ? result.status : -1, result.out, result.err};
  }

  support::TempDir folder_;
};

TEST_F(ReleaseToolProcessTest, HelpGoesToStandardOutput) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--help"}, {"help"}, {"help", "record"}, {"keygen", "--help"}, {"feed", "-h"}, {"help", "verify"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const ToolRun result = run(words);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\nUsage: kestrova-release"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ReleaseToolProcessTest, UsageErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "error: a command is required"},
      {{"publish"}, "error: unrecognized subcommand 'publish'"},
      {{"record", "--key"}, "error: a value is required for '--key <KEY_FILE>' but none was supplied"},
      {{"record", "--key", "k", "--version", "v0.2.0", "--url", "https://h/k", "app"},
       "error: invalid value 'v0.2.0' for '--version <VERSION>': expected decimal numbers joined by single dots, "
       "such as 0.2.0"},
      {{"record", "--key", "k", "--version", "0.2.0", "--url", "ftp://x", "app"},
       "error: invalid value 'ftp://x' for '--url <URL>': the updater fetches only https:// addresses, and plain "
       "http:// ones from 127.0.0.1 or localhost"},
      {{"keygen", "--out", "k", "extra"}, "error: unexpected argument 'extra' found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ToolRun result = run(c.words);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line);
    EXPECT_TRUE(result.err.ends_with("\nFor more information, try '--help'.\n")) << result.err;
  }
  EXPECT_FALSE(fs::exists(folder_.path() / "k"));
}

TEST_F(ReleaseToolProcessTest, FailuresNameTheFileAndTheSystemsReason) {
  support::write_file(folder_.path() / "app", support::elf_with_version("0.2.0"), fs::perms::owner_all);
  ASSERT_EQ(run({"keygen", "--out", "release.key"}).status, 0);
  // The system's words for a folder that is not there are its own ("No such file or directory"
  // on POSIX): taken from the same failure through the platform layer.
  const auto probe = platform::real_file_system().write_file(folder_.path() / "no" / "probe", {}, 0600,
                                                             platform::Durability::Buffered);
  ASSERT_FALSE(probe.has_value());
  const std::string missing_folder = probe.error().message;
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"record", "--key", "root.key", "--version", "0.2.0", "--url", "https://h/k", "app"},
       "cannot read root.key: No such file or directory"},
      {{"record", "--key", "release.key", "--version", "0.2.0", "--url", "https://h/k", "nothing"},
       "cannot read nothing: No such file or directory"},
      {{"keygen", "--out", "release.key"}, "release.key already exists; not overwriting it"},
      {{"keygen", "--out", "no/such/folder/release.key"}, "cannot create no/such/folder/release.key: " + missing_folder},
      {{"pubkey", "--key", "app"}, "app is not a key file written by keygen"},
      {{"feed", "--key", "release.key", "record.json"}, "cannot read record.json: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ToolRun result = run(c.words);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kestrova-release: error: " + c.message + "\n");
  }
  const ToolRun not_json = run({"feed", "--key", "release.key", "-"}, "{\"version_available\": ");
  EXPECT_EQ(not_json.status, 1);
  EXPECT_EQ(not_json.err, "kestrova-release: error: standard input is not an update record: it is not valid JSON\n");
}

TEST_F(ReleaseToolProcessTest, ReadsAKeyOfAtMost64KiBAndWarnsWhenOthersMayReadIt) {
  const ToolRun keygen = run({"keygen", "--out", "release.key"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  const ToolRun owner_only = run({"pubkey", "--key", "release.key"});
  EXPECT_EQ(owner_only.out, keygen.out);
  EXPECT_EQ(owner_only.err, "");

  const std::string key = text::read_file(folder_.path() / "release.key").value();
  support::write_file(folder_.path() / "padded.key", key + std::string(64 * 1024 - key.size(), '\n'),
                      fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run({"pubkey", "--key", "padded.key"}).out, keygen.out);  // Exactly 64 KiB: still read.
  support::write_file(folder_.path() / "large.key", key + std::string(64 * 1024 + 1 - key.size(), '\n'),
                      fs::perms::owner_read | fs::perms::owner_write);
  const ToolRun large = run({"pubkey", "--key", "large.key"});
  EXPECT_EQ(large.status, 1);
  EXPECT_EQ(large.err, "kestrova-release: error: large.key is not a key file written by keygen: it is larger than "
                       "64 KiB\n");
#ifndef _WIN32
  // The key still signs; the publisher is told.
  struct Case {
    fs::perms mode;
    std::string octal;
  };
  const Case cases[] = {{fs::perms::owner_read | fs::perms::group_read, "0440"},
                        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, "0604"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.octal);
    support::write_file(folder_.path() / "shared.key", key, c.mode);
    const ToolRun shared = run({"pubkey", "--key", "shared.key"});
    EXPECT_EQ(shared.status, 0);
    EXPECT_EQ(shared.out, keygen.out);
    EXPECT_EQ(shared.err, "kestrova-release: warning: shared.key may be read by other users (mode " + c.octal +
                              "); a signing key should be readable by its owner only (chmod 600)\n");
    fs::remove(folder_.path() / "shared.key");
  }
#endif
}

TEST_F(ReleaseToolProcessTest, PublishesAReleaseAndChecksItAsTheUpdaterWould) {
  support::write_file(folder_.path() / "app", support::elf_with_version("0.2.0"), fs::perms::owner_all);
  const ToolRun keygen = run({"keygen", "--out", "release.key"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  ASSERT_EQ(keygen.out.size(), 65U);  // 64 digits and a line break.
  const std::string public_key = keygen.out.substr(0, 64);
  EXPECT_EQ(run({"pubkey", "--key", "release.key"}).out, keygen.out);

  const ToolRun record = run({"record", "--key", "release.key", "--version", "0.2.0", "--url",
                              "https://releases.example/app", "--mandatory", "app"});
  ASSERT_EQ(record.status, 0) << record.err;
  EXPECT_EQ(record.err, "");
  support::write_file(folder_.path() / "record.json", record.out, fs::perms::owner_read | fs::perms::owner_write);

  const ToolRun verified = run({"verify", "--public-key", public_key, "--record", "record.json", "app"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  const std::string release = support::elf_with_version("0.2.0");
  EXPECT_EQ(verified.out, "SHA-256 integrity and Ed25519 signature verified for v0.2.0 (" +
                              std::to_string(release.size()) + " bytes)\nEmbedded version: 0.2.0\n");
  const ToolRun inspected = run({"inspect", "app"});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.out, "version: 0.2.0\nsystem: linux-x86_64\nsize: " + std::to_string(release.size()) +
                               " bytes\nsha256: " + support::reference_sha256(release) + "\n");
  support::write_file(folder_.path() / "app", "tampered bytes", fs::perms::owner_all);
  const ToolRun tampered = run({"verify", "--public-key", public_key, "--record", "record.json", "app"});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_TRUE(tampered.err.starts_with("kestrova-release: error: Cryptographic integrity mismatch! Expected SHA-256: "))
      << tampered.err;

  // The record from standard input; the feed is current for the days asked.
  const ToolRun feed = run({"feed", "--key", "release.key", "--expires-in", "2", "-"}, record.out);
  ASSERT_EQ(feed.status, 0) << feed.err;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto statement = self_update::open_signed_feed(feed.out, public_key, now, &system_crypto::loaded_crypto);
  ASSERT_TRUE(statement.has_value()) << statement.error().message;
  EXPECT_EQ(statement->update, self_update::parse_update_metadata(record.out).value());
  EXPECT_GT(statement->expires, now + std::chrono::days(2) - std::chrono::minutes(5));
  EXPECT_LE(statement->expires, now + std::chrono::days(2) + std::chrono::minutes(5));

  support::write_file(folder_.path() / "feed.json", feed.out, fs::perms::owner_read | fs::perms::owner_write);
  const ToolRun opened = run({"verify", "--public-key", public_key, "--feed", "feed.json"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, self_update::feed_statement_json(*statement).value() + "\n");

  const ToolRun none = run({"feed", "--key", "release.key", "--none"});
  ASSERT_EQ(none.status, 0) << none.err;
  const auto nothing = self_update::open_signed_feed(none.out, public_key, now, &system_crypto::loaded_crypto);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_EQ(nothing->update, std::nullopt);

  // The same feed and record written with --out: the file holds what standard output would, and
  // nothing else is left in the folder.
  support::write_file(folder_.path() / "app", support::elf_with_version("0.2.0"), fs::perms::owner_all);
  const auto names_before = support::file_names(folder_.path());
  const ToolRun to_file = run({"record", "--key", "release.key", "--version", "0.2.0", "--url",
                               "https://releases.example/app", "--mandatory", "--out", "record.json", "app"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(text::read_file(folder_.path() / "record.json").value(), record.out);
  const ToolRun feed_file = run({"feed", "--key", "release.key", "--none", "--out", "feed.json"});
  ASSERT_EQ(feed_file.status, 0) << feed_file.err;
  EXPECT_TRUE(self_update::open_signed_feed(text::read_file(folder_.path() / "feed.json").value(), public_key, now,
                                            &system_crypto::loaded_crypto)
                  .has_value());
  EXPECT_EQ(support::file_names(folder_.path()), names_before);
}

TEST_F(ReleaseToolProcessTest, OutputThatCannotBeWrittenIsAFailure) {
  if (!fs::exists("/dev/full") || !fs::exists("/bin/sh")) {
    GTEST_SKIP() << "needs /dev/full and /bin/sh";
  }
  ASSERT_EQ(run({"keygen", "--out", "release.key"}).status, 0);
  test::ProcessOptions options;
  options.working_directory = folder_.path();
  options.timeout = std::chrono::seconds(30);
  const auto full = test::run_process(
      "/bin/sh", {"sh", "-c", std::string("exec '") + KESTROVA_RELEASE_PATH + "' feed --key release.key --none >/dev/full"},
      options);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "kestrova-release: error: cannot write standard output: No space left on device\n");
  const auto closed = test::run_process(
      "/bin/sh", {"sh", "-c", std::string("exec '") + KESTROVA_RELEASE_PATH + "' pubkey --key release.key >&-"},
      options);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "kestrova-release: error: cannot write standard output: Bad file descriptor\n");
  // Where --out cannot be written, the file is never made.
  const ToolRun missing = run({"feed", "--key", "release.key", "--none", "--out", "no/such/folder/feed.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "kestrova-release: error: cannot write no/such/folder/feed.json: No such file or directory\n");
}

}  // namespace
}  // namespace kestrova::release_tool
