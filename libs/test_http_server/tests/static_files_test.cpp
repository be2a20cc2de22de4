/*
 * Checks how request targets map to files, against a real folder tree built anew for each test.
 * The served folder sits beside a file that must stay out of reach, so a target that climbs out
 * would find something there. Path resolution is tested directly, then through the response, where
 * method, status and the file named in it have to agree.
 */
#include "kestrova/test_http_server/static_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <system_error>

#include "unique_temp_path.hpp"

namespace kestrova::testing {
namespace {

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = unique_temp_path("static_files_test_");
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "root" / "sub");
    std::ofstream(base_ / "root" / "a.bin") << "a";
    std::ofstream(base_ / "root" / "sub" / "b c.bin") << "b";
    std::ofstream(base_ / "secret.txt") << "outside";
    // Not every system lets a test make one (Windows needs a privilege, and mingw's library has no
    // call for it); the test that needs the link says so when it is missing.
    std::error_code ec;
    // The error_code overload keeps a failure from throwing out of SetUp, so the tests that need
    // no link still run.
    std::filesystem::create_symlink(base_ / "secret.txt", base_ / "root" / "link.txt", ec);
    has_link_ = !ec;
    // Needs the folder to exist already. Expected paths are built from this form, in which links
    // in the temporary folder's own path are resolved.
    root_ = std::filesystem::canonical(base_ / "root");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::filesystem::path base_, root_;
  bool has_link_ = false;  // root/link.txt is a symbolic link to ../secret.txt.
};

TEST_F(StaticFilesTest, ResolvesNamesInsideTheFolderOnly) {
  struct Case {
    std::string_view target;
    std::string_view relative;  // Empty: refused.
  };
  // A dot-dot segment is refused even where it would land inside, as in /sub/../a.bin, and whether
  // it is plain or percent-encoded. An encoded zero byte, a cut-off escape and a target without a
  // leading slash are refused too.
  const Case cases[] = {
      {"/a.bin", "a.bin"},
      {"/sub/b%20c.bin?version=2", "sub/b c.bin"},
      {"//sub/./b%20c.bin", "sub/b c.bin"},
      {"/../secret.txt", ""},
      {"/sub/../a.bin", ""},
      {"/%2e%2e/secret.txt", ""},
      {"/%2E%2E%2Fsecret.txt", ""},
      {"/sub\\..\\..\\secret.txt", ""},
      {"/a.bin%00.txt", ""},
      {"/a%2", ""},
      {"a.bin", ""},
      {"http://127.0.0.1/a.bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = resolve_static_path(root_, c.target);
    if (c.relative.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, root_ / c.relative);
    }
  }
}

TEST_F(StaticFilesTest, RefusesASymbolicLinkThatLeadsOutOfTheFolder) {
  if (!has_link_) {
    GTEST_SKIP() << "this system lets the test make no symbolic link";
  }
  // The target itself has no dot-dot, so only where the link leads can get it refused.
  EXPECT_FALSE(resolve_static_path(root_, "/link.txt").has_value());
  EXPECT_EQ(serve_static_file(root_, RecordedRequest{"GET", "/link.txt", {}}).status, 403);
}

TEST_F(StaticFilesTest, AnswersWithStatusAndFile) {
  struct Case {
    std::string_view method, target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/a.bin", 200},   {"HEAD", "/a.bin", 200},        {"POST", "/a.bin", 405},
      {"GET", "/sub", 404},     {"GET", "/missing.bin", 404},   {"GET", "/../secret.txt", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Response response = serve_static_file(root_, RecordedRequest{std::string(c.method), std::string(c.target), {}});
    EXPECT_EQ(response.status, c.status);
    // HEAD names the file just as GET does; the refusals name none.
    EXPECT_EQ(response.body_file.has_value(), c.status == 200);
    if (response.body_file) {
      EXPECT_EQ(*response.body_file, (root_ / "a.bin").string());
    }
  }
}

}  // namespace
}  // namespace kestrova::testing
