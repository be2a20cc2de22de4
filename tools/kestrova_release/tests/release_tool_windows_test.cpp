// The tool on Windows: a path with non-ASCII letters on its command line reaches the file system
// as the user typed it (the manifest's UTF-8 code page, and UTF-8 text turned into a wide path).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/test_process/test_process.hpp"
#include "kestrova/text/text.hpp"
#include "test_support.hpp"

namespace kestrova::release_tool {
namespace {

namespace fs = std::filesystem;
namespace support = self_update::testing;

test::ProcessResult run(const std::vector<std::string>& words) {
  std::vector<std::string> args{"kestrova-release"};
  args.insert(args.end(), words.begin(), words.end());
  test::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return test::run_process(KESTROVA_RELEASE_PATH, args, options);
}

TEST(ReleaseToolWindowsTest, KeyPathWithNonAsciiLettersIsReadAsUtf8) {
  const support::TempDir temp;
  const fs::path folder = temp.path() / fs::path(u8"J\u00fcrgen");
  fs::create_directory(folder);
  const std::string key = text::path_text(folder / "release.key");

  const test::ProcessResult keygen = run({"keygen", "--out", key});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_TRUE(fs::exists(folder / "release.key")) << "the key went elsewhere";
  const test::ProcessResult pubkey = run({"pubkey", "--key", key});
  EXPECT_EQ(pubkey.status, 0) << pubkey.err;
  EXPECT_EQ(pubkey.out, keygen.out);

  // The error names the path in the same letters.
  const std::string missing = text::path_text(folder / fs::path(u8"\u00e4ltere.key"));
  const test::ProcessResult error = run({"pubkey", "--key", missing});
  EXPECT_EQ(error.status, 1);
  EXPECT_NE(error.err.find("cannot read " + missing + ":"), std::string::npos) << error.err;
}

}  // namespace
}  // namespace kestrova::release_tool
