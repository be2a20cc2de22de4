// End-to-end: the test build of the executable updates itself by a patch from the installed file
// when the feed's record has one, falls back to the whole release when the patch fails, and takes
// a feed and a release sent in a content encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/patch_codec/patch_codec.hpp"
#include "kestrova/release_format/update_metadata.hpp"
#include "kestrova/test_http_server/encoded_body.hpp"
#include "kestrova/test_http_server/loopback_server.hpp"
#include "kestrova/text/text.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::self_update::PatchEntry;
using kestrova::self_update::UpdateMetadata;
using kestrova::testing::LoopbackServer;
using kestrova::testing::Response;
using kestrova::text::read_file;
namespace support = kestrova::self_update::testing;

const std::string INSTALLED_NAME = std::string("kestrova-voicebot") + EXECUTABLE_SUFFIX;
const std::string NOT_USED = "[OTA UPDATER] Patch not used: ";
const std::string FALLING_BACK = "; downloading the full release";
const fs::path ZSTD_COMMAND = "/usr/bin/zstd";
#ifdef _WIN32
constexpr bool WINDOWS_BUILD = true;
#else
constexpr bool WINDOWS_BUILD = false;
#endif

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// A patch made fast: the releases here are whole programs (44 MB on Windows), and its size does
// not matter to these tests.
constexpr int FAST_LEVEL = 3;

std::string patch_from(std::string_view base, std::string_view target) {
  const auto patch = patch_codec::make_patch(bytes_of(base), bytes_of(target), FAST_LEVEL).value();
  return {reinterpret_cast<const char*>(patch.data()), patch.size()};
}

class PatchUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::move(LoopbackServer::start(LoopbackServer::Transport::Http).value());
    executable_ = support::install_copy(folder_.path(), KESTROVA_FEED_TEST_PATH, INSTALLED_NAME);
    installed_ = read_file(executable_).value();
    release_ = read_file(KESTROVA_RUNNABLE_RELEASE).value();
    route("/release", release_);
  }

  // A fresh install of the old file, and a server that has served nothing yet.
  void reinstall() {
    fs::remove_all(folder_.path() / "bin");
    SetUp();
  }

  void route(const std::string& path, const std::string& body) {
    Response response;
    response.body = std::make_shared<const std::string>(body);
    server_->route(path, response);
  }

  // The signed record of the release, with `patches`, as the feed's statement.
  void offer(std::vector<PatchEntry> patches) {
    const std::string digest = support::reference_sha256(release_);
    const UpdateMetadata record{.version_available = "0.2.0",
                                .download_url = server_->url("/release"),
                                .sha256 = digest,
                                .signature_hex = key_.sign_hex(digest),
                                .patches = std::move(patches)};
    const std::string statement = support::feed_statement(self_update::update_metadata_json(record).value());
    route("/feed.json", support::seal_statement(key_, statement));
  }

  // An entry for `patch` as served at `path`, made from the installed file.
  PatchEntry entry(const std::string& path, const std::string& patch) const {
    return {.from_sha256 = support::reference_sha256(installed_),
            .url = server_->url(path),
            .sha256 = support::reference_sha256(patch),
            .size = patch.size()};
  }

  // Runs serve until the swap's line, then Ctrl+C; the result of the whole run.
  ProcessResult update() {
    ProcessOptions options;
    options.environment = {"KESTROVA_TEST_FEED_URL=" + server_->url("/feed.json"),
                           "KESTROVA_TEST_SIGNING_KEY=" + key_.public_hex()};
    ChildProcess child(executable_.string(), {"kestrova-voicebot", "serve"}, options);
    child.read_stdout_lines(SERVE_LINES.size() + 4, 20s);
    child.interrupt();
    return child.wait(10s);
  }

  // The update's lines on standard output when the release was made from `from`.
  std::vector<std::string> update_lines(const std::string& from) const {
    return {"[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false",
            "[OTA UPDATER] Securely downloading update binary v0.2.0 from " + server_->url(from),
            "[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" + std::to_string(release_.size()) +
                " bytes)",
            "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + executable_.string()};
  }

  support::TempDir folder_;
  fs::path executable_;
  std::string installed_;
  std::string release_;
  support::SigningKey key_ = support::generate_signing_key();
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(PatchUpdateTest, UpdatesByFetchingOnlyThePatchFromTheInstalledFile) {
  const std::string patch = patch_from(installed_, release_);
  route("/patch", patch);
  PatchEntry other = entry("/other-base", patch);
  other.from_sha256 = std::string(64, '0');
  PatchEntry ours = entry("/patch", patch);
  ours.from_sha256 = text::ascii_upper(ours.from_sha256);
  offer({other, ours});

  const ProcessResult result = update();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(updater_lines(result.out), update_lines("/patch")) << result.out;
  EXPECT_EQ(server_->request_count("/release"), 0U);
  EXPECT_EQ(server_->request_count("/other-base"), 0U);
  EXPECT_EQ(server_->body_bytes_sent("/patch"), patch.size());
  EXPECT_TRUE(read_file(executable_).value() == release_);  // Compared whole, never printed.
}

TEST_F(PatchUpdateTest, WithoutAPatchFromTheInstalledFileTheWholeReleaseComesAndNothingIsSaid) {
  PatchEntry other = entry("/other-base", "patch");
  other.from_sha256 = std::string(64, '0');
  offer({other});
  const ProcessResult result = update();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(updater_lines(result.out), update_lines("/release")) << result.out;
  EXPECT_EQ(server_->request_count("/other-base"), 0U);
  EXPECT_TRUE(read_file(executable_).value() == release_);
}

TEST_F(PatchUpdateTest, APatchThatFailsFallsBackToTheWholeReleaseWithOneLine) {
  const std::string good = patch_from(installed_, release_);
  // A patch from a base that holds the whole release copies it from there, and nothing of it is
  // in the installed file.
  // (Two copies: zstd takes no reference that is the input itself.)
  const std::string from_the_release = patch_from(std::string(release_), release_);
  const std::string other_release = release_ + "x";
  struct Case {
    std::string name;
    std::string patch;
    std::function<void(PatchEntry&)> change;  // To the entry of `patch`.
    std::string reason;                        // Whole, or the start of it when it ends in ": ".
    Response::Framing framing = Response::Framing::ContentLength;
    bool fetched = true;  // The patch was downloaded before it failed.
  };
  const Case cases[] = {
      {"its digest is wrong", good, [](PatchEntry& e) { e.sha256 = std::string(64, 'a'); },
       "Patch integrity mismatch! Expected SHA-256: " + std::string(64, 'a') +
           ", Computed: " + support::reference_sha256(good)},
      {"made from another base", from_the_release, [](PatchEntry&) {},
       "the patch does not decode against the installed file: "},
      {"it makes other bytes", patch_from(installed_, other_release), [](PatchEntry&) {},
       "Cryptographic integrity mismatch! Expected SHA-256: " + support::reference_sha256(release_) +
           ", Computed: " + support::reference_sha256(other_release)},
      {"it is longer than its size", good, [&](PatchEntry& e) { e.size = good.size() - 1; },
       "Patch download exceeded its " + std::to_string(good.size() - 1) + " bytes", Response::Framing::Chunked},
      {"its address is not allowed", good, [](PatchEntry& e) { e.url = "http://10.0.0.1/patch"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: http://10.0.0.1/patch",
       Response::Framing::ContentLength, false},
      // An entry the record cannot read, meant for this file: said, not silently dropped.
      {"its size is not allowed", good, [](PatchEntry& e) { e.size = 0; },
       "the record's patch 1: `size` is not an integer from 1 to 157286400", Response::Framing::ContentLength, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reinstall();
    Response response;
    response.body = std::make_shared<const std::string>(c.patch);
    response.framing = c.framing;
    server_->route("/patch", response);
    PatchEntry patched = entry("/patch", c.patch);
    c.change(patched);
    offer({patched});

    const ProcessResult result = update();
    EXPECT_EQ(result.status, 0);
    const std::vector<std::string> errors = lines_of(result.err);
    ASSERT_EQ(errors.size(), 1U) << result.err;
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(errors[0].starts_with(NOT_USED + c.reason) && errors[0].ends_with(FALLING_BACK)) << errors[0];
    } else {
      EXPECT_EQ(errors[0], NOT_USED + c.reason + FALLING_BACK);
    }
    std::vector<std::string> expected = update_lines("/release");
    if (c.fetched) {
      expected.insert(expected.begin() + 1, "[OTA UPDATER] Securely downloading update binary v0.2.0 from " +
                                                server_->url("/patch"));
    }
    EXPECT_EQ(updater_lines(result.out), expected) << result.out;
    EXPECT_EQ(server_->request_count("/release"), 1U);
    EXPECT_TRUE(read_file(executable_).value() == release_);
  }
}

TEST_F(PatchUpdateTest, TakesAPatchMadeByTheZstdCommand) {
  // Under wine the Linux command is found but given Windows paths: the Linux build runs it.
  if (WINDOWS_BUILD || !fs::exists(ZSTD_COMMAND)) {
    GTEST_SKIP() << "no zstd command";
  }
  const fs::path made = folder_.path() / "by_command.zst";
  const ProcessResult zstd = run_process(ZSTD_COMMAND, {"zstd", "-q", "-3", "--long=27", "--patch-from=" + executable_.string(),
                                                        KESTROVA_RUNNABLE_RELEASE, "-o", made.string()});
  ASSERT_EQ(zstd.status, 0) << zstd.err;
  const std::string patch = read_file(made).value();
  route("/patch", patch);
  offer({entry("/patch", patch)});

  const ProcessResult result = update();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(updater_lines(result.out), update_lines("/patch")) << result.out;
  EXPECT_EQ(server_->request_count("/release"), 0U);
  EXPECT_TRUE(read_file(executable_).value() == release_);
}

TEST_F(PatchUpdateTest, AFeedAndAReleaseSentCompressedStillUpdate) {
  using kestrova::testing::ContentEncoding;
  for (const ContentEncoding encoding : {ContentEncoding::Gzip, ContentEncoding::Zstd}) {
    SCOPED_TRACE(kestrova::testing::encoding_name(encoding));
    reinstall();
    server_->route("/release", kestrova::testing::encoded_response(encoding, release_));
    const std::string digest = support::reference_sha256(release_);
    const std::string statement = support::feed_statement(
        self_update::update_metadata_json(UpdateMetadata{.version_available = "0.2.0",
                                                         .download_url = server_->url("/release"),
                                                         .sha256 = digest,
                                                         .signature_hex = key_.sign_hex(digest)})
            .value());
    server_->route("/feed.json", kestrova::testing::encoded_response(encoding, support::seal_statement(key_, statement)));

    const ProcessResult result = update();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(updater_lines(result.out), update_lines("/release")) << result.out;
    EXPECT_LT(server_->body_bytes_sent("/release"), release_.size());
    EXPECT_TRUE(read_file(executable_).value() == release_);
  }
}

}  // namespace
}  // namespace kestrova::test
